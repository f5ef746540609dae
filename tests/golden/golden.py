#!/usr/bin/env python3
"""Golden runs: what a build does to the disk and says, for every installation cycle of the crash
test, so that a change meant to move code, not behaviour, can be held against the code before it.

Each cycle (BackupData, the installation's own step, RestoreData, with the scenario's switches)
runs on a fresh stand-in machine. For each run it keeps the journal of calls that change the disk,
in order, every trace record at INF and above (the TRC records and the reads may change), the exit
code and the events. Names that differ from run to run (the random suffixes, file identities, the
machine's own path, the registry's temporary files, descriptor numbers) are given stable names in
the order they first appear, so that two builds compare line by line.

    tests/golden/golden.py record BINARY OUT     one text per scenario into OUT
    tests/golden/golden.py compare A B           the first difference of each scenario; exit 1
"""

import argparse
import difflib
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "crash"))
sys.path.insert(0, str(HERE.parent / "e2e"))
import crashtest  # noqa: E402
from disk_model import read_journal  # noqa: E402
from machines import parse_trace  # noqa: E402

IDENTITY = re.compile(r"[0-9A-F]{16}-[0-9A-F]{32}")
RANDOM = re.compile(r"(?<![0-9A-Fa-f])[0-9A-F]{16}(?![0-9A-Fa-f])")
REGISTRY_TEMPORARY = re.compile(r"registry\.reg\.[A-Za-z0-9]{6}")


class Names:
    """Stable names for what differs between runs, numbered as they first appear."""

    def __init__(self, work, root):
        self.work, self.root = os.path.realpath(work), os.path.realpath(root)
        self.seen = {}

    def token(self, kind, value):
        key = (kind, value)
        if key not in self.seen:
            self.seen[key] = f"<{kind}{sum(1 for k, _ in self.seen if k == kind) + 1}>"
        return self.seen[key]

    def text(self, text):
        text = text.replace(self.root, "<root>").replace(self.work, "<work>")
        text = REGISTRY_TEMPORARY.sub("registry.reg.<temporary>", text)
        text = IDENTITY.sub(lambda m: self.token("id", m.group(0)), text)
        return RANDOM.sub(lambda m: self.token("random", m.group(0)), text)


def written(data):
    """What a write put down: text where it is text (the registry, the saved lists), else a
    digest of the bytes."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return "sha256:" + hashlib.sha256(data).hexdigest()


def journal_lines(path, names):
    lines = []
    for call in read_journal(path):
        fields = [os.fsdecode(f) for f in call.fields]
        if call.op == "write":
            fields[-1] = written(bytes.fromhex(fields[-1]))
        # A descriptor's number tells how many the run holds open, which reading may change.
        result = "ok" if call.op == "open" and call.ok else str(call.result if call.ok else "error")
        lines.append(names.text("\t".join([call.op, result, *fields])))
    return lines


def trace_lines(log, names):
    if not log.exists():
        return []
    records = parse_trace(log.read_text(encoding="utf-8", errors="replace"))
    return [names.text(f"[{level}] ({op}): {text}") for level, op, text in records
            if level != "TRC"]


def event_lines(root, names):
    log = pathlib.Path(root) / "events.jsonl"
    if not log.exists():
        return []
    return [names.text(f"event {e['id']} {e['type']}: {' | '.join(e['strings'])}")
            for e in map(json.loads, log.read_text(encoding="utf-8").splitlines())]


def run(binary, work, root, mode, move, names):
    bin_dir = work / "bin"
    bin_dir.mkdir(exist_ok=True)
    shutil.copy(binary, bin_dir / "carryover")
    log = work / f"{mode}.log"
    (bin_dir / "DbgLog.ini").write_text(
        f"[LOG]\nLevel=2\nDestination=2\nTimeDateFormat=0\nLogFile={log}\n[Result]\nExitCode=1\n")
    journal = work / f"{mode}.journal"
    (pathlib.Path(root) / "events.jsonl").unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CARRYOVER_")}
    env.update(CARRYOVER_ROOT=str(root), HOME=str(work), CARRYOVER_JOURNAL=str(journal))
    code = subprocess.run([str(bin_dir / "carryover"), mode] + (["/Move=1"] if move else []),
                          env=env, cwd=work, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120).returncode
    return ([f"== {mode}: exit code {code}"] + journal_lines(journal, names) +
            trace_lines(log, names) + event_lines(root, names))


def cycle(scenario, binary):
    work = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="carryover-golden-")))
    try:
        root = work / "machine"
        crashtest.seed_machine(root, scenario)
        names = Names(work, root)
        lines = run(binary, work, root, "BackupData", scenario.move, names)
        crashtest.install(root, scenario)
        lines.append("== the installation's own step")
        return lines + run(binary, work, root, "RestoreData", scenario.move, names)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def file_name(scenario):
    return re.sub(r"[^A-Za-z0-9]+", "-", scenario.name).strip("-") + ".txt"


def record(binary, out):
    out.mkdir(parents=True, exist_ok=True)
    for scenario in crashtest.SCENARIOS:
        lines = cycle(scenario, pathlib.Path(binary).resolve())
        (out / file_name(scenario)).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"golden: {len(crashtest.SCENARIOS)} cycles recorded in {out}")


def compare(a, b):
    differ = 0
    for scenario in crashtest.SCENARIOS:
        name = file_name(scenario)
        left = (a / name).read_text(encoding="utf-8").splitlines()
        right = (b / name).read_text(encoding="utf-8").splitlines()
        if left == right:
            continue
        differ += 1
        print(f"golden: {scenario.name} differs")
        print("\n".join(list(difflib.unified_diff(left, right, str(a / name), str(b / name),
                                                  lineterm="", n=2))[:40]))
    print(f"golden cycles: {len(crashtest.SCENARIOS)}; differing: {differ}")
    return 1 if differ else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("binary")
    rec.add_argument("out", type=pathlib.Path)
    cmp = sub.add_parser("compare")
    cmp.add_argument("a", type=pathlib.Path)
    cmp.add_argument("b", type=pathlib.Path)
    args = parser.parse_args()
    if args.command == "record":
        record(args.binary, args.out)
        return 0
    return compare(args.a, args.b)


if __name__ == "__main__":
    sys.exit(main())
