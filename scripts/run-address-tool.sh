#!/usr/bin/env bash
# Starts packsim with three modules not yet numbered on COM1, then the address tool; stops the
# simulator when the tool's window closes. Usage: scripts/run-address-tool.sh [build-dir]
exec "$(dirname "$0")/run-on-simulator.sh" "${1:-build}" packaddr/packaddr --port COM1 --unnumbered 0x0123,0x0177,0x01F0
