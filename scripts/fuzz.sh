#!/usr/bin/env bash
# Fuzzes each target for a set time (default 60 s each) with clang's libFuzzer and prints, per
# target, the inputs executed and the crashes found. Starts from the seed corpus in fuzz/corpus;
# what the fuzzer learns goes to build/fuzz/corpus, crashing inputs to build/fuzz/crashes.
# A crash is fixed for good by copying its input into fuzz/corpus/<target>/, which
# scripts/test.sh replays.
#   scripts/fuzz.sh [seconds] [target...]
#   scripts/fuzz.sh replay      runs every target once over each input of its seed corpus
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(trace_line profile registry_file serial_number)

[ "$seconds" = replay ] || scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

if [ "$seconds" = replay ]; then
  for target in "${targets[@]}"; do
    inputs=$(find "fuzz/corpus/$target" -type f | wc -l)
    build/fuzz/fuzz/fuzz_$target -runs=0 "fuzz/corpus/$target" >"build/fuzz/$target.replay.log" 2>&1 ||
      { cat "build/fuzz/$target.replay.log"; echo "fuzz corpus $target: FAILED"; exit 1; }
    echo "fuzz corpus $target: $inputs inputs replayed, no crash"
  done
  exit 0
fi

printf '%-15s %12s %8s  %s\n' target executions crashes command
status=0
for target in "${targets[@]}"; do
  learned=build/fuzz/corpus/$target
  crashes=build/fuzz/crashes/$target
  mkdir -p "$learned" "$crashes"
  log=build/fuzz/$target.log
  command=(build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1
           -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$crashes/" "$learned" "fuzz/corpus/$target")
  "${command[@]}" >"$log" 2>&1 || true
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ -z "$executions" ]; then # a crash ends the run before the final stats
    executions=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
  fi
  found=$(grep -c -E '^==[0-9]+==ERROR|^SUMMARY: libFuzzer|property broken' "$log" || true)
  printf '%-15s %12s %8s  %s\n' "$target" "${executions:-0}" "$found" "${command[*]}"
  if ((found)); then
    status=1
    grep -E 'ERROR|property broken|Test unit written' "$log" | sed 's/^/    /'
  fi
done
exit $status
