"""Which copy of the customer's files wins at RestoreData, on both builds: the data folder the
installation kept, or the backup over a folder made since by the installation, the product or its
service. Every sequence is built step by step; every file is compared by SHA-256, and no copy of
the customer's files may be gone at the end."""

import contextlib
import hashlib
import os
import re
import resource
import shutil

import pytest

from machines import BACKUP_ROOT, INSTALL_FOLDER, NOBODY, parse_trace, recorded
from scenario import FULL_TRACE, LOG, make_tree, product
from test_result import wait_for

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
    def step(machine, folder):
        replace_folder(folder, lambda new: make_tree(new, files))
    return step


def more_names(machine, folder):
    remade(DEFAULTS)(machine, folder)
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
    make(machine, folder)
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
    remade(DEFAULTS)(machine, folder)
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "1000")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    code, records = run(machine, "RestoreData")
    assert code == 1 | 16  # the product would start on its defaults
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


def cut_short(machine, folder):
    """An installation killed halfway through deleting the data folder."""
    (folder / "daxo.db").unlink()
    shutil.rmtree(folder / "sub")


def lost_and_changed(machine, folder):
    (folder / "daxo.db").unlink()
    (folder / "settings.xml").write_bytes(b"<changed by the product/>")


def deleted_one_wrote_one(machine, folder):
    """An installation stopped after its backup; the product runs on."""
    (folder / "daxo.db").unlink()
    (folder / "new.txt").write_bytes(b"written since")


def half_backup(machine, folder):
    """A restore cut short while it deleted the backup; the product then deletes a file."""
    backup = machine.backup_folder(SERIAL)
    (backup / "daxo.db").unlink()
    shutil.rmtree(backup / "sub")
    (folder / "settings.xml").unlink()


def without(files, *names):
    return {k: v for k, v in files.items() if k not in names}


CHANGED = {**CUSTOMER, "settings.xml": b"<changed by the product/>"}


@pytest.mark.parametrize("between, code, backup, aside", [
    (lambda m, f: (f / "settings.xml").write_bytes(b"<changed by the product/>"), 0, CHANGED,
     None),
    (cut_short, 0, CUSTOMER, None),
    (lost_and_changed, 8, without(CHANGED, "daxo.db"), CUSTOMER),
    (deleted_one_wrote_one, 8, {**without(CUSTOMER, "daxo.db"), "new.txt": b"written since"},
     CUSTOMER),
    (half_backup, 8, without(CUSTOMER, "settings.xml"), without(CUSTOMER, "daxo.db",
                                                                  "sub/notes.txt")),
], ids=["product's later state", "remnant of a deletion cut short", "lost and changed",
        "product deleted one and wrote one",
        "half backup, product deleted one"])
def test_backup_over_an_older_backup(saved, between, code, backup, aside):
    """The installation runs BackupData again over the backup the first run made."""
    machine = saved
    between(machine, machine.data_folder(SERIAL))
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


@pytest.mark.parametrize("mode", ["BackupData", "RestoreData"])
def test_exit_code_2_carries_without_the_set_aside_bit(saved, mode):
    """For installers that fail on any code but 0: the copy is set aside all the same."""
    machine = saved
    remade(DEFAULTS)(machine, machine.data_folder(SERIAL))
    code, records = run(machine, mode, "/exitcode=2")
    assert code == 0
    assert list(kept_aside(machine).values()) == [digests_of(machine, DEFAULTS)]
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


# ---- An incomplete backup, a record that names nothing or the wrong thing, a squatter ---------

BACKUP = rf"{BACKUP_ROOT}\{SERIAL}"


def backup_with_a_file_held(machine):
    """BackupData whose copy fails on daxo.db: held open without sharing under Wine, too big for
    the run's file size limit natively. Returns (code, records)."""
    machine.seed_registry(product())
    machine.settings(FULL_TRACE)
    held = str(machine.data_folder(SERIAL) / "daxo.db")
    if machine.build == "native":
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        result = machine.run("BackupData", "/exitcode=1", preexec_fn=limit)
    else:
        holder, out = machine.start(str(machine.bin / "fileprobe.exe"), "lock",
                                    rf"{DATA}\daxo.db", "60000")
        try:
            wait_for(out, b"locked")
            result = machine.run("BackupData", "/exitcode=1")
        finally:
            holder.kill()
            holder.wait()
    assert held
    return result.returncode, parse_trace(machine.read_log(LOG))


def outcome(records):
    return [r for r in records if r[1] == "wmain"][-1]


@pytest.mark.parametrize("installation_goes_on", [False, True],
                         ids=["rolled back", "installation goes on"])
def test_an_incomplete_backup_is_never_taken_for_a_whole_one(machine, installation_goes_on):
    """The copy that failed stays, marked incomplete. With the data folder in place (an
    installer's rollback) RestoreData removes it quietly; with none, it is the best there is:
    restored, kept, and reported."""
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    folder, backup = machine.data_folder(SERIAL), machine.backup_folder(SERIAL)
    make_tree(folder, CUSTOMER)
    code, _ = backup_with_a_file_held(machine)
    assert code == 1
    assert recorded(machine, SERIAL, "Incomplete") == BACKUP
    partial = digests(backup)
    assert partial is not None and partial != digests(folder)

    if not installation_goes_on:
        before = digests(folder)
        code, records = run(machine, "RestoreData")
        assert code == 0 and outcome(records)[0] == "INF"
        assert not [r for r in records if r[1] == RESTORE_OP and r[0] in ("WRN", "ERR")]
        assert digests(folder) == before
        assert not backup.exists() and recorded(machine, SERIAL, "Incomplete") is None
        return
    shutil.rmtree(folder)
    code, records = run(machine, "RestoreData")
    assert code == 1 and outcome(records)[0] == "ERR"
    assert ("ERR", RESTORE_OP, f"Restored from an incomplete backup, which is kept: {BACKUP}") \
        in records
    assert digests(folder) == partial and digests(backup) == partial


def test_a_recorded_backup_an_administrator_deleted_is_forgotten(saved):
    machine = saved
    shutil.rmtree(machine.backup_folder(SERIAL))
    code, records = run(machine, "RestoreData")
    assert code == 0
    assert ("WRN", RESTORE_OP, f"Recorded folder is gone, forgotten: {BACKUP} (Backup)") in records
    assert recorded(machine, SERIAL, "Backup") is None
    _, records = run(machine, "RestoreData")
    assert not [r for r in records if r[1] == RESTORE_OP and r[0] == "WRN"]


def test_a_recorded_backup_of_another_identity_is_reported_never_deleted(saved):
    """A file-level restore put a copy where the backup was; the installation removed the data
    folder. Nothing may be deleted, and somebody must be told."""
    machine = saved
    backup = machine.backup_folder(SERIAL)
    replace_folder(backup, lambda new: shutil.copytree(backup.with_name(backup.name + ".deleting"),
                                                       new))
    before = digests(backup)
    shutil.rmtree(machine.data_folder(SERIAL))
    code, records = run(machine, "RestoreData")
    assert code == 1 | 16 and outcome(records)[0] == "ERR"
    assert ("ERR", RESTORE_OP, f"Recorded backup {BACKUP} does not carry its identity; "
                               f"no data folder at {DATA}") in records
    assert digests(backup) == before
    assert not machine.data_folder(SERIAL).exists()


def a_file(path):
    path.write_bytes(b"a user's file")


def a_folder_of_another_account(path):
    make_tree(path, CUSTOMER)
    for folder, dirs, files in os.walk(path):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.chown(name, NOBODY, NOBODY)


def a_link(path):
    elsewhere = path.with_name("elsewhere")
    make_tree(elsewhere, CUSTOMER)
    path.symlink_to(elsewhere, target_is_directory=True)


@pytest.mark.parametrize("plant", [a_file, a_folder_of_another_account, a_link],
                         ids=["a user's file", "a user's folder", "a link"])
def test_a_first_installation_leaves_what_a_user_put_at_the_backup_path(machine, plant):
    if plant is not a_file and machine.build != "native":
        pytest.skip("owners and links are made with the host's own calls: native build only")
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    backup = machine.backup_folder(SERIAL)
    backup.parent.mkdir(parents=True, exist_ok=True)
    plant(backup)
    before = sorted((p, os.lstat(p).st_mtime_ns) for p in backup.parent.rglob("*"))
    code, records = run(machine, "RestoreData")
    assert code == 0
    assert ("WRN", RESTORE_OP, f"Not a backup, never read: {BACKUP}") in records
    assert not machine.data_folder(SERIAL).exists()
    assert sorted((p, os.lstat(p).st_mtime_ns) for p in backup.parent.rglob("*")) == before


def test_an_emptied_data_folder_that_cannot_move_takes_the_backup(saved, monkeypatch):
    """The installation emptied the data folder but something holds it, so it cannot be renamed
    (Windows; Wine renames it anyway): the backup's entries are copied into it."""
    machine = saved
    if machine.build != "native":
        pytest.skip("the stand-in refuses renames on request; Wine renames a folder held open")
    folder = machine.data_folder(SERIAL)
    for entry in list(folder.iterdir()):
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "1000")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    code, records = run(machine, "RestoreData")
    assert code == 0
    assert ("WRN", RESTORE_OP, f"Restoring into the empty data folder in place: {DATA}") in records
    assert digests(folder) == digests_of(machine, CUSTOMER)
    assert not machine.backup_folder(SERIAL).exists()


@pytest.mark.parametrize("mode", ["BackupData", "RestoreData"])
def test_a_rename_aside_waits_for_a_held_file(saved, monkeypatch, mode):
    """Security software holds a fresh file for a moment: the rename is tried again."""
    machine = saved
    if machine.build != "native":
        pytest.skip("the stand-in refuses renames on request")
    remade(DEFAULTS)(machine, machine.data_folder(SERIAL))
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "3")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    code, records = run(machine, mode)
    assert code == 8
    assert any(level == "WRN" and text.startswith("Rename refused") for level, _, text in records)
    assert len(kept_aside(machine)) == 1


def staging_cannot_take_the_name(machine, monkeypatch):
    """No data folder, and the copy's rename into place is refused for good."""
    if machine.build != "native":
        pytest.skip("the stand-in refuses renames on request")
    shutil.rmtree(machine.data_folder(SERIAL))
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "1000")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    return contextlib.nullcontext()


@contextlib.contextmanager
def emptied_and_held(machine, monkeypatch):
    """The installation emptied the data folder, and another process holds the folder itself
    without delete sharing: Wine refuses its rename, as Windows does (the stand-in models holds
    within the tool's own process only)."""
    if machine.build == "native":
        pytest.skip("the stand-in models no hold of another process")
    folder = machine.data_folder(SERIAL)
    for entry in list(folder.iterdir()):
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    with machine.held(DATA, 400000):
        yield


@pytest.mark.parametrize("setup, step", [
    (staging_cannot_take_the_name, "the copy cannot take the data folder's name"),
    (emptied_and_held, "the empty data folder cannot be closed to users"),
], ids=["copy not renamed into place", "emptied data folder held by another process"])
def test_a_failed_copy_back_names_its_step_entry_and_error(saved, monkeypatch, setup, step):
    machine = saved
    with setup(machine, monkeypatch):
        machine.seed_registry(product())
        machine.settings(FULL_TRACE)
        # Under Wine the held folder's rename is waited out for its two minutes first.
        result = machine.run("RestoreData", "/exitcode=1", timeout=300)
    records = parse_trace(machine.read_log(LOG))
    assert result.returncode == 17
    [outcome] = [text for level, op, text in records if op == "wmain" and level == "ERR"]
    cause = re.search(r"the copy back failed: ([^:]+): (.+?) \(error (0x[0-9a-f]+)", outcome)
    assert cause and cause.group(1) == step and cause.group(3) != "0x0", outcome
    assert digests(machine.backup_folder(SERIAL)) == digests_of(machine, CUSTOMER)
