#!/usr/bin/env bash
# Kills the native build at random instants of BackupData and RestoreData and checks that no
# file of the data folder is lost once the interrupted cycle is finished. On demand only: it
# takes minutes. Arguments go to tests/kill/killtest.py (--trials, --files, --seed).
#   scripts/killtest.sh [--trials 100] [--files 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target carryover
exec /usr/bin/python3 -u tests/kill/killtest.py "$@"
