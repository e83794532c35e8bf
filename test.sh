#!/usr/bin/env bash
# Sets up and builds, then runs every test. Extra arguments go to ctest (e.g. -R FrameReader).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
cd build
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
