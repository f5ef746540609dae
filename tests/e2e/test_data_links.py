"""Links inside the data folder through a whole cycle: BackupData, the installation removes the
data folder, RestoreData. The shell's copy follows links, so a link copied with the tree would put
what it leads to, outside the data folder, into the backup; the tool copies around links, keeps
each one's target in its record and makes the link again in the restored data folder."""

import hashlib
import os
import shutil

import pytest

from conftest import BUILDS
from machines import (INSTALL_FOLDER, RECORD_KEY, become_nobody, give_to_nobody,
                      nobody_machine, parse_trace)
from scenario import FULL_TRACE, LOG, product

SERIAL = "X7Y8"
OPT_IN = "[Result]\r\nExitCode=1\r\n"
FILES = {"notes.txt": b"top", "sub/a.txt": b"a" * 3000, "sub/deeper/b.bin": bytes(range(256))}
OUTSIDE = {"secret.txt": b"not the product's", "tree/big.bin": os.urandom(70000)}


def native_only(machine):
    if machine.build != "native":
        pytest.skip("Wine shows a host's symbolic link as what it leads to, never as a link")


def digests(root):
    """{relative path: SHA-256} of every file under root; a link is not entered."""
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in root.rglob("*") if p.is_file() and not p.is_symlink()}


def links(root):
    """{relative path: target} of every link under root."""
    return {str(p.relative_to(root)): os.readlink(p) for p in root.rglob("*") if p.is_symlink()}


def data_with_links(machine):
    """A data folder holding a link to a file and one to a folder, both outside it, a link in a
    sub-folder and a relative link to a file of its own."""
    data = machine.data_folder(SERIAL)
    outside = machine.path(r"C:\Shared")
    for tree, files in ((data, FILES), (outside, OUTSIDE)):
        for name, content in files.items():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            (tree / name).write_bytes(content)
    (data / "file-link").symlink_to(outside / "secret.txt")
    (data / "folder-link").symlink_to(outside / "tree")
    (data / "sub" / "deeper" / "up-link").symlink_to("../a.txt")
    (data / "only-links").mkdir()
    (data / "only-links" / "shared").symlink_to(outside)
    machine.path(r"C:\ProgramData").mkdir(parents=True, exist_ok=True)
    return data, outside


def recorded_links(machine):
    value = machine.probe(RECORD_KEY + "\\" + SERIAL, "Links")
    if value is None:
        return None
    kind, data = value
    assert kind == 7  # REG_MULTI_SZ
    return [t for t in data.decode("utf-16-le").split("\0") if t]


def records(machine):
    return parse_trace(machine.read_log(LOG))


# The restore's two courses: the backup copied back and deleted, or renamed into place.
COURSES = {"copied back": "", "moved": "[Restore]\r\nMove=1\r\n"}
RESTORED = {"copied back": "data folder restored (3 files, ",
            "moved": "data folder restored (moved into place)"}


def cycle(machine, data, run=None, course="copied back"):
    """Exit codes of BackupData and RestoreData under the opt-in, and what the backup held."""
    run = run or machine.run
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + OPT_IN + COURSES[course])
    saved = run("BackupData").returncode
    backup = machine.backup_folder(SERIAL)
    held = (digests(backup), links(backup), recorded_links(machine))
    shutil.rmtree(data)
    restored = run("RestoreData").returncode
    return saved, held, restored


@pytest.mark.parametrize("course", COURSES)
def test_links_come_back_as_links_and_nothing_outside_is_saved(machine, course):
    native_only(machine)
    data, outside = data_with_links(machine)
    files, targets, before_outside = digests(data), links(data), digests(outside)

    saved, (backup_files, backup_links, record), restored = cycle(machine, data, course=course)

    assert (saved, restored) == (0, 0)
    assert backup_files == files and backup_links == {}  # nothing from outside, no link
    outcomes = [m for _, op, m in records(machine) if op == "wmain" and m.startswith("RestoreData")]
    assert outcomes and RESTORED[course] in outcomes[-1], outcomes
    assert sorted(record) == sorted([
        rf"file \file-link -> {outside / 'secret.txt'}",
        rf"folder \folder-link -> {outside / 'tree'}",
        rf"folder \only-links\shared -> {outside}",
        r"file \sub\deeper\up-link -> ../a.txt",
    ])
    assert digests(data) == files and links(data) == targets
    assert digests(outside) == before_outside
    assert not machine.backup_folder(SERIAL).exists() and recorded_links(machine) is None


def test_a_backup_without_links_forgets_links_recorded_before(machine):
    native_only(machine)
    data, _ = data_with_links(machine)
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + OPT_IN)
    assert machine.run("BackupData").returncode == 0
    for link in links(data):
        (data / link).unlink()

    assert machine.run("BackupData").returncode == 0

    assert recorded_links(machine) is None
    shutil.rmtree(data)
    assert machine.run("RestoreData").returncode == 0
    assert links(data) == {} and digests(data) == digests(machine.path(INSTALL_FOLDER) / SERIAL)


@pytest.mark.parametrize("course", COURSES)
def test_a_link_that_cannot_be_made_again_leaves_the_data_folder_at_risk(course):
    """Windows lets only an elevated run (or developer mode) make a symbolic link: an unelevated
    cycle brings the files back, keeps the links' record (and, copied back, the backup), and says
    so."""
    with nobody_machine(BUILDS) as machine:
        data, outside = data_with_links(machine)
        files, targets = digests(data), links(data)
        machine.seed_registry(product())
        give_to_nobody(machine)
        as_nobody = lambda *args: machine.run(*args, preexec_fn=become_nobody)

        saved, (_, _, record), restored = cycle(machine, data, run=as_nobody, course=course)

        assert (saved, restored) == (0, 1)
        assert digests(data) == files and links(data) == {}
        assert machine.backup_folder(SERIAL).is_dir() == (course == "copied back")
        assert recorded_links(machine) == record
        errors = [m for level, _, m in records(machine) if level == "ERR"]
        assert any(m.startswith(rf"Cannot make the link {INSTALL_FOLDER}\{SERIAL}\file-link again")
                   for m in errors), errors

        # Run again elevated, the restore finds its copy in place and makes the links.
        assert machine.run("RestoreData").returncode == 0
        assert digests(data) == files and links(data) == targets
        assert not machine.backup_folder(SERIAL).exists() and recorded_links(machine) is None


def test_reparse_points_that_hold_data_are_copied_as_files(machine):
    """Only a name surrogate is a link: a deduplicated file or folder holds its own data."""
    native_only(machine)
    data = machine.data_folder(SERIAL)
    for name, content in FILES.items():
        (data / name).parent.mkdir(parents=True, exist_ok=True)
        (data / name).write_bytes(content)
    for name in ("notes.txt", "sub"):
        os.setxattr(data / name, "user.DOSATTRIB", b"0x400")  # the stand-in's data reparse point
    machine.path(r"C:\ProgramData").mkdir(parents=True, exist_ok=True)

    saved, (backup_files, _, record), restored = cycle(machine, data)

    assert (saved, record, restored) == (0, None, 0)
    assert backup_files == digests(data) == {k.replace("/", os.sep): hashlib.sha256(v).hexdigest()
                                             for k, v in FILES.items()}


def test_under_wine_a_link_to_a_folder_is_never_followed(machine):
    """Wine shows a host's link to a file as the file itself, which no test can tell from one,
    and a link to a folder as a reparse point with no tag and no data to read: that one stays out
    of the backup, and the data folder is at risk."""
    if machine.build != "windows":
        pytest.skip("the stand-in shows every link; Wine only what this test covers")
    data, outside = data_with_links(machine)
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + OPT_IN)

    assert machine.run("BackupData").returncode == 1

    saved = digests(machine.backup_folder(SERIAL))
    assert not any(p.startswith(("folder-link", os.path.join("only-links", "shared"))) for p in saved)
    assert recorded_links(machine) is None
    errors = [m for level, _, m in records(machine) if level == "ERR"]
    assert any(m.startswith(rf"Cannot carry link: {INSTALL_FOLDER}\{SERIAL}\folder-link (")
               for m in errors), errors
