"""The data folder on both builds: BackupData copies it to the backup folder, RestoreData brings it
back and removes the backup. Trees are compared byte for byte; records in the order written."""

import hashlib
import os
import random
import re
import resource
import shutil
import time
from pathlib import Path

import pytest

from machines import BACKUP_ROOT, INSTALL_FOLDER, parse_trace, recorded
from scenario import FULL_TRACE, LOG, make_tree, product, run

SERIAL = "X7Y8"
DATA = rf"{INSTALL_FOLDER}\{SERIAL}"
BACKUP = rf"{BACKUP_ROOT}\{SERIAL}"
# Where a restore stages its copy: beside the data folder, its name no longer than the serial's.
STAGING_NAME = "~" + SERIAL[1:]
STAGING = rf"{INSTALL_FOLDER}\{STAGING_NAME}"
BACKUP_OP = "BackupDataAtInstallBegin"
RESTORE_OP = "RestoreDataAtInstallEnd"

BIG = random.Random(7).randbytes(3 * 1024 * 1024 + 17)
TREE = {
    "notes.txt": b"top level\r\n",
    "R\u00e9sum\u00e9 \u2713.txt": "caf\u00e9 \u2713".encode("utf-8"),
    "big.bin": BIG,
    "empty": None,  # a folder with nothing in it
    "sub/a.txt": b"a",
    "sub/inner/deep.dat": bytes(range(256)) * 4,
    "sub/inner/zero.txt": b"",
}
# What an install leaves in the data folder: other names, and one name shared with TREE.
INSTALLED = {"installed.txt": b"fresh install", "sub/a.txt": b"not the backup's a"}
OLDER_BACKUP = {"only-in-older-backup.txt": b"stale", "sub/a.txt": b"stale a"}
# An older backup whose every name the data folder holds: nothing in it is the only copy.
OLDER_SAME_NAMES = {"notes.txt": b"older notes", "sub/a.txt": b"stale a"}


def make_backup(machine, files, serial=SERIAL):
    """A backup of the tool's own: made where BackupData makes it, and recorded with its access."""
    make_tree(machine.backup_folder(serial), files)
    assert machine.record(serial, "Backup", rf"{BACKUP_ROOT}\{serial}", lists=True) != "error"


def snapshot(root):
    """{relative path: None for a folder, the bytes for a file}; None when root is no folder.
    Every entry is listed, so an empty folder and a file of no bytes both count."""
    if not root.is_dir() or root.is_symlink():
        return None
    tree = {}
    for folder, dirs, files in os.walk(root):
        here = os.path.relpath(folder, root)
        for name in dirs:
            tree[os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")] = None
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                tree[os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")] = f.read()
    return tree


def expected(files):
    """The snapshot a tree made by make_tree gives, folders above each file included."""
    tree = {}
    for name, data in files.items():
        parts = name.split("/")
        for i in range(1, len(parts)):
            tree["/".join(parts[:i])] = None
        tree[name] = data
    return tree


def scope(records, operation):
    """The records from ENTER to LEAVE of one operation, what it calls included."""
    start = records.index(("TRC", operation, f"ENTER {operation}"))
    end = records.index(("TRC", operation, f"LEAVE {operation}"), start)
    return records[start:end + 1]


def shape(records):
    """A folder test gives FILE_ATTRIBUTE_DIRECTORY (16) on native; any non-zero is a folder."""
    def one(record):
        level, op, message = record
        if message.startswith("bRet = ") and message != "bRet = 0":
            return level, op, "bRet = folder"
        return record
    return [one(r) for r in records]


def enter(op):
    return ("TRC", op, f"ENTER {op}")


def leave(op):
    return ("TRC", op, f"LEAVE {op}")


def paths_line(op, source, destination):
    return ("TRC", op, f"szFrom = {source}, szTo = {destination}")


def folder(op):
    return ("TRC", op, "bRet = folder")


def no_folder(op):
    return ("TRC", op, "bRet = 0")


def failed(op):
    return ("ERR", op, "Error Code: 0x1")


FILE_OP_OK = [enter("FileOp"), ("TRC", "FileOp", "nRet = 0x0, fAnyOperationsAborted = 0"),
              leave("FileOp")]


def assert_date_operation_follows(records, folder_op, date_op):
    """The active date is carried over whatever became of the folder."""
    assert records.index(enter(date_op)) > records.index(leave(folder_op))


@pytest.fixture
def installed(machine):
    """The folders an installed machine always has: the install folder and ProgramData."""
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    machine.path(BACKUP_ROOT).mkdir(parents=True, exist_ok=True)
    return machine


def make_install_folder_a_file(machine):
    """A file named like the install folder: no data folder can be made below it."""
    install = machine.path(INSTALL_FOLDER)
    shutil.rmtree(install, ignore_errors=True)
    install.write_bytes(b"in the way")


# ---- BackupData -------------------------------------------------------------------------------

# Each mode with no source folder, with and without a destination: only a failure is recorded,
# and the destination, when there is one, is left as it was.
MISSING_SOURCE = [
    ("BackupData", BACKUP_OP, DATA, BACKUP, "BackupActiveDateTime", "backup_folder", OLDER_BACKUP),
    ("RestoreData", RESTORE_OP, BACKUP, DATA, "RestoreActiveDateTime", "data_folder", INSTALLED),
]


@pytest.mark.parametrize("mode, op, source, destination, date_op, kept, tree", MISSING_SOURCE,
                         ids=["backup", "restore"])
@pytest.mark.parametrize("with_destination", [False, True], ids=["alone", "with destination"])
def test_missing_source_touches_nothing(installed, mode, op, source, destination, date_op, kept,
                                        tree, with_destination):
    machine = installed
    folder_of = getattr(machine, kept)
    if with_destination:
        make_tree(folder_of(SERIAL), tree)
    records = run(machine, mode)
    assert shape(scope(records, op)) == [
        enter(op), paths_line(op, source, destination), no_folder(op), failed(op), leave(op)]
    assert snapshot(folder_of(SERIAL)) == (expected(tree) if with_destination else None)
    assert_date_operation_follows(records, op, date_op)


@pytest.mark.parametrize("older_backup, tests, file_ops", [
    (None, [folder(BACKUP_OP), no_folder(BACKUP_OP)], FILE_OP_OK),
    # the older backup is deleted first: a copy into it would keep its stale contents; the access
    # saved with it goes before the new backup's is saved
    (OLDER_SAME_NAMES, [folder(BACKUP_OP), folder(BACKUP_OP)], FILE_OP_OK * 3),
], ids=["no backup", "older backup"])
def test_backup_copies_the_data_folder(installed, older_backup, tests, file_ops):
    machine = installed
    make_tree(machine.data_folder(SERIAL), TREE)
    if older_backup:
        make_backup(machine, older_backup)
    records = run(machine, "BackupData")
    assert shape(scope(records, BACKUP_OP)) == [
        enter(BACKUP_OP), paths_line(BACKUP_OP, DATA, BACKUP), *tests, *file_ops,
        leave(BACKUP_OP)]
    assert not [r for r in records if r[0] == "ERR" and r[1] in (BACKUP_OP, "FileOp")]
    assert snapshot(machine.backup_folder(SERIAL)) == expected(TREE)
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    if machine.build == "native":
        assert ("TRC", BACKUP_OP, "bRet = 16") in records


def test_backup_never_goes_into_a_folder_it_did_not_make(installed):
    """A file at the backup path is not the tool's: it stays as it is, and the backup is made
    beside it under a name of its own, which the record and the outcome name."""
    machine = installed
    make_tree(machine.data_folder(SERIAL), TREE)
    machine.backup_folder(SERIAL).write_bytes(b"a file, not a folder")
    records = run(machine, "BackupData")
    backup = recorded(machine, SERIAL, "Backup")
    assert re.fullmatch(re.escape(BACKUP) + r"\.[0-9A-F]{16}", backup)
    assert shape(scope(records, BACKUP_OP)) == [
        enter(BACKUP_OP), paths_line(BACKUP_OP, DATA, BACKUP), folder(BACKUP_OP),
        no_folder(BACKUP_OP), ("WRN", BACKUP_OP, f"In the way, left as it is: {BACKUP}"),
        *FILE_OP_OK, leave(BACKUP_OP)]
    outcome = [m for level, op, m in records if op == "wmain" and level != "TRC"][-1]
    assert f"data folder saved (6 files, 3.0 MB) in {backup}" in outcome
    assert machine.backup_folder(SERIAL).read_bytes() == b"a file, not a folder"
    assert snapshot(machine.path(backup)) == expected(TREE)
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)


def test_backup_of_an_empty_data_folder(installed):
    machine = installed
    machine.data_folder(SERIAL).mkdir(parents=True)
    records = run(machine, "BackupData")
    assert not [r for r in records if r[0] == "ERR" and r[1] in (BACKUP_OP, "FileOp")]
    assert snapshot(machine.backup_folder(SERIAL)) == {}


# ---- RestoreData ------------------------------------------------------------------------------

# What an installation may leave in the data folder: every name of the backup with other
# contents (kept data), or fewer names (a folder the new version or its service made).
KEPT = {name: (None if data is None else b"kept by the installation") for name, data in
        TREE.items()}


@pytest.mark.parametrize("data_folder, tests, file_ops, restored", [
    # copy, then delete the backup and the access saved with it
    (None, [folder(RESTORE_OP), no_folder(RESTORE_OP)], FILE_OP_OK * 3, TREE),
    # what the install left wins: only the backup goes, with its saved access
    (KEPT, [folder(RESTORE_OP), folder(RESTORE_OP)], FILE_OP_OK * 2, KEPT),
], ids=["no data folder", "data folder"])
def test_restore(installed, data_folder, tests, file_ops, restored):
    machine = installed
    make_backup(machine, TREE)
    if data_folder:
        make_tree(machine.data_folder(SERIAL), data_folder)
    records = run(machine, "RestoreData")
    assert shape(scope(records, RESTORE_OP)) == [
        enter(RESTORE_OP), paths_line(RESTORE_OP, BACKUP, DATA), *tests, *file_ops,
        leave(RESTORE_OP)]
    assert snapshot(machine.data_folder(SERIAL)) == expected(restored)
    assert not machine.backup_folder(SERIAL).exists()

    again = run(machine, "RestoreData")
    assert failed(RESTORE_OP) in again and enter("FileOp") not in again
    assert snapshot(machine.data_folder(SERIAL)) == expected(restored)
    assert not machine.backup_folder(SERIAL).exists()


@pytest.mark.parametrize("left", [INSTALLED,
                                  {k: v for k, v in KEPT.items() if k != "sub/inner/zero.txt"}],
                         ids=["other names", "one entry short"])
def test_restore_keeps_a_backup_the_data_folder_lacks(installed, left):
    """A data folder made during the installation may lack what only the backup holds: nothing
    is merged and nothing deleted, run after run."""
    machine = installed
    make_backup(machine, TREE)
    make_tree(machine.data_folder(SERIAL), left)
    for _ in range(2):
        records = run(machine, "RestoreData")
        restore = shape(scope(records, RESTORE_OP))
        assert restore[:4] == [enter(RESTORE_OP), paths_line(RESTORE_OP, BACKUP, DATA),
                               folder(RESTORE_OP), folder(RESTORE_OP)]
        level, op, message = restore[4]
        assert (level, op) == ("ERR", RESTORE_OP) and message.startswith(f"Data folder lacks {DATA}\\")
        missing = message[len(f"Data folder lacks {DATA}\\"):].replace("\\", "/")
        assert missing in expected(TREE) and missing not in expected(left)
        assert restore[5:] == [leave(RESTORE_OP)], "no copy, no delete"
        assert snapshot(machine.data_folder(SERIAL)) == expected(left)
        assert snapshot(machine.backup_folder(SERIAL)) == expected(TREE)


def test_an_empty_data_folder_gives_way_to_the_backup(installed):
    """An empty data folder beside a backup (one the new version or its service made, or one a
    power cut brought back after the installation deleted it) holds nothing to lose: a backup run
    keeps the backup that holds the only copy, and the restore replaces the empty folder."""
    machine = installed
    make_backup(machine, TREE)
    machine.data_folder(SERIAL).mkdir(parents=True)
    records = run(machine, "BackupData")
    assert ("WRN", BACKUP_OP, f"Keeping backup over an empty data folder: {BACKUP}") in records
    assert enter("FileOp") not in scope(records, BACKUP_OP)
    assert snapshot(machine.backup_folder(SERIAL)) == expected(TREE)
    records = run(machine, "RestoreData")
    assert ("WRN", RESTORE_OP, f"Replacing empty data folder: {DATA}") in records
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert not machine.backup_folder(SERIAL).exists()


def test_restore_makes_a_missing_install_folder(machine):
    make_backup(machine, TREE)
    run(machine, "RestoreData")
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert not machine.backup_folder(SERIAL).exists()


def test_restore_cut_short_is_finished_by_the_next_run(installed):
    """A restore killed mid-copy leaves its partial copy under a staging name, never as the data
    folder: the next run must not take it for one the installation kept."""
    machine = installed
    make_backup(machine, TREE)
    partial = machine.data_folder(SERIAL).with_name(STAGING_NAME)
    make_tree(partial, {"notes.txt": b"top level\r\n", "sub/a.txt": b""})
    machine.record(SERIAL, "Staging", STAGING)
    records = run(machine, "RestoreData")
    assert ("WRN", RESTORE_OP, f"Removing unfinished copy: {STAGING}") in records
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert not partial.exists() and not machine.backup_folder(SERIAL).exists()


def test_a_folder_at_the_staging_name_that_no_record_names_stays(installed):
    """An earlier version's unfinished copy, or anything else the record does not name, is never
    deleted: the copy goes beside it under a longer name, and the restore completes."""
    machine = installed
    make_backup(machine, TREE)
    partial = machine.data_folder(SERIAL).with_name(STAGING_NAME)
    make_tree(partial, {"notes.txt": b"top level\r\n"})
    records = run(machine, "RestoreData")
    assert ("WRN", RESTORE_OP, f"In the way, left as it is: {STAGING}") in records
    assert not [r for r in scope(records, RESTORE_OP) if r[0] == "ERR"]
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert snapshot(partial) == expected({"notes.txt": b"top level\r\n"})
    assert sorted(p.name for p in machine.path(INSTALL_FOLDER).iterdir()) == [SERIAL, STAGING_NAME]
    assert not machine.backup_folder(SERIAL).exists()


def assert_copy_reported_incomplete(records):
    restore = shape(scope(records, RESTORE_OP))
    after_copy = restore[restore.index(leave("FileOp")) + 1:]
    assert after_copy[0][:2] == ("ERR", RESTORE_OP)
    assert after_copy[0][2].startswith(f"Copy incomplete: {BACKUP}")
    assert after_copy[-1] == leave(RESTORE_OP)
    assert_date_operation_follows(records, RESTORE_OP, "RestoreActiveDateTime")


@pytest.mark.parametrize("files", [TREE, {}], ids=["tree", "empty backup"])
def test_restore_blocked_by_a_file_keeps_the_backup_until_a_later_run(installed, files):
    machine = installed
    make_backup(machine, files)
    make_install_folder_a_file(machine)
    records = run(machine, "RestoreData")
    # no staging folder can be made below a file, so nothing is copied
    assert ("ERR", RESTORE_OP, f"Cannot create staging folder: {STAGING}") in records
    assert enter("FileOp") not in scope(records, RESTORE_OP)
    assert_date_operation_follows(records, RESTORE_OP, "RestoreActiveDateTime")
    assert snapshot(machine.backup_folder(SERIAL)) == expected(files)
    assert machine.path(INSTALL_FOLDER).read_bytes() == b"in the way"

    machine.path(INSTALL_FOLDER).unlink()
    records = run(machine, "RestoreData")
    assert not [r for r in scope(records, RESTORE_OP) if r[0] == "ERR"]
    assert snapshot(machine.data_folder(SERIAL)) == expected(files)
    assert not machine.backup_folder(SERIAL).exists()


def run_with_file_size_limit(machine, limit, *args):
    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    machine.seed_registry(product())
    machine.settings(FULL_TRACE)
    assert machine.run(*args, preexec_fn=limit_file_size).returncode == 0
    return parse_trace(machine.read_log(LOG))


def test_restore_that_fails_part_way_clears_what_it_copied(installed):
    """A file too big for the limit stops the copy after others were already written."""
    machine = installed
    if machine.build != "native":
        pytest.skip("a resource limit of the Linux process; Wine's copy is not ours")
    make_backup(machine, TREE)
    records = run_with_file_size_limit(machine, 1_000_000, "RestoreData")
    assert_copy_reported_incomplete(records)
    restore = shape(scope(records, RESTORE_OP))
    assert ("TRC", "FileOp", "nRet = 0x70, fAnyOperationsAborted = 0") in restore, "disk full"
    assert restore[-5:] == [folder(RESTORE_OP), *FILE_OP_OK, leave(RESTORE_OP)], "cleared"
    assert not machine.data_folder(SERIAL).exists()
    assert snapshot(machine.backup_folder(SERIAL)) == expected(TREE)

    records = run(machine, "RestoreData")
    assert not [r for r in scope(records, RESTORE_OP) if r[0] == "ERR"]
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert not machine.backup_folder(SERIAL).exists()


# Pauses from 0.1 s doubling to 10 s, then 10 s, until about two minutes have passed: 18 pauses
# (122.7 s), so 19 attempts in all.
RENAME_ATTEMPTS = 19


@pytest.mark.parametrize("refusals, restored", [(3, True), (RENAME_ATTEMPTS - 1, True),
                                                (RENAME_ATTEMPTS, False)],
                         ids=["briefly", "for nearly two minutes", "for good"])
def test_restore_waits_out_a_refused_rename(installed, monkeypatch, refusals, restored):
    """Security software or an indexer holding a fresh file makes the staging folder's rename fail
    for a while; a rename refused for good keeps the backup. The stand-in skips the pauses."""
    machine = installed
    if machine.build != "native":
        pytest.skip("the stand-in refuses renames on request; Wine renames a folder held open")
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", str(refusals))
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    make_backup(machine, TREE)
    records = run(machine, "RestoreData")
    assert ("WRN", RESTORE_OP, f"Rename refused (32), retrying: {STAGING}") in records
    refused = [r for r in records if r[:2] == ("ERR", RESTORE_OP) and
               r[2].startswith(f"Cannot rename {STAGING} (error 0x20: ")]
    assert bool(refused) != restored
    assert snapshot(machine.data_folder(SERIAL)) == (expected(TREE) if restored else None)
    assert snapshot(machine.backup_folder(SERIAL)) == (None if restored else expected(TREE))
    assert not machine.data_folder(SERIAL).with_name(STAGING_NAME).exists()



def whole_cycle(machine, between=lambda: True):
    """BackupData, the installation removing the data folder, RestoreData; neither folder
    operation may report an error. `between` checks the backup while it is the only copy."""
    backup = run(machine, "BackupData")
    assert between(), "the backup as BackupData left it"
    shutil.rmtree(machine.data_folder(SERIAL))
    restore = run(machine, "RestoreData")
    assert not [r for r in backup + restore if r[0] == "ERR" and r[1] in (BACKUP_OP, RESTORE_OP)]


def test_a_read_only_file_comes_through_a_whole_cycle(installed):
    """A read-only file cannot be opened for writing, which a flush of it one by one needs (Wine
    cannot flush a whole volume); its copies must still count."""
    machine = installed
    make_tree(machine.data_folder(SERIAL), TREE)
    (machine.data_folder(SERIAL) / "notes.txt").chmod(0o444)
    whole_cycle(machine)
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert not machine.backup_folder(SERIAL).exists()


@pytest.mark.parametrize("mode, op, kept", [
    ("BackupData", BACKUP_OP, "data_folder"),
    ("RestoreData", RESTORE_OP, "backup_folder"),
], ids=["backup", "restore"])
def test_a_copy_that_cannot_be_flushed_does_not_count(installed, monkeypatch, mode, op, kept):
    """A flush that fails leaves the copy in the cache only: a failed copy, whose other copy stays
    (the restore keeps the backup and clears its staging copy; the backup reports the failure)."""
    machine = installed
    if machine.build != "native":
        pytest.skip("the stand-in fails flushes on request")
    if mode == "RestoreData":
        make_backup(machine, TREE)
    else:
        make_tree(machine.data_folder(SERIAL), TREE)
    monkeypatch.setenv("CARRYOVER_FAIL_FLUSH", "1")
    records = run(machine, mode)
    errors = [m for level, o, m in records if (level, o) == ("ERR", op)]
    # the record of the folder about to be made is flushed first, and fails first
    assert errors and errors[0].startswith(("Cannot flush ", "Cannot record "))
    assert snapshot(getattr(machine, kept)(SERIAL)) == expected(TREE)
    if mode == "RestoreData":
        assert not machine.data_folder(SERIAL).exists()
        assert not machine.data_folder(SERIAL).with_name(STAGING_NAME).exists()


# Where both builds keep a folder's hidden and system attributes: Wine in an extended attribute
# of the host folder, and the stand-in likewise.
DOS_ATTRIBUTES = "user.DOSATTRIB"
HIDDEN, SYSTEM = 0x2, 0x4


def entry_attributes(root, kind=Path.is_dir):
    """{relative path of each entry of `kind` ("" for root itself, a folder): its hidden and
    system bits}"""
    found = {}
    for entry in [root, *root.rglob("*")]:
        if not kind(entry):
            continue
        try:
            value = int(os.getxattr(entry, DOS_ATTRIBUTES).split(b"\0")[0], 16)
        except OSError:
            value = 0
        relative = entry.relative_to(root).as_posix()
        found["" if relative == "." else relative] = value & (HIDDEN | SYSTEM)
    return found


def folder_attributes(root):
    return entry_attributes(root)


def test_folder_attributes_come_through_a_whole_cycle(installed):
    """Wine's shell copy leaves a folder's own attributes behind; the tool sets them after each
    copy and its copy check compares them."""
    machine = installed
    make_tree(machine.data_folder(SERIAL), TREE)
    marked = {"": HIDDEN, "empty": HIDDEN, "sub": SYSTEM, "sub/inner": HIDDEN | SYSTEM}
    for name, bits in marked.items():
        os.setxattr(machine.data_folder(SERIAL) / name, DOS_ATTRIBUTES, b"0x%x" % bits)
    before = folder_attributes(machine.data_folder(SERIAL))
    assert before == marked, "the attributes are set as the build reads them"
    whole_cycle(machine, between=lambda: folder_attributes(machine.backup_folder(SERIAL)) == before)
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert folder_attributes(machine.data_folder(SERIAL)) == before
    assert not machine.backup_folder(SERIAL).exists()


def test_file_attributes_come_through_a_whole_cycle(installed):
    """A hidden or system file is carried with its marks, as Windows' copy carries a file's
    attributes; a copy without them is not complete."""
    machine = installed
    make_tree(machine.data_folder(SERIAL), TREE)
    marked = {"notes.txt": HIDDEN, "sub/a.txt": SYSTEM, "sub/inner/deep.dat": HIDDEN | SYSTEM}
    for name, bits in marked.items():
        os.setxattr(machine.data_folder(SERIAL) / name, DOS_ATTRIBUTES, b"0x%x" % bits)
    before = entry_attributes(machine.data_folder(SERIAL), Path.is_file)
    assert {k: v for k, v in before.items() if v} == marked, "set as the build reads them"
    whole_cycle(machine, between=lambda: entry_attributes(machine.backup_folder(SERIAL),
                                                          Path.is_file) == before)
    assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
    assert entry_attributes(machine.data_folder(SERIAL), Path.is_file) == before
    assert not machine.backup_folder(SERIAL).exists()


def test_an_empty_data_folder_held_open_gives_way(installed):
    """A process holding the empty data folder open, letting others rename or delete it, keeps
    its name after a delete until the handle closes (Wine, as Windows documents it): the folder
    is renamed aside first, and the restore takes the name."""
    machine = installed
    if machine.build != "windows":
        pytest.skip("a handle with delete sharing on a folder: Windows build under Wine")
    make_backup(machine, TREE)
    machine.data_folder(SERIAL).mkdir(parents=True)
    helper, out = machine.start(str(machine.bin / "fileprobe.exe"), "hold", DATA, "15000", "shared")
    try:
        for _ in range(300):
            out.seek(0)
            if b"holding" in out.read():
                break
            time.sleep(0.1)
        else:
            pytest.fail("the helper never held the folder")
        records = run(machine, "RestoreData")
        assert ("WRN", RESTORE_OP, f"Replacing empty data folder: {DATA}") in records
        assert snapshot(machine.data_folder(SERIAL)) == expected(TREE)
        assert not machine.backup_folder(SERIAL).exists()
    finally:
        helper.wait(timeout=60)
    assert sorted(p.name for p in machine.path(INSTALL_FOLDER).iterdir()) == [SERIAL]


# The longest path the platform takes (MAX_PATH, 260 with its terminator), and a tree whose
# deepest file path is exactly that long; folders stay within CreateDirectory's shorter limit.
LONGEST_PATH = 259
LONG_FOLDERS = "d" * 100 + "/" + "e" * 100
AT_THE_LIMIT = {LONG_FOLDERS + "/" + "f" * (LONGEST_PATH - len(DATA) - 2 - len(LONG_FOLDERS)):
                b"at the limit", "notes.txt": b"short"}


def test_a_tree_at_the_path_limit_comes_through_a_whole_cycle(installed):
    """The restore stages its copy beside the data folder under a name no longer than the data
    folder's, so every path that fits in the data folder fits in the staging folder too."""
    machine = installed
    deepest = max(DATA + "\\" + name.replace("/", "\\") for name in AT_THE_LIMIT)
    assert len(max(AT_THE_LIMIT, key=len)) + len(DATA) + 1 == LONGEST_PATH, deepest
    make_tree(machine.data_folder(SERIAL), AT_THE_LIMIT)
    whole_cycle(machine)
    assert snapshot(machine.data_folder(SERIAL)) == expected(AT_THE_LIMIT)
    assert not machine.backup_folder(SERIAL).exists()
    assert sorted(p.name for p in machine.path(INSTALL_FOLDER).iterdir()) == [SERIAL]


KEPT_NAME = re.compile(re.escape(SERIAL) + r"\.kept\.[0-9A-F]{16}")


def kept_aside(machine):
    """{name: snapshot} of every older backup kept aside beside the backup folder."""
    return {p.name: snapshot(p) for p in machine.backup_folder(SERIAL).parent.iterdir()
            if KEPT_NAME.fullmatch(p.name)}


def test_an_older_backup_holding_more_names_is_kept_aside(installed):
    """An older backup that holds a name the data folder lacks holds the only copy of that file:
    it is renamed aside under a random name, recorded, never deleted, and the new backup is made
    as usual; a later backup that the data folder covers is replaced as written, and what was
    kept aside stays."""
    machine = installed
    make_tree(machine.data_folder(SERIAL), TREE)
    make_backup(machine, OLDER_BACKUP)
    records = run(machine, "BackupData")
    [name] = kept_aside(machine)
    aside = rf"{BACKUP_ROOT}\{name}"
    assert ("WRN", BACKUP_OP, rf"Data folder lacks {DATA}\only-in-older-backup.txt") in records
    assert ("WRN", BACKUP_OP, f"Older backup kept aside as {aside}") in records
    assert recorded(machine, SERIAL, "Kept." + name.rsplit(".", 1)[1]) == aside
    assert enter("FileOp") in scope(records, BACKUP_OP), "the copy"
    outcome = [m for level, op, m in records if op == "wmain" and level != "TRC"][-1]
    assert f"the older backup, which holds files the data folder lacks, kept at {aside}" in outcome
    assert kept_aside(machine) == {name: expected(OLDER_BACKUP)}
    assert snapshot(machine.backup_folder(SERIAL)) == expected(TREE)

    records = run(machine, "BackupData")
    assert not [m for _, _, m in records if "kept aside" in m]
    assert kept_aside(machine) == {name: expected(OLDER_BACKUP)}
    assert snapshot(machine.backup_folder(SERIAL)) == expected(TREE)


def digests(tree):
    """{relative path: SHA-256 of a file, None for a folder}"""
    return {name: None if data is None else hashlib.sha256(data).hexdigest()
            for name, data in (tree or {}).items()}


def test_a_folder_the_service_made_early_survives_the_next_installation(installed):
    """The product's service makes a data folder with one file before RestoreData: it is set
    aside in the tool's own folder under C:\\ProgramData, never deleted, and the backup restored;
    the next installation's whole cycle, which removes the whole install folder, leaves it as it
    is, and the record still names it."""
    machine = installed
    product_file = {"made-by-the-service.txt": b"written before the restore"}
    make_tree(machine.data_folder(SERIAL), TREE)
    run(machine, "BackupData")
    # The installation deletes the data folder and the service, too early, makes one. Made before
    # the old one is gone: Wine's file IDs are inode numbers, which a delete frees at once.
    data = machine.data_folder(SERIAL)
    data.rename(data.with_name("deleting"))
    make_tree(data, product_file)
    shutil.rmtree(data.with_name("deleting"))
    records = run(machine, "RestoreData")
    place = machine.backup_folder(SERIAL).with_name(f"{SERIAL}.aside")
    [aside] = [p for p in place.iterdir() if KEPT_NAME.fullmatch(p.name)]
    shown = rf"{BACKUP_ROOT}\{place.name}\{aside.name}"
    assert ("WRN", RESTORE_OP, f"Data folder made since set aside as {shown}") in records
    assert digests(snapshot(machine.data_folder(SERIAL))) == digests(expected(TREE))
    assert not machine.backup_folder(SERIAL).exists()

    # The next installation replaces the whole install folder.
    whole_cycle(machine, between=lambda: shutil.rmtree(machine.path(INSTALL_FOLDER)) or
                machine.data_folder(SERIAL).mkdir(parents=True) or True)
    assert digests(snapshot(machine.data_folder(SERIAL))) == digests(expected(TREE))
    assert digests(snapshot(aside)) == digests(expected(product_file))
    assert not machine.backup_folder(SERIAL).exists()
    assert recorded(machine, SERIAL, "Kept." + aside.name[-16:]) == shown


@pytest.mark.parametrize("serial, staging", [("~AB", "-AB"), ("\U0001F600B", "~B"), ("Z", "~")],
                         ids=["starts with a tilde", "starts with a pair of units", "one letter"])
def test_the_staging_name_is_never_the_serial(installed, serial, staging):
    """The staging name replaces the serial number's first character: never the same name, never
    longer; a restore cut short leaves its copy there, and the next run clears it."""
    machine = installed
    keys = product(rf"D:\Data\{serial}\Zivido")
    make_backup(machine, TREE, serial)
    make_tree(machine.data_folder(serial).with_name(staging), {"partial.txt": b"cut short"})
    machine.record(serial, "Staging", rf"{INSTALL_FOLDER}\{staging}")
    records = run(machine, "RestoreData", registry=keys)
    assert ("WRN", RESTORE_OP, rf"Removing unfinished copy: {INSTALL_FOLDER}\{staging}") in records
    assert snapshot(machine.data_folder(serial)) == expected(TREE)
    assert sorted(p.name for p in machine.path(INSTALL_FOLDER).iterdir()) == [serial]
    assert not machine.backup_folder(serial).exists()
