"""Details of real Windows machines that a plain test machine does not have: known folders that
are not where a standard set-up puts them, and read-only files that a flush must open for writing.
Each goes through a whole cycle: BackupData, the installation removes the data folder,
RestoreData."""

import os
import shutil
import stat

import pytest

from conftest import BUILDS
from machines import (NATIVE_BUILD, ROOT, become_nobody, give_to_nobody, nobody_machine,
                      parse_trace)
from scenario import FULL_TRACE, LOG, product

SERIAL = "X7Y8"
OPT_IN = "[Result]\r\nExitCode=1\r\n"


def files(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def cycle(machine, data, backup):
    """BackupData, the data folder removed as an installation would, RestoreData; returns the
    exit codes under the opt-in and the records of the restore."""
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + OPT_IN)
    saved = machine.run("BackupData").returncode
    kept = files(backup) if backup.is_dir() else None
    shutil.rmtree(data)
    restored = machine.run("RestoreData").returncode
    return saved, kept, restored


# ---- Known folders elsewhere ------------------------------------------------------------------

# Where Windows keeps the two folders; Wine reads them from here, as Windows once did.
WINE_FOLDERS = [
    (r"HKLM\Software\Microsoft\Windows\CurrentVersion", "ProgramFilesDir", "REG_SZ",
     r"C:\Program Files"),
    (r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList", "ProgramData",
     "REG_EXPAND_SZ", r"C:\ProgramData"),
]


@pytest.fixture
def move_folders(machine):
    """Moves the machine's Program Files and ProgramData folders; Wine's are put back after."""
    def move(program_files, program_data):
        if machine.build == "native":
            machine.settings_env = {"CARRYOVER_PROGRAM_FILES": program_files,
                                    "CARRYOVER_PROGRAM_DATA": program_data}
            return
        for (key, name, kind, _), value in zip(WINE_FOLDERS, (program_files, program_data)):
            machine.wine("reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f")
    yield move
    if machine.build == "windows":
        for key, name, kind, standard in WINE_FOLDERS:
            machine.wine("reg", "add", key, "/v", name, "/t", kind, "/d", standard, "/f")


@pytest.mark.parametrize("program_files, program_data", [
    (r"C:\Moved\Apps", r"C:\Moved\Shared"),
    (r"C:\Program Files", r"C:\Data Moved"),
    (r"D:\Apps", r"E:\Shared"),
], ids=["both moved", "ProgramData moved", "other drives"])
def test_known_folders_elsewhere_carry_the_data(machine, move_folders, program_files,
                                                program_data):
    if machine.build == "windows" and not program_files.startswith("C:"):
        pytest.skip("the Wine prefix has no other drive to move them to")
    move_folders(program_files, program_data)
    data = machine.path(rf"{program_files}\NORVAKE\DAXO\{SERIAL}")
    backup = machine.path(rf"{program_data}\{SERIAL}")
    (data / "sub").mkdir(parents=True)
    (data / "sub" / "a.txt").write_bytes(b"kept")
    backup.parent.mkdir(parents=True, exist_ok=True)
    before = files(data)
    try:
        saved, kept, restored = cycle(machine, data, backup)
        assert (saved, kept, restored) == (0, before, 0)
        assert files(data) == before and not backup.exists()
        assert not machine.path(r"C:\ProgramData").joinpath(SERIAL).exists()
    finally:
        shutil.rmtree(machine.path(r"C:\Moved"), ignore_errors=True)
        shutil.rmtree(machine.path(r"C:\Data Moved"), ignore_errors=True)


@pytest.mark.parametrize("unknown", ["CARRYOVER_PROGRAM_FILES", "CARRYOVER_PROGRAM_DATA"])
def test_an_unknown_folder_stops_the_run_before_it_saves_nothing(machine, unknown):
    """A guessed folder would report "no data folder to save" while the real one is elsewhere."""
    if machine.build != "native":
        pytest.skip("Wine always names both folders")
    machine.settings_env = {unknown: ""}
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + OPT_IN)
    assert machine.run("BackupData").returncode == 3
    records = parse_trace(machine.read_log(LOG))
    assert ("ERR", "wmain",
            "Fatal Error: the Program Files or ProgramData folder is unknown!") in records


# ---- Read-only files ------------------------------------------------------------------------

READ_ONLY = ("locked.txt", "sub/also.txt")


def read_only_cycle(machine):
    """A data folder with read-only files, through a cycle; what reaches the data folder again."""
    data = machine.data_folder(SERIAL)
    backup = machine.backup_folder(SERIAL)
    (data / "sub").mkdir(parents=True)
    for name in (*READ_ONLY, "plain.txt"):
        (data / name).write_bytes(name.encode())
    backup.parent.mkdir(parents=True, exist_ok=True)
    machine.seed_registry(product())
    if machine.build == "native":
        give_to_nobody(machine)
    for name in READ_ONLY:
        (data / name).chmod(0o444)  # read-only, to the stand-in and to Wine alike
    before = files(data)
    saved, kept, restored = cycle(machine, data, backup)
    assert (saved, kept, restored) == (0, before, 0)
    assert files(data) == before
    for name in (*READ_ONLY, "plain.txt"):
        writable = bool((data / name).stat().st_mode & stat.S_IWUSR)
        assert writable == (name not in READ_ONLY), name


def test_read_only_file_survives_an_unelevated_cycle():
    """An unelevated run cannot flush the volume, so every file is flushed on its own through a
    handle open for writing, which a read-only file refuses until its mark is cleared."""
    with nobody_machine(BUILDS) as machine:
        machine.run = lambda *args, run=machine.run: run(*args, preexec_fn=become_nobody)
        read_only_cycle(machine)


def test_read_only_file_survives_a_cycle_under_wine(machine):
    """The copy check now compares a file's read-only mark: the shell's copy and the restore must
    carry it. (Wine refuses no flush of a read-only file to an administrator, so the flush's part
    is shown by the unelevated native run.)"""
    if machine.build != "windows":
        pytest.skip("the native build's elevated run flushes its volume whole")
    read_only_cycle(machine)


# ---- A link at the log path -------------------------------------------------------------------

def symbolic(target, link):
    link.symlink_to(target)


def hard(target, link):
    os.link(target, link)


@pytest.mark.parametrize("make_link", [symbolic, hard], ids=["symbolic link", "hard link"])
@pytest.mark.parametrize("destination", [2, 3], ids=["emptied at start", "appended"])
def test_a_link_at_the_log_path_is_never_written(machine, make_link, destination):
    """Whoever can write the log's folder could point the log of a SYSTEM run at any file."""
    if make_link is symbolic and machine.build == "windows":
        pytest.skip("Wine shows a host symbolic link as the file it points to, not a link")
    victim = machine.path(r"C:\victim.txt")
    victim.write_bytes(b"precious")
    log = machine.path(LOG)
    log.parent.mkdir(parents=True, exist_ok=True)
    make_link(victim, log)
    (machine.data_folder(SERIAL)).mkdir(parents=True)
    machine.seed_registry(product())
    machine.settings(FULL_TRACE.replace("Destination=2", f"Destination={destination}") + OPT_IN)
    assert machine.run("BackupData").returncode == 0
    assert victim.read_bytes() == b"precious"
    assert machine.backup_folder(SERIAL).is_dir()  # the run itself went on
    victim.unlink()


# ---- A long path to the exe -------------------------------------------------------------------

def test_a_long_path_to_the_exe_keeps_its_settings(machine):
    """A path cut at MAX_PATH would name another folder, with no settings file in it: no log,
    and no exit code for the installer to act on."""
    if machine.build == "windows":
        pytest.skip("Wine's profile functions open no settings file past MAX_PATH at all")
    deep, shown = machine.bin, str(machine.bin)
    if machine.build == "windows":
        shown = "C:\\" + str(machine.bin.relative_to(machine.drive_root("C"))).replace("/", "\\")
    while len(shown) + len("\\carryover.exe") < 300:
        deep, shown = deep / ("d" * 40), shown + "\\" + "d" * 40
    deep.mkdir(parents=True)
    exe = "carryover.exe" if machine.build == "windows" else "carryover"
    shutil.copy(machine.bin / exe, deep / exe)
    machine.bin = deep
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + OPT_IN)
    assert machine.run("BackupDate").returncode == 4  # a typo saves nothing: the opt-in says so
    assert ("TRC", "wmain", "strArgv = BackupDate") in parse_trace(machine.read_log(LOG))


# ---- A run that meets a fault -----------------------------------------------------------------

@pytest.mark.parametrize("opt_in, code", [(True, 3), (False, 0)], ids=["opted in", "default"])
@pytest.mark.parametrize("fault", ["bad_alloc", "terminate", "abort"])
def test_a_fault_ends_the_run_by_itself_with_the_settled_code(machine, monkeypatch, fault,
                                                              opt_in, code):
    """A test build of the tool meets the fault as the mode begins. A box would hold the
    installer for ever; the run ends on its own, with the code the opt-in settled at start-up."""
    if machine.build == "windows":
        shutil.copy(ROOT / "build/windows/carryover_faulty.exe", machine.bin / "carryover.exe")
    else:
        shutil.copy(NATIVE_BUILD / "carryover_faulty", machine.bin / "carryover")
    monkeypatch.setenv("CARRYOVER_TEST_FAULT", fault)
    machine.data_folder(SERIAL).mkdir(parents=True)
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + (OPT_IN if opt_in else ""))
    result = machine.run("BackupData")
    assert result.returncode == code
    records = parse_trace(machine.read_log(LOG))
    assert ("TRC", "wmain", "strArgv = BackupData") in records  # the log up to the fault is kept
    if fault == "bad_alloc":  # caught: the run's event says a fault ended it (ID 106, error)
        assert records[-1] == ("ERR", "wmain", "Fatal Error: std::bad_alloc")
        [(event_id, event_type, strings)] = machine.events(result)
        assert (event_id, event_type, strings[4]) == (106, 1, str(code))


# ---- Who counts as an administrator ---------------------------------------------------------

@pytest.mark.parametrize("token, elevated", [
    ((), "token-elevated=1 runs-elevated=1"),
    # An elevated token whose Administrators group serves for denying only, as an elevated
    # Backup Operator's lacks it: it may not make the Administrators an owner.
    (("without-administrators",), "token-elevated=1 runs-elevated=0"),
], ids=["administrator", "elevated without Administrators"])
def test_only_the_administrators_group_makes_a_run_elevated(machine, token, elevated):
    if machine.build != "windows":
        pytest.skip("tokens are Windows' own; the stand-in counts root as the administrators")
    out = machine.wine(str(machine.bin / "fileprobe.exe"), "elevation", *token).stdout
    assert out.decode().strip() == elevated
