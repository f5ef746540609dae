#!/usr/bin/env bash
# Runs every test: unit tests natively and under Wine, then the end-to-end scenarios, which run
# the real executables of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

ctest --preset native
# Every crash point of an installation cycle, killed and under power loss (the short version).
scripts/crashtest.sh --quick
# A standard user's moves at every call of a cycle, made as another account (the short version;
# it needs root for that account, as the elevated runs above do).
scripts/hostile.sh --quick
# The native tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then every input
# of the fuzz corpus, so that a crash once found stays fixed.
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
CARRYOVER_NATIVE_BUILD=build/asan CARRYOVER_BUILDS=native \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
scripts/fuzz.sh replay
source scripts/wine-prefix.sh
ctest --preset windows
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
