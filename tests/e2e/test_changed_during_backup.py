"""Users may be allowed to write the data folder while BackupData copies it by path. Each case
changes the data folder right after the walk that finds its links, then runs the whole cycle: the
backup, the installation deleting the data folder, the restore. Nothing from outside the data
folder may reach the backup or the restored folder, and every file of the data folder comes back,
or the installation stops (non-zero code) with the data folder as it was."""

import concurrent.futures
import os
import shutil
import time

import pytest

from machines import INSTALL_FOLDER, ROOT
from scenario import make_tree
from test_which_copy_wins import digests, run

SERIAL = "X7Y8"
DATA = rf"{INSTALL_FOLDER}\{SERIAL}"
OP = "BackupDataAtInstallBegin"
SECRET = b"secret hive"
FILES = {"settings.xml": b"<customer's own settings/>", "daxo.db": b"customer rows" * 500,
         "sub/notes.txt": b"the customer's notes", "sub/deeper/log.txt": b"older entries"}


def victim_of(machine):
    victim = machine.path(r"C:\Windows\System32\config")
    victim.mkdir(parents=True)
    (victim / "SAM").write_bytes(SECRET)
    return victim


def holds_anything_of(root, victim):
    """A file of the victim's contents, or a link into it, anywhere below root."""
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                if os.path.realpath(path).startswith(str(victim)):
                    return True
            elif os.path.isfile(path) and open(path, "rb").read() == SECRET:
                return True
    return False


def wanted(files, without=(), more=None):
    kept = {k: v for k, v in files.items() if k not in without}
    return {**kept, **(more or {})}


def expected_digests(machine, files):
    """The digests of a tree holding `files`, with every folder they lie in."""
    scratch = machine.work / "expected"
    shutil.rmtree(scratch, ignore_errors=True)
    make_tree(scratch, files)
    return digests(scratch)


# (hook actions, the backup's code, ERR it must give, what the data folder holds afterwards)
CASES = [
    ("link:sub/cache={victim}", 1, rf"Link made during the copy: {DATA}\sub\cache", FILES),
    ("swap:sub={victim}", 0, None, FILES),
    ("swap:sub/deeper={victim}", 0, None, FILES),
    ("link:sub/notes.txt={victim}", 1, rf"Link made during the copy: {DATA}\sub\notes.txt",
     wanted(FILES, without=["sub/notes.txt"])),
    ("folder:new;link:new/cache={victim}", 1, rf"Link made during the copy: {DATA}\new\cache",
     wanted(FILES, more={"new": None})),
    ("folder:new;file:new/made.txt=by the product", 1, rf"Folder made during the copy: {DATA}\new",
     wanted(FILES, more={"new/made.txt": b"by the product"})),
    ("file:sub/new.txt=written during the copy", 0, None,
     wanted(FILES, more={"sub/new.txt": b"written during the copy"})),
    ("remove:daxo.db", 0, None, wanted(FILES, without=["daxo.db"])),
]


@pytest.mark.parametrize("actions, code, error, after", CASES, ids=[
    "link made in a held folder", "folder swapped for a link", "deeper folder swapped for a link",
    "file replaced by a link", "link in a folder made since", "file in a folder made since",
    "file the product writes", "file the product deletes"])
def test_a_data_folder_changed_during_the_backup(native, monkeypatch, actions, code, error,
                                                   after):
    machine = native
    victim = victim_of(machine)
    folder = machine.data_folder(SERIAL)
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    make_tree(folder, FILES)
    monkeypatch.setenv("CARRYOVER_AFTER_WALK", actions.format(victim=victim))

    got, records = run(machine, "BackupData")
    monkeypatch.delenv("CARRYOVER_AFTER_WALK")

    backup = machine.backup_folder(SERIAL)
    assert not holds_anything_of(backup, victim)
    assert got == code
    if error:
        assert ("ERR", OP, error) in records
        # The installation stops: the data folder stays as the change left it.
        folder_now = {k: v for k, v in digests(folder).items()
                      if not os.path.islink(folder.joinpath(*k.split("/")))}
        assert folder_now == expected_digests(machine, after)
        return
    shutil.rmtree(folder)  # the installation
    got, _ = run(machine, "RestoreData")
    assert got == 0
    assert not holds_anything_of(folder, victim)
    assert digests(folder) == expected_digests(machine, after)


def test_under_wine_a_link_made_during_the_copy_never_reaches_the_backup(machine, monkeypatch):
    """Wine lists a host's link to a folder as a link. The test build of the tool pauses right
    after its walk; the test makes the link from outside, as a user racing the copy would, and
    lets it go on."""
    if machine.build != "windows":
        pytest.skip("the stand-in's own hook makes its changes from inside: see above")
    victim = victim_of(machine)
    folder = machine.data_folder(SERIAL)
    make_tree(folder, FILES)
    shutil.copy(ROOT / "build/windows/carryover_faulty.exe", machine.bin / "carryover.exe")
    monkeypatch.setenv("CARRYOVER_TEST_FAULT", "pause-after-walk")
    walked, go = folder.with_name(SERIAL + ".walked"), folder.with_name(SERIAL + ".go")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(run, machine, "BackupData")
        deadline = time.monotonic() + 120
        while not walked.is_dir() and not running.done() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert walked.is_dir(), "the run never reached the end of its walk"
        (folder / "sub" / "cache").symlink_to(victim, target_is_directory=True)
        go.mkdir()
        code, records = running.result(timeout=300)
    assert not holds_anything_of(machine.backup_folder(SERIAL), victim)
    assert code == 1
    assert ("ERR", OP, rf"Link made during the copy: {DATA}\sub\cache") in records
