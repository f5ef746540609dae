"""Which copy of the customer's files wins at RestoreData, on both builds: the data folder the
installation kept, or the backup over a folder made since by the installation, the product or its
service. Every sequence is built step by step; every file is compared by SHA-256, and no copy of
the customer's files may be gone at the end."""

import hashlib
import os
import re
import shutil

import pytest

from machines import BACKUP_ROOT, INSTALL_FOLDER, parse_trace
from scenario import FULL_TRACE, LOG, make_tree, product

SERIAL = "X7Y8"
DATA = rf"{INSTALL_FOLDER}\{SERIAL}"
ASIDE = rf"{BACKUP_ROOT}\{SERIAL}.aside"
RESTORE_OP = "RestoreDataAtInstallEnd"
KEPT_NAME = re.compile(re.escape(SERIAL) + r"\.kept\.[0-9A-F]{16}")

CUSTOMER = {"settings.xml": b"<customer's own settings/>", "daxo.db": b"customer rows" * 500,
            "sub/notes.txt": b"the customer's notes"}
DEFAULTS = {"settings.xml": b"<defaults/>", "daxo.db": b"empty db"}


def digests(root):
    """{relative path: SHA-256 of a file, None for a folder}; None when root is no folder."""
    if not root.is_dir():
        return None
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            tree[relative] = (None if name in dirs
                              else hashlib.sha256(open(path, "rb").read()).hexdigest())
    return tree


def run(machine, mode, opt_in="/exitcode=1"):
    """Runs the tool once with the result code opted in; returns (code, records)."""
    machine.seed_registry(product())
    machine.settings(FULL_TRACE)
    result = machine.run(mode, opt_in)
    return result.returncode, parse_trace(machine.read_log(LOG))


def kept_aside(where):
    """{name: digests} of every copy kept aside in `where`: a path, or for a machine the tool's
    folder for data folders set aside."""
    parent = aside_place(where) if hasattr(where, "data_folder") else where
    if not parent.is_dir():
        return {}
    return {p.name: digests(p) for p in parent.iterdir() if KEPT_NAME.fullmatch(p.name)}


def aside_place(machine):
    return machine.backup_folder(SERIAL).with_name(f"{SERIAL}.aside")


@pytest.fixture
def saved(machine):
    """A machine whose data folder holds the customer's files, just saved by BackupData."""
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    make_tree(machine.data_folder(SERIAL), CUSTOMER)
    code, _ = run(machine, "BackupData")
    assert code == 0
    return machine


def replace_folder(folder, make):
    """Deletes the folder and makes a new one in its place. The new one is made before the old one
    is gone: Wine's file IDs are the host's inode numbers, which a delete frees for the next
    folder at once; an NTFS file ID is never given to a new folder that soon."""
    gone = folder.with_name(folder.name + ".deleting")
    folder.rename(gone)
    make(folder)
    shutil.rmtree(gone)


def remade(files):
    """The installation deletes the data folder; something makes one again with `files`."""
    def step(folder):
        replace_folder(folder, lambda new: make_tree(new, files))
    return step


def more_names(folder):
    remade(DEFAULTS)(folder)
    (folder / "service.log").write_bytes(b"started")


def restored_copy(machine, folder):
    """A restore cut short after its copy came into place: a new folder, the backup's times."""
    replace_folder(folder, lambda new: shutil.copytree(machine.backup_folder(SERIAL), new))


@pytest.mark.parametrize("make, aside", [
    (remade(DEFAULTS), DEFAULTS),
    (remade({"settings.xml": b"<defaults/>"}), {"settings.xml": b"<defaults/>"}),
    (more_names, {**DEFAULTS, "service.log": b"started"}),
    (remade({}), None),  # empty: holds nothing to set aside, it simply gives way
], ids=["same names", "fewer names", "more names", "empty"])
def test_a_folder_made_since_gives_way_to_the_backup(saved, make, aside):
    machine = saved
    folder = machine.data_folder(SERIAL)
    make(folder)
    code, records = run(machine, "RestoreData")
    assert digests(folder) == digests_of(machine, CUSTOMER)
    assert not machine.backup_folder(SERIAL).exists()
    if aside is None:
        assert code == 0 and kept_aside(machine) == {}
        return
    [(name, kept)] = kept_aside(machine).items()
    assert kept == digests_of(machine, aside)
    assert ("WRN", RESTORE_OP, rf"Data folder made since set aside as {ASIDE}\{name}") in records
    assert code == 8


def test_a_folder_made_since_that_cannot_be_set_aside_keeps_both(saved, monkeypatch):
    """Windows refuses to rename a folder with a file open below it: a service still running."""
    machine = saved
    if machine.build != "native":
        pytest.skip("the stand-in refuses renames on request; Wine renames a folder held open")
    folder = machine.data_folder(SERIAL)
    remade(DEFAULTS)(folder)
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "1000")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    code, records = run(machine, "RestoreData")
    assert code == 1
    assert digests(folder) == digests_of(machine, DEFAULTS)
    assert digests(machine.backup_folder(SERIAL)) == digests_of(machine, CUSTOMER)
    assert kept_aside(machine) == {}
    assert ("ERR", RESTORE_OP, f"Cannot set aside the data folder made since: {DATA}") in records


def digests_of(machine, files):
    scratch = machine.path(r"C:\scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    make_tree(scratch, files)
    return digests(scratch)


def rewrite_same_size(folder):
    path = folder / "settings.xml"
    stat = path.stat()
    path.write_bytes(b"X" * stat.st_size)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))


def later_time_only(folder):
    path = folder / "daxo.db"
    stat = path.stat()
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))


@pytest.mark.parametrize("change, file, how", [
    (lambda f: (f / "settings.xml").write_bytes(b"<other size/>"), "settings.xml",
     f"size 13 bytes, the backup's {len(CUSTOMER['settings.xml'])}"),
    (rewrite_same_size, "settings.xml", "written later than the backup's copy"),
    (later_time_only, "daxo.db", "written later than the backup's copy"),
    (lambda f: (f / "sub" / "notes.txt").unlink(), r"sub\notes.txt", "missing"),
], ids=["other size", "same size, later", "later time only", "a file gone"])
def test_a_kept_folder_that_changed_keeps_the_backup(saved, change, file, how):
    machine = saved
    folder = machine.data_folder(SERIAL)
    change(folder)
    before = digests(folder)
    code, records = run(machine, "RestoreData")
    assert ("ERR", RESTORE_OP, rf"Data folder differs from the backup: {DATA}\{file}, {how}") \
        in records
    assert code == 1
    assert digests(folder) == before
    assert digests(machine.backup_folder(SERIAL)) == digests_of(machine, CUSTOMER)


@pytest.mark.parametrize("change", [
    lambda machine, folder: None,
    lambda machine, folder: (folder / "added-by-the-product.txt").write_bytes(b"new"),
    restored_copy,
], ids=["identical", "more files", "restore cut short after its copy"])
def test_nothing_piles_up_when_the_data_folder_holds_the_backup(saved, change):
    machine = saved
    folder = machine.data_folder(SERIAL)
    change(machine, folder)
    before = digests(folder)
    code, records = run(machine, "RestoreData")
    assert code == 0
    assert digests(folder) == before
    assert not machine.backup_folder(SERIAL).exists()
    assert kept_aside(machine) == {}
    assert not [r for r in records if r[1] == RESTORE_OP and r[0] in ("WRN", "ERR")]


def cut_short(folder):
    """An installation killed halfway through deleting the data folder."""
    (folder / "daxo.db").unlink()
    shutil.rmtree(folder / "sub")


def lost_and_changed(folder):
    (folder / "daxo.db").unlink()
    (folder / "settings.xml").write_bytes(b"<changed by the product/>")


CHANGED = {**CUSTOMER, "settings.xml": b"<changed by the product/>"}


@pytest.mark.parametrize("between, code, backup, aside", [
    (lambda f: (f / "settings.xml").write_bytes(b"<changed by the product/>"), 0, CHANGED, None),
    (cut_short, 0, CUSTOMER, None),
    (lost_and_changed, 8, {k: v for k, v in CHANGED.items() if k != "daxo.db"}, CUSTOMER),
    (remade(DEFAULTS), 8, DEFAULTS, CUSTOMER),
], ids=["product's later state", "remnant of a deletion cut short", "lost and changed",
        "power cut, defaults made, run again"])
def test_backup_over_an_older_backup(saved, between, code, backup, aside):
    """The installation runs BackupData again over the backup the first run made."""
    machine = saved
    between(machine.data_folder(SERIAL))
    got, records = run(machine, "BackupData")
    assert got == code
    assert digests(machine.backup_folder(SERIAL)) == digests_of(machine, backup)
    kept = kept_aside(machine.backup_folder(SERIAL).parent)
    assert list(kept.values()) == ([] if aside is None else [digests_of(machine, aside)])

    shutil.rmtree(machine.data_folder(SERIAL))  # the installation, run to its end
    got, _ = run(machine, "RestoreData")
    assert got == 0
    assert digests(machine.data_folder(SERIAL)) == digests_of(machine, backup)
    assert kept_aside(machine.backup_folder(SERIAL).parent) == kept


@pytest.mark.parametrize("mode, beside, aside", [
    ("BackupData", lambda m: m.backup_folder(SERIAL).parent, CUSTOMER),
    ("RestoreData", aside_place, DEFAULTS),
])
def test_exit_code_2_carries_without_the_set_aside_bit(saved, mode, beside, aside):
    """For installers that fail on any code but 0: the copy is set aside all the same."""
    machine = saved
    remade(DEFAULTS)(machine.data_folder(SERIAL))
    code, records = run(machine, mode, "/exitcode=2")
    assert code == 0
    assert list(kept_aside(beside(machine)).values()) == [digests_of(machine, aside)]
    assert any(level == "WRN" and "aside" in text for level, _, text in records)


def test_a_restore_killed_while_it_removes_the_backup_finishes_the_removal(saved, monkeypatch,
                                                                           tmp_path):
    """The copy in place is the restore's own, a new folder: the next run must know it as such
    and not set it aside for what is left of the backup."""
    machine = saved
    if machine.build != "native":
        pytest.skip("the stand-in kills a run after a given call")
    folder, backup = machine.data_folder(SERIAL), machine.backup_folder(SERIAL)
    # One whole cycle, journalled, finds the call that starts the backup's removal ...
    journal = tmp_path / "journal"
    shutil.rmtree(folder)
    monkeypatch.setenv("CARRYOVER_JOURNAL", str(journal))
    assert run(machine, "RestoreData")[0] == 0
    monkeypatch.delenv("CARRYOVER_JOURNAL")
    calls = journal.read_bytes().splitlines()
    first_delete = next(k for k, call in enumerate(calls, 1)
                        if call.startswith(b"unlink") and str(backup).encode() + b"/" in call)
    # ... and the same cycle again is killed right after it.
    assert run(machine, "BackupData")[0] == 0
    shutil.rmtree(folder)
    monkeypatch.setenv("CARRYOVER_CRASH_AFTER", str(first_delete))
    assert run(machine, "RestoreData")[0] == -9
    monkeypatch.delenv("CARRYOVER_CRASH_AFTER")
    assert digests(folder) == digests_of(machine, CUSTOMER)
    assert backup.is_dir() and digests(backup) != digests_of(machine, CUSTOMER)

    code, _ = run(machine, "RestoreData")
    assert code == 0
    assert digests(folder) == digests_of(machine, CUSTOMER)
    assert not backup.exists() and kept_aside(machine) == {}
