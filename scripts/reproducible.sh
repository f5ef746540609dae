#!/usr/bin/env bash
# Checks that the Windows deliverable is reproducible: builds the committed sources of HEAD in two
# fresh clones at different paths and compares carryover.exe and the package zip to the byte.
# Prints the SHA-256 sums; exits 1 when the builds differ.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
work=$(mktemp -d -t carryover-reproducible-XXXXXX)
trap 'rm -rf "$work"' EXIT

builds=("$work/one/carryover" "$work/two/a/longer/path/carryover")
for source in "${builds[@]}"; do
  git clone -q --no-checkout . "$source"
  git -C "$source" checkout -q "$commit"
  (cd "$source" && cmake --preset windows >/dev/null && cmake --build --preset windows --target package >/dev/null)
done

echo "commit $commit"
status=0
for file in carryover.exe "carryover-$(sed -n 's/^project(carryover VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-win64.zip"; do
  for source in "${builds[@]}"; do
    echo "$(sha256sum <"$source/build/windows/$file" | cut -d' ' -f1)  ${source#"$work"/}/build/windows/$file"
  done
  cmp -s "${builds[0]}/build/windows/$file" "${builds[1]}/build/windows/$file" || {
    echo "$file differs between the two builds"
    status=1
  }
done
exit $status
