#!/usr/bin/env bash
# Runs every test: unit tests natively and under Wine, then the end-to-end scenarios, which run
# the real executables of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

ctest --preset native
source scripts/wine-prefix.sh
ctest --preset windows
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
