#!/usr/bin/env bash
# What a trace line, a run and a tree copy cost, each beside what a user could pick instead, all
# in one run on one machine, so that the ratios hold on a busy machine where the times do not.
# Prints one table. Not a test: nothing here fails on a missed goal.
#   scripts/bench.sh [--trees-only | --wine-move] [--files N[,N...]]
# --trees-only: only the rows of BackupData and RestoreData (the native build alone).
# --wine-move: only the row of RestoreData /Move=1 under Wine (the Windows build alone).
# --files: how many files the generated data folders hold, one set of rows each (default
# 10000,100000; the larger takes most of the run's time).
set -euo pipefail
cd "$(dirname "$0")/.."
trees_only=false
wine_move_only=false
counts=10000,100000
while (($#)); do
  case $1 in
  --trees-only) trees_only=true ;;
  --wine-move) wine_move_only=true ;;
  --files) counts=$2 && shift ;;
  *) echo "usage: $0 [--trees-only | --wine-move] [--files N[,N...]]" >&2 && exit 2 ;;
  esac
  shift
done
IFS=, read -ra counts <<<"$counts"
scripts/deps.sh
if $trees_only; then
  cmake --preset native >/dev/null && cmake --build --preset native >/dev/null
elif $wine_move_only; then
  cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null
else
  scripts/build.sh >/dev/null
fi

work=$(mktemp -d -t carryover-bench-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
serial=X7Y8
settings=$'[LOG]\r\nLevel=3\r\nDestination=2\r\nTimeDateFormat=1\r\nLogFile=C:\\logs\\bench.log\r\n'
registry=$'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO]\r\n"ZivIdoPath"="D:\\\\Data\\\\'"$serial"$'\\\\Zivido"\r\n"ActiveDate"="2026-03-14 09:26:53"\r\n\r\n'
note() { printf '== %s\n' "$*" >&2; }
# hyperfine runs all runs of one command before the next; on a busy machine a change of load
# would then fall on one side only. So the commands take turns, round after round, and each
# round gives a ratio of its own. $1: name, $2: rounds, then hyperfine's arguments for a round.
rounds() {
  local name=$1 count=$2
  shift 2
  for ((round = 0; round < count; round++)); do
    hyperfine --style none --export-json "$work/$name.$round.json" "$@" >/dev/null
  done
}

trace_lines() {
  # --- One trace line: Google Benchmark, repetitions interleaved at random ---
  note "trace lines (bench/trace_bench)"
  build/native/bench/trace_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$work/lines.json" \
    --benchmark_out_format=json >/dev/null
  # Instructions per line, which the machine's load does not move: callgrind counts inside the
  # call that writes one line (ours: TraceLog::Write; spdlog: logger::log_), over its calls.
  for side in "ours LineDestination2 carryover::TraceLog::Write" \
    "spdlog LineSpdlogBasicFileSink *spdlog::logger::log_<"; do
    read -r name benchmark call <<<"$side"
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.callgrind" --toggle-collect="$call*" \
      build/native/bench/trace_bench --benchmark_filter="$benchmark" >/dev/null 2>&1
  done

  # --- Programs that only exit: the floor of a run ---
  printf 'int main(void) { return 0; }\n' >"$work/exit.c"
  gcc -O2 -static -o "$work/exit" "$work/exit.c"
  x86_64-w64-mingw32-gcc -O2 -o "$work/exit.exe" "$work/exit.c"
  # The same, importing what carryover.exe imports, to show what loading those libraries costs.
  printf '#include <windows.h>\n#include <shlwapi.h>\n%s\n' \
    'int main(void) { if (GetVersion() == 1) { PathIsDirectoryW(L""); SHFileOperationW(0); MessageBeep(0); } return 0; }' \
    >"$work/exit-dlls.c"
  x86_64-w64-mingw32-gcc -O2 -o "$work/exit-dlls.exe" "$work/exit-dlls.c" -lshlwapi -lshell32 -luser32
}

# --- Native runs over a stand-in machine ---
export CARRYOVER_ROOT="$work/machine"
c="$CARRYOVER_ROOT/C"
data="$c/Program Files/NORVAKE/DAXO/$serial"
backup="$c/ProgramData/$serial"
mkdir -p "$c/ProgramData" "$work/bin"
cp build/native/carryover build/native/bench/carryover_static "$work/bin/"
printf '%s' "$settings" >"$work/bin/DbgLog.ini"
printf '%s' "$registry" >"$work/registry.reg"
cp "$work/registry.reg" "$CARRYOVER_ROOT/registry.reg"

no_op_runs() {
  note "no-op run (hyperfine)"
  rounds noop 10 -N --warmup 3 --runs 30 \
    "$work/exit" "$work/bin/carryover Nothing" "$work/bin/carryover_static Nothing" >/dev/null
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M -a -o "$work/rss.txt" "$work/bin/carryover" Nothing
  done
}

# $1 files of 1-64 KiB, ten to a hundred to a folder, and $2 (default 20) of 8 MiB. Access lists
# of their own (the stand-in's, in an extended attribute) at several depths: every folder of the
# first level, one folder of the second below each, and one file in every folder of the third, so
# that the restore puts back lists below the data folder's own.
generate() {
  local large=${2:-20}
  note "generating the data folder: $1 files of 1-64 KiB and $large of 8 MiB, with lists of their own"
  python3 - "$work/pristine" "$1" "$large" <<'EOF'
import os, random, sys
root, count, large, rng = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), random.Random(1)
for i in range(count):
    folder = os.path.join(root, f"set{i % 10}", f"part{i // 10 % 10}", f"batch{i // 100 % 10}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i}.dat"), "wb") as f:
        f.write(rng.randbytes(rng.randint(1, 64) * 1024))
lists = [(f"set{k}", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)") for k in range(10)]
lists += [(f"set{k}/part0", "D:AI(A;OICI;0x1301bf;;;BU)") for k in range(10)]
lists += [(os.path.join(os.path.relpath(folder, root), sorted(files)[0]), "D:AI(A;;FR;;;NS)")
          for folder, _, files in os.walk(root) if files]
for relative, text in lists:
    os.setxattr(os.path.join(root, relative), "user.SDDL", text.encode())
for i in range(large):
    os.makedirs(os.path.join(root, "large"), exist_ok=True)
    with open(os.path.join(root, "large", f"image{i}.bin"), "wb") as f:
        f.write(rng.randbytes(8 << 20))
EOF
}

# A move the tool refuses falls back to the copy course, whose time the rows would then give as the
# move's: one move before the rounds must say it moved. $1: the restage, $2: the move, $3: its log.
check_moved() {
  sh -c "$1" >/dev/null
  sh -c "$2" </dev/null >/dev/null 2>&1 || true
  grep -q 'moved into place' "$3" || {
    echo "$0: RestoreData /Move=1 did not move the backup into place, see $3" >&2
    exit 1
  }
}

# A backup or a restore counts only once its copy is on the disk, so the like-for-like alternative
# flushes too: cp -a, then sync -f (one flush of the file system, as the tool makes). $1: files.
tree_runs() {
  local count=$1
  generate "$count"
  mkdir -p "$(dirname "$data")"
  cp -a "$work/pristine" "$data"
  sync
  # Each backup starts where a whole cycle ends: no backup, and none in the tool's record.
  local fresh="cp '$work/registry.reg' '$CARRYOVER_ROOT/registry.reg'"
  note "BackupData against cp -a then sync -f, and cp -a alone, $count files (hyperfine)"
  rounds "backup$count" 5 --runs 1 \
    --prepare "rm -rf '$work/copy' && sync" "cp -a '$data' '$work/copy' && sync -f '$work/copy'" \
    --prepare "rm -rf '$backup' && $fresh && sync" "'$work/bin/carryover' BackupData" \
    --prepare "rm -rf '$work/copy' && sync" "cp -a '$data' '$work/copy'" >/dev/null
  # Each restore finds a backup the tool made and recorded, which it deletes once the data
  # folder is on the disk, as the alternative's rm -rf does; it puts the saved access back too:
  # the data folder's own, which every folder below it inherits, the common case. With /Move=1
  # the same backup is renamed into place instead, whose like-for-like alternative is mv, then
  # sync -f; it takes turns with the copy course in the same rounds.
  note "RestoreData against cp -a, sync -f then rm -rf, and cp -a alone;" \
    "RestoreData /Move=1 against mv then sync -f, $count files (hyperfine)"
  local restage="rm -rf '$data' '$backup' && $fresh && cp -a '$work/pristine' '$data' &&
    '$work/bin/carryover' BackupData && rm -rf '$data' && sync"
  check_moved "$restage" "'$work/bin/carryover' RestoreData /Move=1" "$c/logs/bench.log"
  # The put-back's security-descriptor writes, as the stand-in counts them (each list set, each
  # entry a list passes down to, each owner), against the entries of the restored tree.
  sh -c "$restage" >/dev/null
  CARRYOVER_SECURITY_WRITES="$work/writes" "$work/bin/carryover" RestoreData </dev/null >/dev/null 2>&1 || true
  echo "$count $(cat "$work/writes") $(find "$data" | wc -l)" >>"$work/descriptor-writes.txt"
  rounds "restore$count" 4 --runs 1 \
    --prepare "$restage" "cp -a '$backup' '$data' && sync -f '$data' && rm -rf '$backup'" \
    --prepare "$restage" "'$work/bin/carryover' RestoreData" \
    --prepare "$restage" "cp -a '$backup' '$data'" \
    --prepare "$restage" "'$work/bin/carryover' RestoreData /Move=1" \
    --prepare "$restage" "mv '$backup' '$data' && sync -f '$data'" >/dev/null
  rm -rf "$data" "$backup" "$backup".lists* "$work/copy" "$work/pristine"
  cp "$work/registry.reg" "$CARRYOVER_ROOT/registry.reg"
}

$trees_only || $wine_move_only || trace_lines
$trees_only || $wine_move_only || no_op_runs
$wine_move_only && counts=()
for count in "${counts[@]}"; do
  tree_runs "$count"
done
printf '%s\n' "${counts[@]}" >"$work/counts.txt"

# --- The Windows build under Wine, every program under one persistent wineserver ---
start_wine() {
  source scripts/wine-prefix.sh
  trap 'stop_wine; cleanup' EXIT
  mkdir -p "$WINEPREFIX/drive_c/bench"
  cp build/windows/carryover.exe "$WINEPREFIX/drive_c/bench/"
  printf '%s' "$settings" >"$WINEPREFIX/drive_c/bench/DbgLog.ini"
  printf '%s' "$registry" >"$work/seed.reg"
  wine reg import "$work/seed.reg" </dev/null >/dev/null 2>&1
}

wine_runs() {
  note "Wine no-op run (hyperfine)"
  cp "$work/exit.exe" "$work/exit-dlls.exe" "$WINEPREFIX/drive_c/bench/"
  rounds wine 5 -N --warmup 1 --runs 8 \
    "wine 'C:\\bench\\exit.exe'" "wine 'C:\\bench\\carryover.exe' Nothing" \
    "wine 'C:\\bench\\exit-dlls.exe'" </dev/null >/dev/null
}

# RestoreData /Move=1 against xcopy of the same backup, each run from a backup BackupData made and
# recorded, the data folder gone. Small files only, whose count is what a copy under Wine pays
# for; the stand-in's lists in the generated folder mean nothing to Wine.
wine_move_runs() {
  local count=20000 drive=$WINEPREFIX/drive_c
  local data="$drive/Program Files/NORVAKE/DAXO/$serial" backup="$drive/ProgramData/$serial"
  local tool="wine 'C:\\bench\\carryover.exe'" quiet="</dev/null >/dev/null 2>&1"
  generate "$count" 0
  mkdir -p "$(dirname "$data")" "$drive/ProgramData"
  # The tool's record goes with the backup, as after a whole cycle, and the product's key is as seeded.
  local restage="rm -rf '$data' '$backup' '$backup'.lists* &&
    { wine reg delete 'HKLM\\SOFTWARE\\NORVAKE\\Carryover' /f $quiet || true; } &&
    wine reg import '$work/seed.reg' $quiet && cp -a '$work/pristine' '$data' &&
    $tool BackupData $quiet && rm -rf '$data' && sync"
  note "Wine: RestoreData /Move=1 against xcopy /E /I /H /K, $count files (hyperfine)"
  check_moved "$restage" "$tool RestoreData /Move=1" "$drive/logs/bench.log"
  rounds winemove 3 --runs 1 \
    --prepare "$restage" "wine xcopy /E /I /H /K 'C:\\ProgramData\\$serial' \
      'C:\\Program Files\\NORVAKE\\DAXO\\$serial'" \
    --prepare "$restage" "$tool RestoreData /Move=1" </dev/null >/dev/null
  rm -rf "$work/pristine"
}
$trees_only || start_wine
$trees_only || $wine_move_only || wine_runs
$trees_only || wine_move_runs

# --- The table ---
python3 - "$work" <<'EOF'
import glob, json, re, statistics, sys
work = sys.argv[1]

def load(name):
    with open(f"{work}/{name}") as f:
        return json.load(f)

rows = []
trees_only = not glob.glob(f"{work}/lines.json")
lines = {} if trees_only else {b["run_name"]: b for b in load("lines.json")["benchmarks"] if b["aggregate_name"] == "median"}
def line(name):
    b = next(v for k, v in lines.items() if k.startswith(name))
    return b["cpu_time"], b["allocs/line"]

# Per command, the median time over all rounds; and ratio(i, j): the median over the rounds of
# command i's time over command j's (by default the first, the alternative).
def runs(name):
    per_round = []
    for path in sorted(glob.glob(f"{work}/{name}.*.json")):
        with open(path) as f:
            per_round.append([statistics.median(r["times"]) for r in json.load(f)["results"]])
    times = [statistics.median(column) for column in zip(*per_round)]
    return times, lambda i, j=0: statistics.median(r[i] / r[j] for r in per_round)

def ns(t): return f"{t:.1f} ns" if t < 100 else f"{t / 1000:.2f} µs" if t >= 1000 else f"{t:.0f} ns"
def s(t): return f"{t * 1000:.2f} ms" if t < 1 else f"{t:.2f} s"
def met(ok): return "yes" if ok else "**no**"

# A run against the floor, a program that only exits (goal), then another beside the same floor.
def floor_rows(name, against, goal, beside):
    (floor, ours, other), ratio = runs(name)
    rows.append((against, s(ours), s(floor), f"{ratio(1):.2f}", f"≤ {goal}", met(ratio(1) <= goal)))
    rows.append((beside, s(other), s(floor), f"{ratio(2):.2f}", "reported", ""))

if not trees_only:
    drop, _ = line("WriteTraceDropped")
    drop_own, _ = line("WriteTraceDroppedOwnLog")
    rows.append(("WriteTrace, record dropped by the level filter (process log; own log)",
                 f"{ns(drop)}; {ns(drop_own)}", "", "", "< 2 ns", met(drop < 2)))
    ours, ours_heap = line("LineDestination2")
    theirs, theirs_heap = line("LineSpdlogBasicFileSink")
    rows.append(("Full line, Destination 2, TimeDateFormat 1, vs spdlog basic_file_sink_st",
                 ns(ours), ns(theirs), f"{ours / theirs:.2f}", "≤ 1.0", met(ours <= theirs)))
    # The instructions counted inside `call` over the number of calls made to it.
    def instructions_per_call(name, call):
        with open(f"{work}/{name}.callgrind") as f:
            text = f.read()
        names, calls, callee = {}, 0, ""
        for row in text.splitlines():
            named = re.match(r"c?fn=\((\d+)\)(?: (.*))?", row)
            if named:
                names.setdefault(named[1], named[2] or "")
                callee = names[named[1]] if row.startswith("cfn=") else ""
            elif row.startswith("calls=") and call in callee:
                calls += int(row[6:].split()[0])
        return int(re.search(r"^totals: (\d+)", text, re.M)[1]) / calls

    ours_ir = instructions_per_call("ours", "carryover::TraceLog::Write(")
    theirs_ir = instructions_per_call("spdlog", "spdlog::logger::log_<")
    rows.append(("… instructions per line (callgrind)", f"{ours_ir:.0f}", f"{theirs_ir:.0f}",
                 f"{ours_ir / theirs_ir:.2f}", "reported", ""))
    d3, d3_heap = line("LineDestination3")
    d4, d4_heap = line("LineDestination4")
    rows.append(("Full line, Destination 3 (open, append, close)", ns(d3), "", "", "reported", ""))
    rows.append(("Full line, Destination 4 (standard error, to a file)", ns(d4), "", "", "reported", ""))
    rows.append(("Heap calls per line: Destination 2 (spdlog; D3; D4)",
                 f"{ours_heap:g}", f"{theirs_heap:g}", f"D3 {d3_heap:g}; D4 {d4_heap:g}", "0",
                 met(ours_heap == 0)))

    floor_rows("noop", "No-op run (unknown word, Level 3 to a file) vs static C exit", 1.2,
               "… the same program linked statically (bench/carryover_static)")
    with open(f"{work}/rss.txt") as f:
        rss = max(int(v) for v in f.read().split()) / 1024
    rows.append(("Peak resident memory of the no-op run", f"{rss:.2f} MiB", "", "", "< 4 MiB", met(rss < 4)))

# A data folder operation against the same durable work (goal), then against cp -a alone.
def durable_rows(name, against, alone):
    (same_work, ours, plain, *_), ratio = runs(name)
    r = ratio(1)
    rows.append((against, s(ours), s(same_work), f"{r:.3f}", "≤ 1.05", met(r <= 1.05)))
    rows.append((alone, s(ours), s(plain), f"{ratio(1, 2):.3f}", "reported", ""))

with open(f"{work}/counts.txt") as f:
    counts = [int(v) for v in f.read().split()]
moves = {}
for count in counts:
    durable_rows(f"backup{count}",
                 f"BackupData vs cp -a then sync -f ({count:,} files of 1-64 KiB + 20 of 8 MiB)",
                 "… BackupData vs cp -a alone (no flush)")
    durable_rows(f"restore{count}",
                 f"RestoreData vs cp -a, sync -f, then rm -rf of the backup ({count:,} files)",
                 "… RestoreData vs cp -a alone (no flush, no delete)")
    # The restore's rounds, after the copy course's three: RestoreData /Move=1, then mv + sync -f.
    times, ratio = runs(f"restore{count}")
    moves[count] = times[3]
    rows.append((f"RestoreData /Move=1 vs RestoreData, the copy course ({count:,} files)", s(times[3]),
                 s(times[1]), f"{ratio(3, 1):.3f}", "≤ 0.1", met(ratio(3, 1) <= 0.1)))
    rows.append(("… RestoreData /Move=1 vs mv then sync -f", s(times[3]), s(times[4]),
                 f"{ratio(3, 4):.2f}", "reported", ""))
    with open(f"{work}/descriptor-writes.txt") as f:
        for line in f:
            files, writes, entries = map(int, line.split())
            if files == count:
                per = writes / entries
                rows.append((f"… RestoreData's security-descriptor writes per entry ({entries:,} "
                             f"entries)", f"{writes:,}", f"{entries:,}", f"{per:.2f}", "≤ 3",
                             met(per <= 3)))
# Four times the files, from rounds of their own: a ratio of the medians.
if 10000 in moves and 40000 in moves:
    growth = moves[40000] / moves[10000]
    rows.append(("RestoreData /Move=1, 40,000 files vs 10,000", s(moves[40000]), s(moves[10000]),
                 f"{growth:.2f}", "≤ 2", met(growth <= 2)))
if not trees_only:
    floor_rows("wine", "Wine: carryover.exe no-op run vs a mingw-w64 exit.exe", 1.1,
               "… exit.exe importing shlwapi, shell32, user32 as carryover.exe does")
if glob.glob(f"{work}/winemove.*.json"):
    (xcopy, move), ratio = runs("winemove")
    rows.append(("Wine: RestoreData /Move=1 vs xcopy /E /I /H /K (20,000 files of 1-64 KiB)",
                 s(move), s(xcopy), f"{ratio(1):.3f}", "≤ 0.1", met(ratio(1) <= 0.1)))

head = ("Measure", "Ours", "Alternative", "Ratio", "Goal", "Met")
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for row in rows:
    print("| " + " | ".join(row) + " |")
print("\nMedians. A line: CPU time, 7 repetitions interleaved at random (Google Benchmark). A run:"
      " wall time (hyperfine), the commands taking turns round after round; a ratio is the"
      " median of the rounds' ratios.")
EOF
