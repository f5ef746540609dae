"""RestoreData with Move=1: the tool's own backup is renamed into the data folder's place instead
of copied back and deleted. Whole cycles on both builds, every file by SHA-256 and ActiveDate;
the folder in place must be the backup itself (the same inode), and where it cannot be, the copy
course runs and says why. A run cut short after the rename is finished by the next run of either
mode, with the saved access put back before anything reads it."""

import os
import pathlib
import shutil
import tempfile

import pytest

from machines import BACKUP_KEY, BACKUP_ROOT, INSTALL_FOLDER, PRODUCT_KEY, recorded
from scenario import FULL_TRACE, LOG, make_tree, parse_trace
from test_permissions import ADMINS, USERS_MODIFY, access, set_list
from test_which_copy_wins import CUSTOMER, DEFAULTS, digests, digests_of, kept_aside, remade

SERIAL = "X7Y8"
DATE = "2026-03-14 09:26:53"
RESTORE_OP = "RestoreDataAtInstallEnd"
MOVED = "data folder restored (moved into place)"
OPT_IN = FULL_TRACE + "[Result]\r\nExitCode=1\r\n"
MOVE_ON = OPT_IN + "[Restore]\r\nMove=1\r\n"


def product(date):
    return {PRODUCT_KEY: {"ZivIdoPath": rf"D:\Data\{SERIAL}\Zivido", "ActiveDate": date}}


def run(machine, mode, *switches, settings=MOVE_ON):
    """(exit code, records, events) of one run: BackupData finds the product's ActiveDate,
    RestoreData finds it emptied by the installation and the saved one."""
    machine.seed_registry(product(DATE) if mode == "BackupData"
                          else {**product(""), BACKUP_KEY: {"ActiveDate": DATE}})
    machine.settings(settings)
    result = machine.run(mode, *switches)
    log = machine.path(LOG)
    records = parse_trace(machine.read_log(LOG)) if log.exists() else []
    return result.returncode, records, machine.events(result)


def active_date(machine):
    return machine.probe(PRODUCT_KEY, "ActiveDate")[1].decode("utf-16-le").rstrip("\0")


def file_ops(records):
    return sum(1 for r in records if r[1:] == ("FileOp", "ENTER FileOp"))


def problems(records):
    return [r for r in records if r[0] in ("WRN", "ERR") and r[1] == RESTORE_OP]


@pytest.fixture
def saved(machine):
    """The customer's data folder, just saved by BackupData."""
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    make_tree(machine.data_folder(SERIAL), CUSTOMER)
    assert run(machine, "BackupData")[0] == 0
    return machine


def left_empty(machine, data):
    shutil.rmtree(data)
    data.mkdir()


def deleted(machine, data):
    shutil.rmtree(data)


# What the installation leaves at the data folder's place, and how the restore is asked to move:
# the settings file, or the switch over a settings file that says nothing of it.
@pytest.mark.parametrize("installation, asked, code, aside", [
    (deleted, "settings file", 0, {}),
    (deleted, "switch", 0, {}),
    (left_empty, "settings file", 0, {}),
    (remade(DEFAULTS), "settings file", 8, DEFAULTS),
], ids=["data folder deleted", "asked by the switch", "an empty one left", "one made since"])
def test_the_backup_moves_into_the_data_folders_place(saved, installation, asked, code, aside):
    machine, data = saved, saved.data_folder(SERIAL)
    backup = machine.backup_folder(SERIAL)
    inode = backup.stat().st_ino
    installation(machine, data)
    switches, settings = (("/move=1",), OPT_IN) if asked == "switch" else ((), MOVE_ON)

    restored, records, events = run(machine, "RestoreData", *switches, settings=settings)
    assert restored == code
    assert any(MOVED in m for _, _, m in records)
    assert [MOVED in strings[0] for _, _, strings in events] == [True]
    assert digests(data) == digests_of(machine, CUSTOMER)
    assert data.stat().st_ino == inode, "the backup itself, not a copy of it"
    assert file_ops(records) == 1, "no copy back and no delete of the backup: the lists' delete"
    assert active_date(machine) == DATE
    assert not backup.exists()
    assert [p.name for p in machine.path(BACKUP_ROOT).iterdir() if p.name.startswith(SERIAL)] \
        == ([f"{SERIAL}.aside"] if aside else [])
    assert list(kept_aside(machine).values()) == ([digests_of(machine, aside)] if aside else [])
    assert all(recorded(machine, SERIAL, role) is None for role in ("Backup", "Moved", "Lists"))
    # Nothing is left for a second run, which finds no backup.
    assert run(machine, "RestoreData")[0] == 0 and digests(data) == digests_of(machine, CUSTOMER)


@pytest.fixture
def other_volume(machine):
    """A folder on a file system other than the machine's, removed after the test."""
    volume = pathlib.Path("/dev/shm")
    if not os.access(volume, os.W_OK) or volume.stat().st_dev == machine.work.stat().st_dev:
        pytest.skip("no second file system here")
    folder = pathlib.Path(tempfile.mkdtemp(dir=volume))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def on_another_volume(machine, monkeypatch, request):
    """C:\\ProgramData on a file system of its own, as a junction to another volume puts it."""
    programs = machine.path(BACKUP_ROOT)
    shutil.rmtree(programs, ignore_errors=True)
    programs.parent.mkdir(parents=True, exist_ok=True)
    programs.symlink_to(request.getfixturevalue("other_volume"), target_is_directory=True)


def refused_for_good(machine, monkeypatch, request):
    """Security software holding a file of the backup through every retry of the move (19 tries
    in about two minutes); the staging rename of the copy course goes through."""
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "19")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")


def earlier_backup(machine, monkeypatch, request):
    """An earlier version's backup, which kept no record: read through a copy, never moved."""
    make_tree(machine.backup_folder(SERIAL), CUSTOMER)


# The copy course, with WRN saying why, wherever a rename cannot bring the backup into place.
@pytest.mark.parametrize("setup, warning, when", [
    (on_another_volume, "Backup on another volume than the data folder, copied back: "
                        rf"{BACKUP_ROOT}\{SERIAL}", "before"),
    (refused_for_good, rf"Cannot move the backup into place, copying it: {BACKUP_ROOT}\{SERIAL}",
     "before"),
    (earlier_backup, rf"An earlier version's backup is copied back: {BACKUP_ROOT}\{SERIAL}",
     "instead"),
], ids=["another volume", "rename refused for good", "an earlier version's backup"])
def test_where_the_backup_cannot_move_it_is_copied_back(machine, monkeypatch, request, setup,
                                                        warning, when):
    if machine.build != "native" and setup is not earlier_backup:
        pytest.skip("the stand-in puts a folder on another file system, or refuses renames")
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    data = machine.data_folder(SERIAL)
    setup(machine, monkeypatch, request)
    if when == "before":
        make_tree(data, CUSTOMER)
        assert run(machine, "BackupData")[0] == 0
    backup = machine.backup_folder(SERIAL)
    inode = backup.stat().st_ino
    shutil.rmtree(data, ignore_errors=True)

    code, records, _ = run(machine, "RestoreData")
    assert ("WRN", RESTORE_OP, warning) in records
    assert not any(MOVED in m for _, _, m in records)
    assert code == 0
    assert digests(data) == digests_of(machine, CUSTOMER) and data.stat().st_ino != inode
    assert active_date(machine) == DATE
    # The tool's own backup goes once copied back; an earlier version's stays as it was.
    assert digests(backup) == (digests_of(machine, CUSTOMER) if setup is earlier_backup else None)


def users_may_modify_but_not_the_licence(data):
    make_tree(data, CUSTOMER)
    set_list(data, "D:AI" + USERS_MODIFY + ADMINS)
    set_list(data / "sub", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")


def restore_killed_after(machine, prepare, verb, pick):
    """Runs RestoreData to its end over the machine `prepare` makes, with the journal on; makes
    it again and kills RestoreData right after the call on the data folder that `pick` (min: the
    first, max: the last) finds among those of `verb`. Returns the access and files of the data
    folder the whole run left."""
    data = machine.data_folder(SERIAL)
    prepare()
    journal = machine.work / "journal"
    machine.settings_env = {"CARRYOVER_JOURNAL": str(journal)}
    run(machine, "RestoreData")
    whole = access(data), digests(data)
    calls = [line.split(b"\t") for line in journal.read_bytes().splitlines()]
    kill = pick(k for k, call in enumerate(calls, 1)
                if call[0] == verb and call[2 if verb == b"xattr" else -2].endswith(
                    os.fsencode(data)))
    prepare()
    machine.settings_env = {"CARRYOVER_CRASH_AFTER": str(kill)}
    assert run(machine, "RestoreData")[0] == -9
    machine.settings_env = {}
    return whole


# The kill falls right after the rename, before any access is put back: the data folder carries
# the backup's identity and the tool's protected access, its own access still only saved. The
# next run finishes the move whichever mode it is: a BackupData that saved the closed access in
# place of the saved one would lose it for good at the following restore, and one that took the
# moved backup for a folder made since would set the customer's data aside. A first run with the
# journal on, over the same machine made the same way, finds the rename.
@pytest.mark.parametrize("next_run", ["RestoreData", "BackupData"])
def test_a_move_cut_short_after_the_rename_is_finished_by_the_next_run(machine, next_run):
    if machine.build != "native":
        pytest.skip("the stand-in counts the disk calls")
    data = machine.data_folder(SERIAL)

    def saved_and_deleted():
        machine.reset()
        users_may_modify_but_not_the_licence(data)
        assert run(machine, "BackupData")[0] == 0
        shutil.rmtree(data)

    uncut, files = restore_killed_after(machine, saved_and_deleted, b"rename", min)
    assert digests(data) == files and access(data) != uncut
    assert not machine.backup_folder(SERIAL).exists()

    code, records, _ = run(machine, next_run)
    assert code == 0
    if next_run == "BackupData":  # the new backup saved the access put back, and the data
        shutil.rmtree(data)
        assert run(machine, "RestoreData")[0] == 0
    assert access(data) == uncut and digests(data) == files
    assert ("WRN", {"RestoreData": RESTORE_OP, "BackupData": "BackupDataAtInstallBegin"}[next_run],
            f"Finishing the move of the backup into place: {INSTALL_FOLDER}\\{SERIAL}") in records
    assert not [r for r in records if r[0] == "ERR"]
    assert recorded(machine, SERIAL, "Moved") is None


# Something with an administrator's rights put a link into the tool's own backup. The move never
# reads the backup's tree by path; a copy does, and refuses such a backup whichever course led to
# it, keeping it for an administrator.
@pytest.mark.parametrize("settings, refusals", [(OPT_IN, 0), (MOVE_ON, 19)],
                         ids=["copy course", "a move refused for good"])
def test_a_copy_back_refuses_a_backup_that_holds_a_link(saved, monkeypatch, settings, refusals):
    machine, data = saved, saved.data_folder(SERIAL)
    if machine.build != "native":
        pytest.skip("Wine shows a host's symbolic link as what it leads to, never as a link")
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", str(refusals))
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    backup = machine.backup_folder(SERIAL)
    outside = machine.path(r"C:\Windows\System32\config")
    make_tree(outside, {"hive": b"secret hive"})
    (backup / "sub" / "hive").symlink_to(outside / "hive")
    shutil.rmtree(data)

    code, records, _ = run(machine, "RestoreData", settings=settings)
    assert ("ERR", RESTORE_OP, rf"Refusing unsafe backup: {BACKUP_ROOT}\{SERIAL}\sub\hive") \
        in records
    assert code & 16, "not restored, and the installer is told"
    assert not data.exists() and (backup / "sub" / "hive").is_symlink()


# Killed right after the data folder's own access, the last put back: users may act in the moved
# folder before the next run makes its links again, and one swaps the folder above a link's place
# for a link to a folder outside. The next run makes nothing through it.
def test_a_move_finished_after_a_cut_makes_no_link_through_a_swapped_folder(machine):
    if machine.build != "native":
        pytest.skip("the stand-in counts the disk calls; Wine shows a host's link as its target")
    data = machine.data_folder(SERIAL)
    victim = machine.path(r"C:\Windows\System32\config")

    def saved_and_deleted():
        machine.reset()
        users_may_modify_but_not_the_licence(data)
        (data / "sub" / "deeper").mkdir()
        (data / "sub" / "deeper" / "up-link").symlink_to("../notes.txt")
        assert run(machine, "BackupData")[0] == 0
        shutil.rmtree(data)

    restore_killed_after(machine, saved_and_deleted, b"xattr", max)
    make_tree(victim, {"deeper/hive": b"secret hive"})
    before = digests(victim)
    (data / "sub").rename(data / "sub.away")
    (data / "sub").symlink_to(victim, target_is_directory=True)

    code, records, _ = run(machine, "RestoreData")
    assert digests(victim) == before and not (victim / "deeper" / "up-link").is_symlink()
    assert ("ERR", RESTORE_OP, "Link not made again, a folder above it is not the restored one: "
            rf"{INSTALL_FOLDER}\{SERIAL}\sub\deeper\up-link") in records
    assert code == 1
