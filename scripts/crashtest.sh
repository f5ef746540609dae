#!/usr/bin/env bash
# Crashes the native build after every call that changes the disk in one installation cycle on a
# small tree, as a process kill and as a power loss, recovers each crash state with the real binary
# and checks that no file of the data folder is lost. Prints a table; fails on a loss. --quick
# (run by scripts/test.sh) takes one way of losing file data and drops only the last three name
# changes that no flush covered.
#   scripts/crashtest.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target carryover recordprobe >/dev/null
exec /usr/bin/python3 -u tests/crash/crashtest.py "$@"
