"""The backup folder lies where any standard user may create folders and add files, while the tool
runs with an installer's rights. Planting, redirection and reading through it must all fail."""

import os
import stat

import pytest

from scenario import run

SERIAL = "X7Y8"


@pytest.fixture
def native(machine):
    if machine.build != "native":
        pytest.skip("links and owners are made with the host's own calls: native build only")
    return machine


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


def test_a_link_at_the_backup_path_is_removed_not_followed(native):
    victim = make_victim(native)
    before = tree(victim)
    data = make_data(native)
    backup = native.backup_folder(SERIAL)
    backup.parent.mkdir(parents=True, exist_ok=True)
    backup.symlink_to(victim, target_is_directory=True)

    records = run(native, "BackupData")

    assert tree(victim) == before
    assert not backup.is_symlink() and tree(backup) == tree(data)
    assert ("WRN", "BackupDataAtInstallBegin", rf"Removed link: C:\ProgramData\{SERIAL}") in records
    assert not folder_errors(records)


def test_a_fresh_backup_is_closed_to_other_accounts(native):
    make_data(native)
    run(native, "BackupData")
    mode = native.backup_folder(SERIAL).stat().st_mode
    assert stat.S_IMODE(mode) == 0o700


@pytest.mark.parametrize("plant", ["link to a secret file", "link to a folder",
                                   "entry of another account", "backup folder is a link"])
def test_an_unsafe_backup_is_refused_whole(native, plant):
    victim = make_victim(native)
    backup = native.backup_folder(SERIAL)
    (backup / "sub").mkdir(parents=True)
    (backup / "sub" / "settings.txt").write_text("brightness=42")
    offending = backup / "sub" / "planted"
    if plant == "link to a secret file":
        offending.symlink_to(victim / "SAM")
    elif plant == "link to a folder":
        offending.symlink_to(victim, target_is_directory=True)
    elif plant == "entry of another account":
        offending.write_text("payload")
        os.chown(offending, 65534, 65534)
    else:
        real = backup.parent / "elsewhere"
        backup.rename(real)
        backup.symlink_to(real, target_is_directory=True)
        offending = backup
    before_backup, before_victim = tree(backup.parent), tree(victim)

    records = run(native, "RestoreData")

    shown = "C:\\ProgramData\\" + str(offending.relative_to(backup.parent)).replace("/", "\\")
    assert ("ERR", "RestoreDataAtInstallEnd", f"Refusing unsafe backup: {shown}") in records
    assert not native.data_folder(SERIAL).exists(), "nothing planted reaches the data folder"
    assert tree(backup.parent) == before_backup, "nothing copied, nothing deleted"
    assert tree(victim) == before_victim
    assert not any(op == "FileOp" for _, op, _ in records)


def test_a_backup_of_our_own_is_restored(machine):
    data = make_data(machine)
    expected = tree(data)
    run(machine, "BackupData")
    data.parent.rename(data.parent.parent / "old")
    records = run(machine, "RestoreData")
    assert tree(data) == expected
    assert not machine.backup_folder(SERIAL).exists()
    assert not folder_errors(records)
