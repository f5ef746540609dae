#!/usr/bin/env bash
# A standard user at every call of an installation cycle of the native build: each move of a
# table, made as another account between two calls of the run, and the verdict of every state.
# Prints a table and the line "hostile states: N; escapes: E; hangs: H; lost: L" with two
# calibrations; fails on an escape, a hang or a loss, or a calibration that finds nothing.
# --quick (run by scripts/test.sh) takes two scenarios, every third call and none of the moves
# whose fault is known. Needs root: an elevated run, and a second account for the mover.
#   scripts/hostile.sh [--quick] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target carryover >/dev/null
exec /usr/bin/python3 -u tests/hostile/explorer.py "$@"
