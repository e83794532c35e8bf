#!/usr/bin/env bash
# Starts packsim with four modules on COM1, then the monitor; stops the simulator when the
# monitor's window closes. Usage: scripts/run-monitor.sh [build-dir]
exec "$(dirname "$0")/run-on-simulator.sh" "${1:-build}" packview/packview --port COM1 --units 4
