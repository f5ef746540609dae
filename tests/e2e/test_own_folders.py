"""Whatever stands at the backup path, or beside it, decides nothing: each case is a whole
installation cycle under the opt-in (BackupData, the installation deleting the data folder and
emptying ActiveDate, RestoreData), and ends with every data file and ActiveDate back, both runs
exiting 0, and nothing in C:\\ProgramData (or behind a link there) changed but the tool's own
folders, which the record names."""

import os
import re
import shutil

import pytest

from machines import BACKUP_KEY, BACKUP_ROOT, PRODUCT_KEY, RECORD_KEY, recorded
from scenario import FULL_TRACE, LOG, make_tree, parse_trace

SERIAL = "X7Y8"
OPT_IN = FULL_TRACE + "[Result]\r\nExitCode=1\r\n"
DATA = {"settings.xml": b"<settings brightness='42'/>", "db/daxo.db": os.urandom(64 * 1024),
        "db/empty": None}
ACTIVE_DATE = "2026-03-14 09:26:53"
NOBODY = 65534
# The tool's own names beside the backup path: a backup made beside something in its way, and
# an older backup kept aside. Random, so that nobody can make them beforehand.
OWN_NAME = re.compile(r"\.(kept\.)?[0-9A-F]{16}")


def tree(root):
    """Every entry below root, itself included: relative path -> (owner, mode, contents, link
    target or None for a folder). Links are listed, never followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            st = os.lstat(path)
            if os.path.islink(path):
                what = ("link", os.readlink(path))
            elif os.path.isdir(path):
                what = None
            else:
                with open(path, "rb") as f:
                    what = f.read()
            found[os.path.relpath(path, root)] = (st.st_uid, st.st_mode, what)
    return found


def foreign(machine, serial, *outside):
    """C:\\ProgramData without the tool's own folders, and every folder given."""
    programdata = machine.path(BACKUP_ROOT)
    own = re.compile(re.escape(serial) + OWN_NAME.pattern)
    state = {k: v for k, v in tree(programdata).items() if not own.match(k)}
    return state, [tree(place) for place in outside]


def data_of(machine, serial):
    return {k: v[2] for k, v in tree(machine.data_folder(serial)).items()}


def product(serial, date):
    return {PRODUCT_KEY: {"ZivIdoPath": rf"D:\Data\{serial}\Zivido", "ActiveDate": date}}


def run(machine, mode, registry):
    machine.seed_registry(registry)
    machine.settings(OPT_IN)
    code = machine.run(mode).returncode
    records = parse_trace(machine.read_log(LOG)) if machine.path(LOG).exists() else []
    return code, records


def whole_cycle(machine, serial=SERIAL):
    """The three steps; their exit codes and records."""
    backup = run(machine, "BackupData", product(serial, ACTIVE_DATE))
    saved = machine.probe(BACKUP_KEY, "ActiveDate")
    shutil.rmtree(machine.data_folder(serial))
    saved_text = saved[1].decode("utf-16-le").rstrip("\0") if saved else None
    restore = run(machine, "RestoreData",
                  {**product(serial, ""), BACKUP_KEY: {"ActiveDate": saved_text or ""}})
    return backup, restore


def assert_carried(machine, serial, before, cycle, *outside, codes=(0, 0)):
    (backup_code, _), (restore_code, records) = cycle
    # What went wrong, not the head of the trace, which the message would cut short.
    assert (backup_code, restore_code) == codes, [r for r in records if r[0] in ("ERR", "WRN")]
    assert data_of(machine, serial) == before
    date = machine.probe(PRODUCT_KEY, "ActiveDate")
    assert date[1].decode("utf-16-le").rstrip("\0") == ACTIVE_DATE


def plant_file(machine, serial):
    machine.backup_folder(serial).write_bytes(b"a user's file")


def plant_program_folder(machine, serial):
    make_tree(machine.backup_folder(serial), {"Windows/app.cfg": b"another program's",
                                              "Windows/Start Menu/x.lnk": b"shortcut"})


def plant_kept_names(machine, serial):
    """Every name an earlier version would have kept an older backup aside under, taken."""
    for n in range(1, 101):
        make_tree(machine.path(rf"{BACKUP_ROOT}\{serial}.kept.{n}"), {"bait.txt": b"%d" % n})


# Both builds: what Wine can show. The serial "Microsoft" names a folder every Windows has.
BOTH = {
    "a user's file at the backup path": (SERIAL, plant_file),
    "another program's folder at the backup path": ("Microsoft", plant_program_folder),
    "kept-aside names taken beforehand": (SERIAL, plant_kept_names),
}


@pytest.mark.parametrize("serial, plant", BOTH.values(), ids=BOTH.keys())
def test_nothing_at_the_backup_path_is_touched(machine, serial, plant):
    make_tree(machine.data_folder(serial), DATA)
    machine.path(BACKUP_ROOT).mkdir(parents=True, exist_ok=True)
    plant(machine, serial)
    before_data, before = data_of(machine, serial), foreign(machine, serial)
    cycle = whole_cycle(machine, serial)
    assert_carried(machine, serial, before_data, cycle)
    assert foreign(machine, serial) == before
    assert recorded(machine, serial, "Backup") is None, "the backup went, and its record"


def test_an_older_backup_is_kept_aside_whatever_names_are_taken(machine):
    """An older backup of the tool's own that holds a file the data folder lacks is kept aside
    under a random name even with <serial>.kept.1 to .100 taken; BackupData exits with the bit
    that says another copy was kept aside, RestoreData with 0."""
    make_tree(machine.data_folder(SERIAL), DATA)
    make_tree(machine.backup_folder(SERIAL), {"only in the older backup.txt": b"keep me"})
    assert machine.record(SERIAL, "Backup", rf"{BACKUP_ROOT}\{SERIAL}") != "error"
    plant_kept_names(machine, SERIAL)
    before_data, before = data_of(machine, SERIAL), foreign(machine, SERIAL)
    for own in (SERIAL, os.path.join(SERIAL, "only in the older backup.txt")):
        del before[0][own]
    cycle = whole_cycle(machine)
    assert_carried(machine, SERIAL, before_data, cycle, codes=(8, 0))
    assert foreign(machine, SERIAL) == before
    [kept] = [p for p in machine.path(BACKUP_ROOT).iterdir()
              if re.fullmatch(re.escape(SERIAL) + r"\.kept\.[0-9A-F]{16}", p.name)]
    assert (kept / "only in the older backup.txt").read_bytes() == b"keep me"


@pytest.fixture
def native(machine):
    if machine.build != "native":
        pytest.skip("links, owners and races are made with the host's own calls: native only")
    if os.geteuid() != 0:
        pytest.skip("needs root to make entries of another account")
    machine.path(BACKUP_ROOT).mkdir(parents=True, exist_ok=True)
    return machine


def victim(machine):
    place = machine.path(r"C:\Users\victim\Documents")
    make_tree(place, {"thesis.docx": b"years of work"})
    return place


def plant_link(machine):
    machine.backup_folder(SERIAL).symlink_to(victim(machine), target_is_directory=True)
    return [victim(machine)]


def plant_shut_out_folder(machine):
    """Another account's folder that shuts the administrators out (the stand-in's delete refuses
    such a folder as Windows' does, though CI runs as root)."""
    squat = machine.backup_folder(SERIAL)
    make_tree(squat, {"inner/bait.txt": b"readable by its maker"})
    for path in (squat / "inner" / "bait.txt", squat / "inner", squat):
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0)
    return []


def plant_after_the_delete(machine, monkeypatch):
    """An older backup of the tool's own, whose name another account makes again the instant the
    tool deletes it."""
    make_tree(machine.backup_folder(SERIAL), {"settings.xml": b"older"})
    assert machine.record(SERIAL, "Backup", rf"{BACKUP_ROOT}\{SERIAL}") != "error"
    monkeypatch.setenv("CARRYOVER_REMAKE_AFTER_DELETE", str(NOBODY))
    return []


def plant_reused_inode(machine):
    """A recorded backup deleted and a folder of an administrator's other tool made in its place,
    with the same inode number (ext4 hands a freed inode out again at once; where it did not,
    the record is given the new folder's inode): only the birth time tells them apart."""
    path = machine.backup_folder(SERIAL)
    path.mkdir()
    text = machine.record(SERIAL, "Backup", rf"{BACKUP_ROOT}\{SERIAL}")
    old = os.stat(path).st_ino
    path.rmdir()
    make_tree(path, {"tool.cfg": b"not the backup"})
    new = os.stat(path).st_ino
    if new != old:
        registry = machine.root / "registry.reg"
        old_hex, new_hex = (i.to_bytes(8, "little").hex().upper() for i in (old, new))
        assert old_hex in text
        registry.write_text(registry.read_text(encoding="utf-8").replace(old_hex, new_hex),
                            encoding="utf-8")
    return []


NATIVE = {
    "a link to a user's documents": plant_link,
    "another account's folder shutting the administrators out": plant_shut_out_folder,
    "the name made again right after the delete": plant_after_the_delete,
    "an inode reused": plant_reused_inode,
}


@pytest.mark.parametrize("plant", NATIVE.values(), ids=NATIVE.keys())
def test_nothing_but_the_tools_own_is_touched(native, monkeypatch, plant):
    machine = native
    make_tree(machine.data_folder(SERIAL), DATA)
    args = (machine, monkeypatch) if plant is plant_after_the_delete else (machine,)
    outside = plant(*args)
    own_older = plant is plant_after_the_delete
    before_data = data_of(machine, SERIAL)
    before = foreign(machine, SERIAL, *outside)
    if own_older:  # the tool's own older backup goes; what replaces its name must stay
        del before[0][SERIAL], before[0][os.path.join(SERIAL, "settings.xml")]
    cycle = whole_cycle(machine)
    assert_carried(machine, SERIAL, before_data, cycle)
    after = foreign(machine, SERIAL, *outside)
    if own_older:
        remade = machine.backup_folder(SERIAL)
        assert remade.is_dir() and remade.stat().st_uid == NOBODY and not os.listdir(remade)
        del after[0][SERIAL]
    assert after == before
