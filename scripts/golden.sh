#!/usr/bin/env bash
# Holds the working tree's native build against a commit's (default HEAD): every installation
# cycle of the crash test must change the disk in the same calls, in the same order, and say the
# same at INF and above, with the same exit codes and events. For changes meant to move code, not
# behaviour. Prints the first differences and "golden cycles: N; differing: D"; fails on any.
#   scripts/golden.sh [COMMIT]
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-HEAD}
scripts/deps.sh
work=build/golden
rm -rf "$work/source" "$work/base.out" "$work/head.out"
mkdir -p "$work/source"
git archive "$(git rev-parse "$base")" | tar -x -C "$work/source"
cmake -S "$work/source" -B "$work/base" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCARRYOVER_TESTS=OFF >/dev/null
cmake --build "$work/base" --target carryover >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target carryover recordprobe >/dev/null
/usr/bin/python3 tests/golden/golden.py record "$work/base/carryover" "$work/base.out"
/usr/bin/python3 tests/golden/golden.py record build/native/carryover "$work/head.out"
exec /usr/bin/python3 tests/golden/golden.py compare "$work/base.out" "$work/head.out"
