"""The data folder's own access comes back with it: whole installation cycles under the opt-in
(BackupData, the installation deleting the data folder, RestoreData) on data folders whose owner
and access entries differ from what their place passes down. The stand-in keeps an entry's owner
as its owning user and its list as descriptor text in an extended attribute, where an entry
flagged "ID" was passed down by the parent; its copy, like Windows', keeps neither."""

import hashlib
import os
import shutil

import pytest

from machines import BACKUP_KEY, PRODUCT_KEY, recorded
from scenario import FULL_TRACE, LOG, make_tree, parse_trace

SERIAL = "X7Y8"
DATA_PATH = rf"C:\Program Files\NORVAKE\DAXO\{SERIAL}"
OPT_IN = FULL_TRACE + "[Result]\r\nExitCode=1\r\n"
# The restore's two courses: the backup copied back and deleted, or renamed into place.
COURSES = {"copied back": OPT_IN, "moved": OPT_IN + "[Restore]\r\nMove=1\r\n"}
DATA = {"settings.xml": b"<settings brightness='42'/>", "db/daxo.db": os.urandom(64 * 1024),
        "db/empty": None, "licence/key.bin": os.urandom(512)}
LIST = "user.SDDL"
SERVICE = 4321  # the uid of a service's own account
SERVICE_SID = f"S-1-5-21-0-0-0-{SERVICE}"
ADMINS = "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"  # what C:\Program Files passes down
USERS_READ = "(A;OICIID;0x1200a9;;;BU)"
USERS_MODIFY = "(A;OICI;0x1301bf;;;BU)"

def inherited(entry):
    flags = entry.split(";")[1]
    return "ID" in [flags[i:i + 2] for i in range(0, len(flags), 2)]


def access(root):
    """relative path -> (owner, flags, entries of its own) for every entry below root, itself
    included; entries passed down by the parent are left out, as the place decides them."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            try:
                text = os.getxattr(path, LIST, follow_symlinks=False).decode()
            except OSError:
                text = "D:"
            flags, _, entries = text[2:].partition("(")
            own = [e for e in ("(" + entries).split(")") if e.strip("(") and not inherited(e)]
            found[os.path.relpath(path, root)] = (os.lstat(path).st_uid, flags, own)
    return found


def digests(root):
    return {os.path.relpath(os.path.join(folder, name), root):
            hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
            for folder, _, files in os.walk(root) for name in files}


def run(machine, mode, registry, settings=OPT_IN):
    machine.seed_registry(registry)
    machine.settings(settings)
    code = machine.run(mode).returncode
    return code, parse_trace(machine.read_log(LOG)) if machine.path(LOG).exists() else []


def product(date):
    return {PRODUCT_KEY: {"ZivIdoPath": rf"D:\Data\{SERIAL}\Zivido", "ActiveDate": date}}


def backup(machine):
    return run(machine, "BackupData", product("2026-03-14 09:26:53"))


def restore(machine, course="copied back"):
    return run(machine, "RestoreData", {**product(""), BACKUP_KEY: {"ActiveDate": ""}},
               COURSES[course])


def moved(records):
    return any("data folder restored (moved into place)" in m for _, _, m in records)


def problems(records):
    """WRN and ERR records of the data folder's operations."""
    return [r for r in records if r[0] in ("WRN", "ERR") and r[1] in (
        "BackupDataAtInstallBegin", "RestoreDataAtInstallEnd", "FileOp")]


def set_list(path, text):
    os.setxattr(path, LIST, text.encode(), follow_symlinks=False)


def data_users_may_modify(machine):
    """The data folder, with a list of its own that lets users write their data in it."""
    data = machine.data_folder(SERIAL)
    make_tree(data, DATA)
    set_list(data, "D:AI" + USERS_MODIFY + ADMINS)
    return data


CASES = {
    # Nothing of its own: it must stay so, taking what its new place passes down.
    "inherits": {},
    # The product writes its data while it runs as the user.
    "users may modify": {"": "D:AI" + USERS_MODIFY + ADMINS},
    # Licence files and keys: no user may read them.
    "administrators only": {"": "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
    # One file below holds an entry of its own beside those passed down.
    "a file of its own": {"": "D:AI" + ADMINS + USERS_READ,
                          "licence/key.bin": "D:AI(A;;FR;;;NS)(A;ID;FA;;;BA)"},
    # A folder below that takes nothing from above, owned by a service's account.
    "a service's folder": {"db": f"D:PAI(A;OICI;FA;;;{SERVICE_SID})(A;OICI;FA;;;SY)",
                           "": f"D:AI(A;OICI;FA;;;{SERVICE_SID})" + ADMINS},
}
OWNED = {"a service's folder": ["", "db"]}


@pytest.mark.parametrize("course", COURSES)
@pytest.mark.parametrize("case", CASES)
def test_a_whole_cycle_carries_the_data_folders_access(machine, case, course):
    if machine.build != "native":
        pytest.skip("Wine keeps no list of its own; see the test below")
    data = machine.data_folder(SERIAL)
    make_tree(data, DATA)
    for relative, text in CASES[case].items():
        set_list(data / relative, text)
    for relative in OWNED.get(case, []):
        os.chown(data / relative, SERVICE, -1, follow_symlinks=False)
    before, files = access(data), digests(data)

    assert backup(machine)[0] == 0
    assert access(data) == before  # the backup reads, never writes, the data folder
    shutil.rmtree(data)
    code, records = restore(machine, course)

    assert (code, problems(records)) == (0, [])
    assert moved(records) == (course == "moved")
    assert access(data) == before
    assert digests(data) == files
    assert not machine.backup_folder(SERIAL).exists()
    assert not list(machine.path(r"C:\ProgramData").glob(SERIAL + "*"))
    assert recorded(machine, SERIAL, "Lists") is None


CLOSED = (0, "P", ["(A;OICI;FA;;;SY", "(A;OICI;FA;;;BA"])  # the tool's protected access


def cut_short(lists):
    lists.write_bytes(lists.read_bytes()[:-4])  # its last line is missing


def bound_elsewhere(lists):
    # It starts with the identity of the backup it was saved with: its volume, a dash, its file.
    text = lists.read_bytes()
    lists.write_bytes(text[:17] + (b"1" if text[17:18] == b"0" else b"0") + text[18:])


# Saved access that no later run could read either: the copy keeps the tool's protected access,
# and the backup goes, since the data is whole; the next run finds nothing to do.
@pytest.mark.parametrize("spoil", [cut_short, bound_elsewhere, os.remove,
                                   lambda lists: shutil.rmtree(lists.parent)],
                         ids=["cut short", "saved with another backup", "file gone", "folder gone"])
@pytest.mark.parametrize("course", COURSES)
def test_saved_access_that_is_lost_leaves_the_data_folder_closed(machine, spoil, course):
    if machine.build != "native":
        pytest.skip("the stand-in's lists are set by the test")
    data = data_users_may_modify(machine)
    files = digests(data)
    assert backup(machine)[0] == 0
    lists = machine.path(recorded(machine, SERIAL, "Lists")) / "lists"
    spoil(lists)
    shutil.rmtree(data)

    code, records = restore(machine, course)
    assert code == 1
    assert [r for r in records if r[0] == "ERR" and "the data folder keeps the access of SYSTEM "
            "and the Administrators alone" in r[2]]
    assert digests(data) == files
    found = access(data)
    assert found[os.curdir] == CLOSED
    assert all(found[entry] == (0, "", []) for entry in found if entry != os.curdir), \
        "the rest inherits the closed access"
    assert not machine.backup_folder(SERIAL).exists()
    assert recorded(machine, SERIAL, "Lists") is None

    assert restore(machine)[0] == 0
    assert access(data)[os.curdir] == CLOSED


def test_saved_access_that_cannot_be_read_now_keeps_the_backup_for_the_next_run(machine):
    """The saved lists are there but cannot be read (another program holds them): the copy stays
    closed and the backup stays, until a run reads them: here the next one."""
    if machine.build != "native":
        pytest.skip("the stand-in's lists are set by the test")
    data = data_users_may_modify(machine)
    before, files = access(data), digests(data)
    assert backup(machine)[0] == 0
    lists = machine.path(recorded(machine, SERIAL, "Lists")) / "lists"
    lists.rename(lists.with_name("away"))
    lists.mkdir()  # stands there, and cannot be read as a file
    shutil.rmtree(data)

    code, records = restore(machine)
    assert code == 1
    assert access(data)[os.curdir] == CLOSED
    assert digests(machine.backup_folder(SERIAL)) == files

    lists.rmdir()
    lists.with_name("away").rename(lists)
    code, records = restore(machine)
    assert (code, problems(records)) == (0, [])
    assert access(data) == before and digests(data) == files
    assert not machine.backup_folder(SERIAL).exists()


@pytest.mark.parametrize("hook, closed", [
    ("CARRYOVER_UNREADABLE_ACCESS", True),
    ("CARRYOVER_VANISH_ON_READ", False),
], ids=["access unreadable", "gone during the walk"])
def test_access_that_cannot_be_read_fails_closed(machine, hook, closed):
    """A data folder users may modify, with a licence folder closed to them. One key's access
    cannot be read (a user's file that grants reading its data, not its list), or the key is
    deleted while the walk reads it: everything else is saved all the same, and nothing comes
    back more open than it was."""
    if machine.build != "native":
        pytest.skip("the stand-in's hooks make the access unreadable or the entry vanish")
    data = data_users_may_modify(machine)
    set_list(data / "licence", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")
    before = access(data)
    machine.settings_env = {hook: "key.bin"}
    code, records = backup(machine)
    machine.settings_env = {}
    assert code == 0
    key = rf"C:\Program Files\NORVAKE\DAXO\{SERIAL}\licence\key.bin"
    assert (("WRN", "BackupDataAtInstallBegin",
             f"Cannot read the permissions of {key}; it is restored closed") in records) == closed
    shutil.rmtree(data)
    code, records = restore(machine)
    assert code == 0 and not [r for r in problems(records) if r[0] == "ERR"]
    after = access(data)
    key_access = after.pop(os.path.join("licence", "key.bin"), None)
    before.pop(os.path.join("licence", "key.bin"))
    assert after == before
    if closed:
        assert key_access == (0, "P", ["(A;;FA;;;SY", "(A;;FA;;;BA"])
    else:  # copied before it went, or not: either way it has nothing of its own
        assert key_access in (None, (0, "", []))


@pytest.mark.parametrize("course", COURSES)
def test_under_wine_a_whole_cycle_keeps_the_lists_wine_reports(machine, course):
    """Wine keeps no list of its own: it reports one made from each entry's Unix mode, every
    entry set on the entry itself, so every entry's is saved, and it turns a list set back into
    the mode. The cycle must fail nowhere and end with the lists it began with, not with those
    of the protected staging folder."""
    if machine.build != "windows":
        pytest.skip("the stand-in's round trip is checked above")
    probe = str(machine.bin / "fileprobe.exe")
    data = machine.data_folder(SERIAL)
    make_tree(data, DATA)
    windows = {rel: rf"C:\Program Files\NORVAKE\DAXO\{SERIAL}" + ("\\" + rel.replace("/", "\\")
                                                                   if rel else "")
               for rel in [""] + list(DATA)}

    def lists():
        return {rel: machine.wine(probe, "acl", path).stdout.decode().strip()
                for rel, path in windows.items()}

    before, files = lists(), digests(data)
    code, records = backup(machine)
    assert (code, problems(records)) == (0, [])
    shutil.rmtree(data)
    code, records = restore(machine, course)
    assert (code, problems(records)) == (0, [])
    assert moved(records) == (course == "moved")
    assert lists() == before and digests(data) == files


def swap_db_for_a_link(machine, data):
    """A user whom the data folder's access, put back before the kill, lets do so."""
    victim = machine.path(r"C:\Windows\System32\config")
    make_tree(victim, {"daxo.db": b"not the product's"})
    before = access(victim), digests(victim)
    (data / "db").rename(data / "db.away")
    (data / "db").symlink_to(victim, target_is_directory=True)
    return lambda: (access(victim), digests(victim)) == before


# The kill falls right after the rename of the staging folder into place, before any access is
# put back: the copy stays closed and the backup stays; the next RestoreData puts the access back
# and only then removes the backup. Or it falls right after the data folder's own access, the last
# put back, when users may already act in the copy: the next run writes nothing through what a
# user swapped. A first run, with the journal on, over the same machine made the same way, finds
# those calls.
@pytest.mark.parametrize("kill_after, meanwhile", [
    ("rename", None),
    ("the data folder's own access", swap_db_for_a_link),
], ids=["after the rename", "after the data folder's access, then a folder swapped"])
def test_a_restore_killed_during_the_put_back_is_finished_by_the_next(machine, kill_after,
                                                                      meanwhile):
    if machine.build != "native":
        pytest.skip("the stand-in counts the disk calls")
    data = machine.data_folder(SERIAL)

    def saved_and_deleted():
        machine.reset()
        make_tree(data, DATA)
        set_list(data, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + USERS_MODIFY)
        set_list(data / "db", "D:AI" + USERS_MODIFY)
        set_list(data / "db" / "daxo.db", "D:AI(A;;FR;;;NS)")
        assert backup(machine)[0] == 0
        shutil.rmtree(data)

    saved_and_deleted()
    journal = machine.work / "journal"
    machine.settings_env = {"CARRYOVER_JOURNAL": str(journal)}
    restore(machine)
    uncut, files = access(data), digests(data)  # what a restore that runs to its end leaves
    calls = [line.split(b"\t") for line in journal.read_bytes().splitlines()]
    renamed = next(k for k, call in enumerate(calls, 1)
                   if call[0] == b"rename" and call[-2].endswith(os.fsencode(data)))
    # Each list set passes down to the entries below that store one: the data folder's own write
    # is the last made on the data folder itself, the others below it follow.
    lists = [k for k, call in enumerate(calls, 1) if k > renamed and call[0] == b"xattr"]
    own = [k for k in lists if calls[k - 1][2].endswith(os.fsencode(data))]
    assert len(own) == 1 and len(lists) > 3
    kill = renamed if kill_after == "rename" else own[-1]

    saved_and_deleted()
    machine.settings_env = {"CARRYOVER_CRASH_AFTER": str(kill)}
    assert restore(machine)[0] == -9
    assert digests(data) == files
    assert (access(data) != uncut) == (kill_after == "rename")
    assert digests(machine.backup_folder(SERIAL)) == files
    untouched = meanwhile(machine, data) if meanwhile else None

    machine.settings_env = {}
    code, records = restore(machine)
    if not meanwhile:
        assert (code, problems(records)) == (0, [])
        assert access(data) == uncut and digests(data) == files
        assert not machine.backup_folder(SERIAL).exists()
        return
    # The copy no longer holds what the backup holds: the backup stays, for an administrator.
    assert untouched(), "nothing written through the link"
    assert code == 1 and digests(machine.backup_folder(SERIAL)) == files
    assert [r for r in problems(records) if r[0] == "ERR"][0][2].startswith(
        "Data folder differs from the backup: " + DATA_PATH + r"\db")


def outside(victim):
    """Owner, list and contents of every entry of a tree the run must never write."""
    return access(victim), digests(victim)


# A user acts between two calls of the put-back, once the restored copy has its name: a folder of
# it swapped for a link to a folder outside (refused: every folder of the copy is held), or a file
# replaced by a link to a file outside (never written through: the last element is not followed).
@pytest.mark.parametrize("act", [
    "swap:db={victim}",
    "link:licence/key.bin={victim}/hive",
], ids=["folder swapped for a link", "file replaced by a link"])
@pytest.mark.parametrize("course", COURSES)
def test_the_put_back_writes_through_nothing_a_user_swapped(machine, act, course):
    if machine.build != "native":
        pytest.skip("the stand-in's hook acts between two calls of the put-back")
    data = data_users_may_modify(machine)
    set_list(data / "db", f"D:PAI(A;OICI;FA;;;{SERVICE_SID})(A;OICI;FA;;;SY)")
    set_list(data / "db" / "daxo.db", "D:AI(A;;FR;;;NS)")
    set_list(data / "licence" / "key.bin", "D:AI(A;;FR;;;NS)")
    os.chown(data / "db", SERVICE, -1)
    victim = machine.path(r"C:\Windows\System32\config")
    make_tree(victim, {"hive": b"secret hive", "daxo.db": b"not the product's"})
    set_list(victim, "D:P(A;OICI;FA;;;SY)")
    before, files, guarded = access(data), digests(data), outside(victim)
    assert backup(machine)[0] == 0
    shutil.rmtree(data)

    machine.settings_env = {"CARRYOVER_DURING_PUT_BACK": act.format(victim=victim)}
    code, records = run(machine, "RestoreData",
                        {**product(""), BACKUP_KEY: {"ActiveDate": "2026-03-14 09:26:53"}},
                        COURSES[course])
    machine.settings_env = {}

    assert outside(victim) == guarded
    assert machine.probe(PRODUCT_KEY, "ActiveDate")[1].decode("utf-16-le").rstrip("\0") == \
        "2026-03-14 09:26:53"
    if act.startswith("swap"):
        assert (code, problems(records)) == (0, [])
        assert access(data) == before and digests(data) == files
    else:
        assert ("WRN", "RestoreDataAtInstallEnd", "No longer the restored entry, left as it is: "
                + DATA_PATH + r"\licence\key.bin") in records
