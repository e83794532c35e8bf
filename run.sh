#!/usr/bin/env bash
# Sets up and builds, then starts a simulated bus of four modules on COM1 and the monitor on it.
set -euo pipefail
cd "$(dirname "$0")"
TARGETS="packview packsim" scripts/setup.sh build
exec scripts/run-monitor.sh build
