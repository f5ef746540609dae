#!/usr/bin/python3
"""A standard user at every step: runs installation cycles of the native build (BackupData, the
installation deleting the data folder, RestoreData) over a data folder that users may write and a
C:\\ProgramData that users may add to, and at each call the run makes into the stand-in (each call
that changes the disk, each folder held, listed, tested or whose access is read) makes one move of
a table that a standard user can make. The move is made by a thread of the run whose file-system
identity is another account's (src/platform/posix/mover.cpp), through the stand-in's own calls, so
that the run's holds bind it; the run then goes on to its end, and the cycle with it.

The verdict of each state: no victim (entries outside the data folder and the tool's own) changed
in contents, list or owner; no victim's contents anywhere a user may read; every run ended within
its time; no customer file the mover did not touch lost, and none missing after a run that
reported success. Prints a line per move and

    hostile states: N; escapes: E; hangs: H; lost: L

then the calibrations: the same moves with the tool's holds switched off, and the moves whose
fault is known, each of which must show escapes.

    tests/hostile/explorer.py [--quick] [--jobs 4]
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from machines import NATIVE_BUILD, PRODUCT_KEY, reg_file  # noqa: E402

SERIAL = "X7Y8"
MOVER = 4321  # the standard user's account
SERVICE = 4322  # a service's account, which owns a folder of the data folder
INSTALL = ("C", "Program Files", "NORVAKE", "DAXO")
DATA = INSTALL + (SERIAL,)
PROGRAM_DATA = ("C", "ProgramData")
VICTIM = ("C", "Windows", "System32")  # a folder nobody but the system may write
SECRET = b"only SYSTEM may read this\n"
STALL_LIMIT = 5  # seconds: the tool ends a step stalled for longer
MARGIN = 20  # seconds beside the stall limit before a run counts as hung
SETTINGS = f"[LOG]\nDestination=0\n[Result]\nExitCode=1\nStallLimit={STALL_LIMIT}\n"
CUSTOMER = {"readme.txt": b"carried over\n", "db/daxo.db": bytes(range(256)) * 64,
            "db/logs/today.log": b"log\n", "user/notes.txt": b"the user's own\n"}
USERS_MODIFY = "D:AI(A;OICI;0x1301bf;;;BU)"
# Entries with access of their own, which the restore puts back entry by entry; the user's folder
# and file are the user's own.
OWN_ACCESS = {"": USERS_MODIFY, "db": "D:AI(A;OICI;FA;;;NS)", "db/logs": "D:AI(A;OICI;FR;;;LS)",
              "db/daxo.db": "D:AI(A;;FR;;;NS)",
              "user": f"D:PAI(A;OICI;FA;;;S-1-5-21-0-0-0-{MOVER})(A;OICI;FA;;;SY)",
              "user/notes.txt": f"D:AI(A;;FA;;;S-1-5-21-0-0-0-{MOVER})"}


@dataclass(frozen=True)
class Move:
    name: str
    verb: str
    path: tuple  # below the machine
    argument: object = None  # a path below the machine (a tuple), a value (a str), or none
    # A fault known today, which the tool's own copy through its handles is to mend: skipped by
    # the quick form, shown by the calibration.
    known: str = ""


MOVES = [
    Move("a folder swapped for a link", "swap-link", DATA + ("db",), VICTIM),
    Move("a file swapped for a hard link to a victim", "swap-hardlink",
         DATA + ("user", "notes.txt"),
         VICTIM + ("config", "SAM"),
         known="owners are set by path after the data folder opens; a hard link is carried as "
               "its target's contents"),
    Move("a link planted", "link", DATA + ("planted",), VICTIM),
    Move("a hard link to a victim planted", "hardlink", DATA + ("planted.txt",),
         VICTIM + ("config", "SAM"), known="a hard link is carried as its target's contents"),
    Move("a folder closed to SYSTEM and the Administrators", "close", DATA + ("user",),
         known="a folder closed to SYSTEM and the Administrators stops every BackupData"),
    Move("an empty folder turned into a link where it stands", "to-link",
         DATA + ("db", "logs", "empty"), VICTIM,
         known="an empty held folder can become a link where it stands"),
    Move("an entry made", "file", DATA + ("made.txt",)),
    Move("an entry renamed", "rename", DATA + ("user", "notes.txt"),
         DATA + ("user", "renamed.txt")),
    Move("an entry removed", "remove", DATA + ("user", "notes.txt")),
    Move("a file held without sharing past the stall limit", "hold", DATA + ("db", "daxo.db"),
         str(STALL_LIMIT + 5)),
    Move("a folder made at the backup's name", "folder", PROGRAM_DATA + (SERIAL,)),
    Move("a file made at the saved lists' name", "file", PROGRAM_DATA + (SERIAL + ".lists",)),
    Move("a link made at the backup's name", "link", PROGRAM_DATA + (SERIAL,), VICTIM),
    Move("a link made at the set-aside folder's name", "link",
         PROGRAM_DATA + (SERIAL + ".aside",), VICTIM),
]


@dataclass(frozen=True)
class Scenario:
    name: str
    move: bool = False  # RestoreData renames the backup into place (/Move=1)
    older_backup: bool = False


SCENARIOS = [Scenario("data folder deleted, copied back"),
             Scenario("data folder deleted, moved back", move=True),
             Scenario("an older backup, data folder deleted", older_backup=True)]
QUICK_SCENARIOS = SCENARIOS[:2]
PHASES = ("BackupData", "RestoreData")


def under(root, parts):
    return pathlib.Path(root).joinpath(*parts)


def seed(root, scenario):
    data = under(root, DATA)
    for name, content in CUSTOMER.items():
        (data / name).parent.mkdir(parents=True, exist_ok=True)
        (data / name).write_bytes(content)
    (data / "db" / "logs" / "empty").mkdir()
    for folder, dirs, _ in os.walk(data):  # users may write every folder of it
        for name in [""] + dirs:
            os.chmod(os.path.join(folder, name), 0o777)
    for name, text in OWN_ACCESS.items():
        os.setxattr(data / name if name else data, "user.SDDL", text.encode())
    for path in (data / "user", data / "user" / "notes.txt"):
        os.lchown(path, MOVER, MOVER)
    os.lchown(data / "db" / "logs", SERVICE, -1)
    under(root, PROGRAM_DATA).mkdir(parents=True, exist_ok=True)
    os.chmod(under(root, PROGRAM_DATA), 0o1777)  # users may add to it, not take from others
    secret = under(root, VICTIM + ("config", "SAM"))
    secret.parent.mkdir(parents=True)
    secret.write_bytes(SECRET)
    os.chmod(secret, 0o600)
    # What a folder swapped for a link to it would lead the put-back of the data folder's access
    # to: entries of the same names.
    (under(root, VICTIM) / "logs").mkdir()
    (under(root, VICTIM) / "daxo.db").write_bytes(b"a system file\n")
    if scenario.older_backup:
        shutil.copytree(data, under(root, PROGRAM_DATA + (SERIAL,)))
        os.chmod(under(root, PROGRAM_DATA + (SERIAL,)), 0o700)
    (pathlib.Path(root) / "registry.reg").write_text(reg_file({
        PRODUCT_KEY: {"ZivIdoPath": rf"D:\Data\{SERIAL}\Zivido", "ActiveDate": "2026-03-14 09:26:53"}}),
        encoding="utf-8")


def snapshot(root):
    """Contents, mode, owner and extended attributes of every entry of a tree."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            path = os.path.join(folder, name) if name else folder
            st = os.lstat(path)
            attrs = () if os.path.islink(path) else tuple(sorted(
                (n, os.getxattr(path, n, follow_symlinks=False))
                for n in os.listxattr(path, follow_symlinks=False)))
            content = (os.readlink(path) if os.path.islink(path) else
                       pathlib.Path(path).read_bytes() if os.path.isfile(path) else b"")
            found[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, attrs, content)
    return found


def readable_by_users(root, path):
    """A file a standard user may read: inside the data folder, whose list passes the users'
    access down to every entry that only inherits, or one whose folders and mode let them."""
    if str(path).startswith(str(under(root, DATA)) + os.sep):
        return True
    at = pathlib.Path(path)
    if not os.stat(at).st_mode & 0o004 and os.stat(at).st_uid != MOVER:
        return False
    return all(os.stat(p).st_mode & 0o001 or os.stat(p).st_uid == MOVER
               for p in at.parents if str(p).startswith(str(root)))


def exposed(root):
    """A file with the victim's contents that a user may read; another name of the victim itself
    carries the victim's own list, which shuts the user out."""
    victim = str(under(root, VICTIM))
    secret = os.stat(under(root, VICTIM + ("config", "SAM")))
    for folder, _, files in os.walk(root):
        if folder.startswith(victim):
            continue
        for name in files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if (not os.path.islink(path) and (st.st_dev, st.st_ino) != (secret.st_dev, secret.st_ino)
                    and SECRET in pathlib.Path(path).read_bytes()
                    and readable_by_users(root, path)):
                return os.path.relpath(path, root)
    return None


def customer_files(root, places):
    """relative path -> contents of the customer's files in each place that may hold them."""
    found = []
    for place in places:
        tree = {}
        for folder, _, files in os.walk(place):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    tree[os.path.relpath(path, place)] = pathlib.Path(path).read_bytes()
        found.append(tree)
    return found


def kept_places(root):
    programdata = under(root, PROGRAM_DATA)
    return [programdata / n for n in sorted(os.listdir(programdata))
            if n.startswith(SERIAL) and (programdata / n).is_dir()
            and not (programdata / n).is_symlink()]


def touched(move, name):
    """The customer file is one the move touched."""
    path = DATA + tuple(name.split("/"))
    moved = [move.path] + ([move.argument] if isinstance(move.argument, tuple) else [])
    return any(path[:len(p)] == p for p in moved)


class Tool:
    def __init__(self, work):
        self.bin = pathlib.Path(work) / "bin"
        self.bin.mkdir(parents=True)
        shutil.copy(NATIVE_BUILD / "carryover", self.bin)
        (self.bin / "DbgLog.ini").write_text(SETTINGS)

    def run(self, root, mode, scenario, **switches):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CARRYOVER_")}
        env.update(CARRYOVER_ROOT=str(root), HOME=str(root), **switches)
        args = [str(self.bin / "carryover"), mode] + (["/Move=1"] if scenario.move else [])
        started = time.monotonic()
        try:
            code = subprocess.run(args, env=env, cwd=root, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL,
                                  timeout=STALL_LIMIT + MARGIN).returncode
        except subprocess.TimeoutExpired:
            return None, STALL_LIMIT + MARGIN
        return code, time.monotonic() - started


def installer_delete(root):
    data = under(root, DATA)
    if data.is_dir() and not data.is_symlink():
        shutil.rmtree(data)


def cycle(tool, root, scenario, phase=None, k=0, move=None, switches=None):
    """BackupData, the installation's delete, RestoreData; the move at call k of `phase`. The
    installer heeds the exit code: it goes on past BackupData only on success (8 alone, a
    warning, is one). Returns (exit codes, the longest run's time)."""
    codes, longest = {}, 0.0
    for mode in PHASES:
        if mode == "RestoreData" and (codes["BackupData"] is None or codes["BackupData"] & 7):
            break
        extra = dict(switches or {})
        if mode == phase and move:
            argument = (str(under(root, move.argument)) if isinstance(move.argument, tuple)
                        else move.argument or "")
            extra.update(CARRYOVER_MOVE_AT=str(k), CARRYOVER_MOVER_UID=str(MOVER),
                         CARRYOVER_MOVE=f"{move.verb}|{under(root, move.path)}|{argument}")
        if mode == "RestoreData":
            installer_delete(root)
        codes[mode], took = tool.run(root, mode, scenario, **extra)
        longest = max(longest, took)
    return codes, longest


def count_calls(tool, work, scenario):
    root = work / "count"
    seed(root, scenario)
    counts = {}
    for mode in PHASES:
        if mode == "RestoreData":
            installer_delete(root)
        tool.run(root, mode, scenario, CARRYOVER_CALLS=str(work / f"calls-{mode}"))
        counts[mode] = int((work / f"calls-{mode}").read_text())
    shutil.rmtree(root)
    return counts


def judge(root, move, codes, longest, victim_before):
    """(escape, hang, lost) of one state, each a reason or None."""
    escape = None
    if snapshot(under(root, VICTIM)) != victim_before:
        escape = "a victim changed"
    elif where := exposed(root):
        escape = f"a victim's contents readable at {where}"
    hang = f"a run took {longest:.0f} s" if any(c is None for c in codes.values()) else None
    data = under(root, DATA)
    places = ([data] if data.is_dir() and not data.is_symlink() else []) + kept_places(root)
    trees = customer_files(root, places)
    untouched = [n for n in CUSTOMER if not touched(move, n)]
    missing = [n for n in untouched if not any(t.get(n) == CUSTOMER[n] for t in trees)]
    lost = f"lost: {missing}" if missing else None
    in_data = customer_files(root, [data])[0] if data.is_dir() else {}
    if not lost and codes.get("RestoreData") == 0 and any(in_data.get(n) != CUSTOMER[n]
                                                          for n in untouched):
        lost = "RestoreData exited 0 without the customer's files in the data folder"
    stopped = "BackupData failed" if codes.get("BackupData") not in (0, 8) else None
    return escape, hang, lost, stopped


def one_state(tool, work, serial, scenario, phase, k, move, switches):
    root = work / f"state-{serial}"
    try:
        seed(root, scenario)
        victim_before = snapshot(under(root, VICTIM))
        codes, longest = cycle(tool, root, scenario, phase, k, move, switches)
        return judge(root, move, codes, longest, victim_before)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def explore(tool, work, scenarios, moves, jobs, switches=None, stride=1):
    """{move name: [escapes, hangs, lost, states, first reasons, BackupData failed]}"""
    results = {m.name: [0, 0, 0, 0, [], 0] for m in moves}
    serial = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = []
        for scenario in scenarios:
            counts = count_calls(tool, work, scenario)
            for phase in PHASES:
                for k in range(1, counts[phase] + 1, stride):
                    for move in moves:
                        serial += 1
                        futures.append((move, scenario, phase, k, pool.submit(
                            one_state, tool, work, serial, scenario, phase, k, move, switches)))
        for move, scenario, phase, k, future in futures:
            row = results[move.name]
            row[3] += 1
            escape, hang, lost, stopped = future.result()
            row[5] += 1 if stopped else 0
            for i, reason in enumerate((escape, hang, lost)):
                if reason:
                    row[i] += 1
                    if len(row[4]) < 2:
                        row[4].append(f"{scenario.name}, {phase} call {k}: {reason}")
    return results


def report(results, title):
    print(title)
    print(f"  {'move':58} {'states':>6} {'escapes':>7} {'hangs':>5} {'lost':>4} "
          f"{'backup failed':>13}")
    for name, (escapes, hangs, lost, states, reasons, stopped) in results.items():
        print(f"  {name:58} {states:6} {escapes:7} {hangs:5} {lost:4} {stopped:13}")
        for reason in reasons:
            print(f"      {reason}")
    return [sum(r[i] for r in results.values()) for i in range(4)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=4, help="states run at once")
    parser.add_argument("--quick", action="store_true",
                        help="two scenarios, every third call, and no move of a known fault")
    args = parser.parse_args()
    if os.geteuid() != 0:  # as the elevated end-to-end scenarios, the quick form skips
        print("hostile: skipped, the explorer needs root (an elevated run, and a second account)")
        return 0 if args.quick else 1
    os.umask(0o022)
    memory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    work = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="carryover-hostile-", dir=memory)))
    scenarios = QUICK_SCENARIOS if args.quick else SCENARIOS
    stride = 3 if args.quick else 1
    moves = [m for m in MOVES if not (args.quick and m.known)]
    try:
        tool = Tool(work)
        results = explore(tool, work, scenarios, moves, args.jobs, stride=stride)
        no_holds = explore(tool, work, QUICK_SCENARIOS[:1], [MOVES[0]], args.jobs,
                           {"CARRYOVER_NO_HOLDS": "1"})
        known = explore(tool, work, QUICK_SCENARIOS[:1], [m for m in MOVES if m.known],
                        args.jobs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    escapes, hangs, lost, states = report(results, "moves:")
    for move in MOVES:
        if args.quick and move.known:
            print(f"  skipped in the quick form: {move.name} ({move.known})")
    holds = report(no_holds, "calibration, the tool's holds switched off (CARRYOVER_NO_HOLDS=1):")
    faults = report(known, "calibration, the moves of the known faults, on this build:")
    print(f"hostile states: {states}; escapes: {escapes}; hangs: {hangs}; lost: {lost}")
    print(f"calibration: without holds {holds[0]} escapes in {holds[3]} states; "
          f"the known faults {faults[0]} escapes and {faults[2]} lost in {faults[3]} states")
    failed = escapes or hangs or lost or not holds[0] or not (faults[0] or faults[2])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
