#!/usr/bin/env bash
# Configures and builds both presets: build/native/carryover and build/windows/carryover.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in native windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
