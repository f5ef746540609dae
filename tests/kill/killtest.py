#!/usr/bin/env python3
"""Kills the native build with SIGKILL at random instants of BackupData and RestoreData, then
finishes the interrupted cycle the way an installer would (run the mode again; after a backup,
remove the data folder as an installation may and restore it) and checks that every file of the
original data folder came through unchanged. Prints the trials, the losses and, for each loss,
where the kill landed.

    tests/kill/killtest.py [--trials N] [--files N] [--seed N]
"""

import argparse
import hashlib
import os
import pathlib
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))
from machines import NATIVE_BUILD, reg_file  # noqa: E402

SERIAL = "X7Y8"
PRODUCT_KEY = r"SOFTWARE\NORVAKE\DAXO"
QUIET = "[LOG]\nDestination=0\n"
# Elapsed milliseconds on every line, to measure how long each step of a run takes.
TIMED = "[LOG]\nLevel=3\nDestination=2\nTimeDateFormat=3\nLogFile=C:\\trace.log\n"


def make_template(folder, files, rng):
    """A data folder of `files` files over nested folders, sizes from empty to a few hundred KB,
    and a few empty folders."""
    for i in range(files):
        depth = rng.randrange(4)
        parts = [f"d{rng.randrange(12)}" for _ in range(depth)] + [f"file{i:05}.dat"]
        path = folder.joinpath(*parts)
        path.parent.mkdir(parents=True, exist_ok=True)
        size = rng.choice([0, 10, 200, 1000, 4000, 20000]) if i % 200 else 300_000
        path.write_bytes(rng.randbytes(size))
    for i in range(5):
        (folder / f"empty{i}").mkdir()


def snapshot(folder):
    """{relative path: digest, or None for a folder}; None when there is no folder."""
    if not folder.is_dir():
        return None
    tree = {}
    for path in folder.rglob("*"):
        key = str(path.relative_to(folder))
        tree[key] = None if path.is_dir() else hashlib.sha1(path.read_bytes()).digest()
    return tree


def lost(original, now):
    """Entries of the original missing or changed in `now`."""
    now = now or {}
    return [k for k, v in original.items() if k not in now or now[k] != v]


class Machine:
    def __init__(self, work):
        self.root = work / "machine"
        self.bin = work / "bin"
        self.bin.mkdir(parents=True)
        shutil.copy(NATIVE_BUILD / "carryover", self.bin)
        self.data = self.root / "C/Program Files/NORVAKE/DAXO" / SERIAL
        self.backup = self.root / "C/ProgramData" / SERIAL
        # Neighbours of both folders that no run may touch.
        self.neighbours = [self.data.parent / "neighbour", self.backup.parent / "neighbour"]
        for folder in self.neighbours:
            (folder / "sub").mkdir(parents=True)
            (folder / "sub/keep.txt").write_bytes(b"not ours")
        (self.root / "registry.reg").write_text(
            reg_file({PRODUCT_KEY: {"ZivIdoPath": rf"D:\Data\{SERIAL}\Zivido"}}))
        self.settings(QUIET)
        self.env = dict(os.environ, CARRYOVER_ROOT=str(self.root), HOME=str(work))

    def settings(self, text):
        (self.bin / "DbgLog.ini").write_text(text)

    def start(self, mode):
        return subprocess.Popen([str(self.bin / "carryover"), mode], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, mode):
        assert self.start(mode).wait() == 0

    def neighbours_intact(self):
        return all((f / "sub/keep.txt").read_bytes() == b"not ours" for f in self.neighbours)


def place(template, folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-a", str(template), str(folder)], check=True)


def timed_steps(machine, mode):
    """(elapsed ms, message) of each trace line of one uninterrupted traced run."""
    machine.settings(TIMED)
    machine.run(mode)
    machine.settings(QUIET)
    steps = []
    for line in (machine.root / "C/trace.log").read_text(errors="replace").splitlines():
        stamp, _, rest = line.partition(": ")
        steps.append((round(float(stamp) * 1000), rest.split("] ", 1)[-1]))
    return steps


def duration(machine, mode, prepare, runs=3):
    """Median wall time of an uninterrupted run, from start to exit."""
    times = []
    for _ in range(runs):
        prepare()
        began = time.monotonic()
        machine.run(mode)
        times.append(time.monotonic() - began)
    return statistics.median(times)


def kill_at(machine, mode, delay):
    """Starts a run and kills it after `delay` seconds; False when it had already finished."""
    process = machine.start(mode)
    time.sleep(delay)
    finished = process.poll() is not None
    if not finished:
        process.send_signal(signal.SIGKILL)
    process.wait()
    return not finished


def state(machine):
    return ("data" if machine.data.is_dir() else "-") + "/" + (
        "backup" if machine.backup.is_dir() else "-")


def backup_trial(machine, template, original, rng, span):
    """BackupData killed, run again, the data folder removed, RestoreData: all files back."""
    place(template, machine.data)
    if rng.random() < 0.5:  # an older backup, which BackupData deletes first
        place(template, machine.backup)
    else:
        shutil.rmtree(machine.backup, ignore_errors=True)
    delay = rng.uniform(0, span)
    killed = kill_at(machine, "BackupData", delay)
    after_kill = state(machine)
    damaged = lost(original, snapshot(machine.data))
    machine.run("BackupData")
    shutil.rmtree(machine.data)  # what an installation may do
    machine.run("RestoreData")
    return killed, delay, after_kill, damaged or lost(original, snapshot(machine.data))


def restore_trial(machine, template, original, rng, span):
    """RestoreData killed and run again: every file in the data folder."""
    place(template, machine.backup)
    keep_data = rng.random() < 0.25  # an installation that left the data folder alone
    if keep_data:
        place(template, machine.data)
    else:
        shutil.rmtree(machine.data, ignore_errors=True)
    delay = rng.uniform(0, span)
    killed = kill_at(machine, "RestoreData", delay)
    after_kill = state(machine)
    machine.run("RestoreData")
    return killed, delay, after_kill, lost(original, snapshot(machine.data))


def report_steps(title, steps):
    print(f"  {title}:")
    for ms, message in steps:
        if "FileOp" in message or "bRet" in message or "ENTER" in message or "LEAVE" in message:
            print(f"    {ms:6} ms  {message}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=100, help="trials per mode")
    parser.add_argument("--files", type=int, default=2000, help="files in the data folder")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    work = pathlib.Path(tempfile.mkdtemp(prefix="carryover-kill-"))
    try:
        template = work / "template"
        make_template(template, args.files, rng)
        original = snapshot(template)
        machine = Machine(work)
        print(f"binary: {NATIVE_BUILD / 'carryover'}; data folder: {args.files} files, "
              f"{sum(1 for v in original.values() if v is None)} folders")

        spans = {
            "BackupData": duration(machine, "BackupData", lambda: (
                place(template, machine.data), place(template, machine.backup))),
            "RestoreData": duration(machine, "RestoreData", lambda: (
                shutil.rmtree(machine.data, ignore_errors=True), place(template, machine.backup))),
        }
        place(template, machine.data)
        place(template, machine.backup)
        backup_steps = timed_steps(machine, "BackupData")
        shutil.rmtree(machine.data)
        restore_steps = timed_steps(machine, "RestoreData")
        print("uninterrupted runs (median wall time): " +
              ", ".join(f"{m} {s * 1000:.0f} ms" for m, s in spans.items()))
        report_steps("BackupData over an older backup, traced", backup_steps)
        report_steps("RestoreData into a removed data folder, traced", restore_steps)

        failures = 0
        for mode, trial in (("BackupData", backup_trial), ("RestoreData", restore_trial)):
            span = spans[mode] * 1.2  # a few kills land after the end, as a control
            killed = losses = 0
            losing = []
            for _ in range(args.trials):
                was_killed, delay, after_kill, missing = trial(machine, template, original, rng,
                                                                span)
                killed += was_killed
                if not machine.neighbours_intact():
                    print(f"  {mode}: a neighbour folder was touched (kill at {delay * 1000:.0f} ms)")
                    failures += 1
                if missing:
                    losses += 1
                    losing.append((delay, after_kill, len(missing)))
            failures += losses
            print(f"{mode}: {args.trials} trials, {killed} killed before the end, "
                  f"{losses} with files lost or changed")
            for delay, after_kill, count in sorted(losing):
                print(f"  loss: kill at {delay * 1000:6.0f} ms, left {after_kill}, "
                      f"{count} of {len(original)} entries lost or changed")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
