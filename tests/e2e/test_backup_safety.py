"""The backup folder lies where any standard user may create folders and add files, while the tool
runs with an installer's rights. Planting, redirection and reading through it must all fail."""

import os
import stat
import shutil
import subprocess
import sys
import tempfile

import pytest

from machines import INSTALL_FOLDER, NOBODY, recorded
from scenario import make_tree, run
from test_which_copy_wins import run as run_with_code

SERIAL = "X7Y8"
OP = "RestoreDataAtInstallEnd"


def tree(root):
    """Every entry below root: relative path -> contents (files), link target, or None (folders)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = None
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def folder_errors(records):
    """ERR records of the data folder operations (the scenarios seed no backup key, so the
    ActiveDate operations fail on purpose)."""
    return [r for r in records if r[0] == "ERR" and "ActiveDate" not in r[1]]


def make_victim(machine):
    victim = machine.path(r"C:\Windows\System32\config")
    victim.mkdir(parents=True)
    (victim / "SAM").write_bytes(b"secret hive")
    return victim


def make_data(machine):
    data = machine.data_folder(SERIAL)
    (data / "sub").mkdir(parents=True)
    (data / "sub" / "settings.txt").write_text("brightness=42")
    return data


def test_a_link_at_the_backup_path_is_left_as_it_is_and_never_followed(native):
    victim = make_victim(native)
    before = tree(victim)
    data = make_data(native)
    backup = native.backup_folder(SERIAL)
    backup.parent.mkdir(parents=True, exist_ok=True)
    backup.symlink_to(victim, target_is_directory=True)

    records = run(native, "BackupData")

    assert tree(victim) == before
    assert backup.is_symlink() and os.readlink(backup) == str(victim)
    made = native.path(recorded(native, SERIAL, "Backup"))
    assert made.parent == backup.parent and tree(made) == tree(data)
    assert not folder_errors(records)


def test_a_fresh_backup_is_closed_to_other_accounts(native):
    make_data(native)
    run(native, "BackupData")
    mode = native.backup_folder(SERIAL).stat().st_mode
    assert stat.S_IMODE(mode) == 0o700


EARLIER = "C:\\ProgramData\\" + SERIAL


@pytest.fixture
def earlier(machine):
    """An earlier version's backup, which kept no record, beside a victim outside it. The Wine
    prefix is shared by the tests and its reset keeps C:\\Windows: the victim goes after."""
    victim = make_victim(machine)
    backup = machine.backup_folder(SERIAL)
    make_tree(backup, {"settings.xml": b"<customer's own/>", "sub/notes.txt": b"the notes",
                       "sub/deeper/log.txt": b"older entries"})
    machine.path(INSTALL_FOLDER).mkdir(parents=True)
    yield backup, victim
    shutil.rmtree(victim)


def restored_as_earlier(machine, backup, before, records, code):
    """The earlier backup stands as it was, the copy read in its place is gone with its record."""
    assert tree(backup.parent) == before, "the earlier backup unchanged, the copy gone"
    assert recorded(machine, SERIAL, "Earlier") is None
    assert ("WRN", OP, f"Older backup left in place: {EARLIER}") in records
    assert code == 0, "a WRN: the outcome says the older backup is left"


def test_an_earlier_backup_is_restored_through_a_copy(machine, earlier):
    backup, _ = earlier
    before = tree(backup.parent)

    code, records = run_with_code(machine, "RestoreData")

    assert tree(machine.data_folder(SERIAL)) == tree(backup)
    restored_as_earlier(machine, backup, before, records, code)
    assert not folder_errors(records)


def plant(kind, place, victim):
    if kind == "user's file":
        place.write_text("payload")
        os.chown(place, NOBODY, NOBODY)
    elif kind == "user's folder":
        make_tree(place, {"inside.txt": b"the user's"})
        os.chown(place, NOBODY, NOBODY)
    elif kind == "link to a secret file":
        place.symlink_to(victim / "SAM")
    else:
        place.symlink_to(victim, target_is_directory=True)


@pytest.mark.parametrize("kind", ["user's file", "user's folder", "link to a secret file",
                                  "link to a folder"])
def test_what_a_user_put_in_an_earlier_backup_is_left_out(native, earlier, kind):
    """The earlier versions never copied links, and any user may add entries to a folder under
    ProgramData: such an entry is left out of the restore, everything else restored, and the
    earlier backup, the user's entry included, stays as it was. Native only: Wine reports every
    entry's owner as the running user."""
    backup, victim = earlier
    plant(kind, backup / "sub" / "planted", victim)
    before, before_victim = tree(backup.parent), tree(victim)
    planted = os.path.join("sub", "planted")
    wanted = {k: v for k, v in tree(backup).items() if not k.startswith(planted)}

    code, records = run_with_code(native, "RestoreData")

    assert ("WRN", OP, f"Left out of the earlier backup: {EARLIER}\\sub\\planted") in records
    assert tree(native.data_folder(SERIAL)) == wanted
    assert tree(victim) == before_victim
    restored_as_earlier(native, backup, before, records, code)


def test_a_link_made_in_an_earlier_backup_during_its_copy_is_never_followed(native, earlier,
                                                                            monkeypatch):
    backup, victim = earlier
    before, before_victim, wanted = tree(backup.parent), tree(victim), tree(backup)
    monkeypatch.setenv("CARRYOVER_AFTER_WALK", f"link:sub/planted={victim}")

    code, records = run_with_code(native, "RestoreData")

    assert ("ERR", OP, f"Link made during the copy: {EARLIER}\\sub\\planted") in records
    assert code == 1 + 16 and not native.data_folder(SERIAL).exists(), "not restored"
    assert tree(victim) == before_victim
    before[os.path.join(SERIAL, "sub", "planted")] = ("link", str(victim))
    assert tree(backup.parent) == before, "the earlier backup as the user left it, the copy gone"
    assert recorded(native, SERIAL, "Earlier") is None

    monkeypatch.delenv("CARRYOVER_AFTER_WALK")
    run_with_code(native, "RestoreData")
    assert tree(native.data_folder(SERIAL)) == wanted, "the next restore leaves the link out"


def test_a_backup_of_our_own_is_restored(machine):
    data = make_data(machine)
    expected = tree(data)
    run(machine, "BackupData")
    data.parent.rename(data.parent.parent / "old")
    records = run(machine, "RestoreData")
    assert tree(data) == expected
    assert not machine.backup_folder(SERIAL).exists()
    assert not folder_errors(records)


# Runs as another account while the backup is made: tries to list the backup folder, to add a
# file to every folder of it and to swap each subfolder for a link, until told to stop.
ATTACKER = r"""
import os, sys
backup, victim, stop = sys.argv[1:]
open(os.path.join(os.path.dirname(backup), "reached"), "x").close()
entered = planted = 0
while not os.path.exists(stop):
    for folder, dirs, files in os.walk(backup):
        entered += 1
        try:
            open(os.path.join(folder, "planted"), "x").close()
            planted += 1
        except OSError:
            pass
        for name in dirs:
            try:
                os.rename(os.path.join(folder, name), os.path.join(folder, name + "~"))
                os.symlink(victim, os.path.join(folder, name))
                planted += 1
            except OSError:
                pass
print(entered, planted)
"""


@pytest.fixture
def shared(native):
    """A machine other accounts can reach, whose ProgramData, like Windows', lets every user
    create entries."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another account")
    work = tempfile.mkdtemp(prefix="carryover-shared-")
    os.chmod(work, 0o755)
    machine = type(native)(os.path.join(work, "w"))
    machine.path(r"C:\ProgramData").mkdir(parents=True)
    for path in [machine.work, *machine.work.rglob("*")]:
        os.chmod(path, 0o755)
    os.chmod(machine.path(r"C:\ProgramData"), 0o1777)
    yield machine
    shutil.rmtree(work)


def become_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def test_nothing_can_be_planted_in_a_backup_being_made(shared):
    """The tool runs as root, the stand-in's elevated run (SYSTEM and the Administrators), and
    the attacker as another account, as an unelevated process would be on Windows."""
    data = make_data(shared)
    for i in range(400):
        (data / f"f{i // 20}" / f"{i}.bin").parent.mkdir(exist_ok=True)
        (data / f"f{i // 20}" / f"{i}.bin").write_bytes(os.urandom(16 * 1024))
    victim = make_victim(shared)
    stop = shared.work / "stop"
    attacker = subprocess.Popen(
        [sys.executable, "-c", ATTACKER, str(shared.backup_folder(SERIAL)), str(victim), str(stop)],
        preexec_fn=become_nobody, stdout=subprocess.PIPE, text=True)
    try:
        records = run(shared, "BackupData")
    finally:
        stop.touch()
        out = attacker.communicate(timeout=60)[0]
    assert (shared.backup_folder(SERIAL).parent / "reached").exists(), "the attacker was there"
    assert out.split() == ["0", "0"], "entered, planted"
    assert tree(shared.backup_folder(SERIAL)) == tree(data)
    assert not folder_errors(records)


# A folder another account made at the backup path: one the delete could clear, one whose list
# shuts the administrators out (the stand-in: another account's folders granting nothing, two
# levels deep), one with a file held (here, made immutable). None of them is the tool's.
SQUATS = {"clearable": (False, False), "shut out": (True, False), "held": (False, True)}


@pytest.mark.parametrize("shut_out, held", SQUATS.values(), ids=SQUATS.keys())
def test_a_backup_path_squatted_by_another_account(shared, shut_out, held):
    """A folder another account made at the backup path is never taken over, entered or deleted:
    the backup is made beside it, closed to everyone else."""
    data = make_data(shared)
    squat = shared.backup_folder(SERIAL)
    (squat / "inner").mkdir(parents=True)
    (squat / "bait.txt").write_text("readable by its maker")
    for path in (squat, squat / "inner", squat / "bait.txt"):
        os.chown(path, NOBODY, NOBODY)
    if shut_out:
        for path in (squat / "inner", squat):
            os.chmod(path, 0)
    if held and subprocess.run(["chattr", "+i", str(squat / "bait.txt")]).returncode != 0:
        pytest.skip("this file system cannot make a file immutable")
    before = {p: (s.st_uid, s.st_mode) for p, s in
              ((p, os.lstat(p)) for p in (squat, squat / "inner", squat / "bait.txt"))}
    try:
        records = run(shared, "BackupData")
    finally:
        subprocess.run(["chattr", "-i", str(squat / "bait.txt")], stderr=subprocess.DEVNULL)
    assert {p: (os.lstat(p).st_uid, os.lstat(p).st_mode) for p in before} == before
    os.chmod(squat, 0o755)
    os.chmod(squat / "inner", 0o755)
    assert tree(squat) == {"bait.txt": b"readable by its maker", "inner": None}
    made = shared.path(recorded(shared, SERIAL, "Backup"))
    assert made != squat and tree(made) == tree(data)
    assert stat.S_IMODE(made.stat().st_mode) == 0o700 and made.stat().st_uid == os.geteuid()
    assert not folder_errors(records)
    assert tree(data) == {"sub": None, os.path.join("sub", "settings.txt"): b"brightness=42"}


def test_the_backup_folder_is_made_closed_to_everyone_else(machine):
    """Wine keeps no access list or owner of its own: it turns the list given at creation into
    the folder's Unix mode and reads it back from there, the owner bits as the running user and
    the Administrators dropped; every entry reads back as the running user's. Its token says it is
    elevated (TokenElevationTypeFull), so the tool writes the elevated run's list, SYSTEM and
    the Administrators only. Everyone ("WD") must be absent from the backup folder's list while
    ProgramData, like Windows', grants it; and the backup must still pass the restore's owner
    check, since its owner is ProgramData's own."""
    if machine.build != "windows":
        pytest.skip("the native mode bits are checked above")
    make_data(machine)
    probe = str(machine.bin / "fileprobe.exe")
    token = dict(f.split("=") for f in machine.wine(probe, "token").stdout.decode().split())
    assert (token["type"], token["elevated"]) == ("2", "1")
    run(machine, "BackupData")
    backup = machine.wine(probe, "acl", rf"C:\ProgramData\{SERIAL}").stdout.decode().strip()
    parent = machine.wine(probe, "acl", r"C:\ProgramData").stdout.decode().strip()
    assert backup.startswith(f"O:{token['user']}D:") and ";;;SY)" in backup
    assert ";;;WD)" not in backup and ";;;WD)" in parent
    assert parent.startswith(f"O:{token['user']}D:")
    records = run(machine, "RestoreData")
    assert not [r for r in records if r[0] == "ERR" and "Refusing" in r[2]]
