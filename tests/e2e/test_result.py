"""What a run tells its installer, on both builds: one outcome record at the end of every mode's
run, whatever the settings, and an exit code that says what is at risk only when the settings file
asks for one ([Result] ExitCode=1). Each code comes from a real run; without the opt-in every run
exits 0."""

import resource
import re
import shutil
import time

import pytest

from machines import BACKUP_KEY, PRODUCT_KEY, parse_trace
from scenario import FULL_TRACE, LOG, product

SERIAL = "X7Y8"
DATE = "2026-03-14 09:26:53"
OPT_IN = "[Result]\r\nExitCode=1\r\n"
TOO_LONG = ("hex", 1, ("9" * 520).encode("utf-16-le"))  # more than a read takes


def registry(date=DATE, saved=None, backup_key=True, ziv_ido_path=rf"D:\Data\{SERIAL}\Zivido"):
    """The product key with ZivIdoPath and, unless None, ActiveDate; the backup key with its
    saved copy unless None, or no backup key at all."""
    keys = product(ziv_ido_path, **({} if date is None else {"ActiveDate": date}))
    if backup_key:
        keys[BACKUP_KEY] = {} if saved is None else {"ActiveDate": saved}
    return keys


def data(machine):
    machine.path(r"C:\ProgramData").mkdir(parents=True, exist_ok=True)
    folder = machine.data_folder(SERIAL)
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_bytes(b"hello")
    (folder / "sub" / "b.bin").write_bytes(b"x" * 2048)
    return folder


def backup(machine):
    """A backup of the tool's own, recorded with its access."""
    folder = machine.backup_folder(SERIAL)
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_bytes(b"hello")
    assert machine.record(SERIAL, "Backup", r"C:\ProgramData" + "\\" + SERIAL,
                          lists=True) != "error"
    return folder


def squat_backup_path(machine):
    machine.path(r"C:\ProgramData").mkdir(parents=True, exist_ok=True)
    machine.backup_folder(SERIAL).write_bytes(b"in the way")


def block_program_data(machine):
    """No folder can be made at the backup path or beside it."""
    if machine.build != "native":
        pytest.skip("the Wine prefix's own ProgramData must stay")
    shutil.rmtree(machine.backup_folder(SERIAL).parent, ignore_errors=True)
    machine.backup_folder(SERIAL).parent.write_bytes(b"in the way")


def nothing(machine):
    pass


# mode, what the machine holds, its registry, the outcome record's level and text, the exit code
CASES = {
    "everything saved": (
        "BackupData", data, registry(), "INF",
        "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate saved", 0),
    "first installation": (
        "BackupData", nothing, registry(), "INF",
        "BackupData: no data folder to save; ActiveDate saved", 0),
    "no ActiveDate": (
        "BackupData", data, registry(date=None), "INF",
        "BackupData: data folder saved (2 files, 2.0 KB); no ActiveDate to save", 0),
    "empty ActiveDate": (
        "BackupData", data, registry(date=""), "INF",
        "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate saved (empty)", 0),
    "empty ActiveDate beside a saved one": (
        "BackupData", data, registry(date="", saved=DATE), "WRN",
        "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate empty, the saved copy kept",
        0),
    "file at the backup path": (
        "BackupData", lambda m: (data(m), squat_backup_path(m)), registry(), "INF",
        re.compile(r"BackupData: data folder saved \(2 files, 2\.0 KB\) in "
                   r"C:\\ProgramData\\X7Y8\.[0-9A-F]{16}; ActiveDate saved"), 0),
    "no folder can be made for the backup": (
        "BackupData", lambda m: (data(m), block_program_data(m)), registry(), "ERR",
        r"BackupData: data folder NOT saved: the backup folder cannot be made at "
        r"C:\ProgramData\X7Y8; ActiveDate saved", 1),
    "no backup key yet": (
        "BackupData", data, registry(backup_key=False), "INF",
        "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate saved", 0),
    "ActiveDate too long": (
        "BackupData", data, registry(date=TOO_LONG), "ERR",
        "BackupData: data folder saved (2 files, 2.0 KB); "
        "ActiveDate NOT saved: the product's value cannot be read (error 0xea)", 2),
    "neither saved": (
        "BackupData", lambda m: (data(m), block_program_data(m)), registry(date=TOO_LONG), "ERR",
        r"BackupData: data folder NOT saved: the backup folder cannot be made at "
        r"C:\ProgramData\X7Y8; ActiveDate NOT saved: the product's value cannot be read "
        "(error 0xea)", 3),
    "restored": (
        "RestoreData", backup, registry(date="", saved=DATE), "INF",
        "RestoreData: data folder restored (1 file, 5 bytes); ActiveDate restored", 0),
    "installation kept its own": (
        "RestoreData", lambda m: (data(m), backup(m)), registry(), "INF",
        "RestoreData: data folder kept by the installation; ActiveDate kept by the installation",
        0),
    "nothing to restore": (
        "RestoreData", nothing, registry(date=""), "INF",
        "RestoreData: no backup to restore; no saved ActiveDate to restore", 0),
    "kept data folder lacks names": (
        "RestoreData", lambda m: (backup(m), m.data_folder(SERIAL).mkdir(parents=True),
                                  (m.data_folder(SERIAL) / "new.txt").write_bytes(b"new")),
        registry(), "ERR",
        "RestoreData: data folder NOT restored: the installation left a data folder that lacks "
        r"files of the backup; the backup is kept in C:\ProgramData\X7Y8; "
        "ActiveDate kept by the installation", 1),
    "saved ActiveDate unreadable": (
        "RestoreData", nothing, registry(date="", saved=TOO_LONG), "ERR",
        "RestoreData: no backup to restore; "
        "ActiveDate NOT restored: the saved copy cannot be read (error 0xea)", 2),
    "product value gone, saved copy kept": (
        "RestoreData", nothing, registry(date=None, saved=DATE), "ERR",
        "RestoreData: no backup to restore; ActiveDate NOT restored: the product's value cannot "
        "be read (error 0x2); the saved copy is kept", 2),
}


def run(machine, mode, keys, opt_in, *, preexec_fn=None):
    machine.seed_registry(keys)
    machine.settings(FULL_TRACE + (OPT_IN if opt_in else ""))
    result = (machine.run(mode) if preexec_fn is None
              else machine.run(mode, preexec_fn=preexec_fn))
    log = machine.path(LOG)
    return result.returncode, parse_trace(machine.read_log(LOG)) if log.exists() else []


@pytest.fixture
def machine(machine):
    """The Wine prefix outlives a test, so the backup a test made there is cleared."""
    yield machine
    backup_path = machine.backup_folder(SERIAL)
    if backup_path.is_file():
        backup_path.unlink()
    shutil.rmtree(backup_path, ignore_errors=True)


@pytest.mark.parametrize("opt_in", [True, False], ids=["opted in", "default"])
@pytest.mark.parametrize("case", list(CASES))
def test_outcome_record_and_exit_code(machine, case, opt_in):
    mode, prepare, keys, level, text, code = CASES[case]
    prepare(machine)
    returncode, records = run(machine, mode, keys, opt_in)
    ending = f"; exit code {code if opt_in else 0}"
    if isinstance(text, re.Pattern):
        assert records[-1][:2] == (level, "wmain") and records[-1][2].endswith(ending) and \
            text.fullmatch(records[-1][2][:-len(ending)]), records[-1]
    else:
        assert records[-1] == (level, "wmain", text + ending)
    assert [r for r in records if r[1] == "wmain" and r[0] != "TRC"] == [records[-1]], \
        "one outcome record per run"
    assert returncode == (code if opt_in else 0)


@pytest.mark.parametrize("opt_in", [True, False], ids=["opted in", "default"])
@pytest.mark.parametrize("args, keys, code", [
    (("BackupDate",), registry(), 4),  # a typo saves nothing
    ((), registry(), 4),
    (("BackupDate",), {}, 4),  # even when the run stops before the word is read
    (("BackupData",), {}, 0),  # no product key: nothing the tool could judge
    (("BackupData",), registry(ziv_ido_path=r"D:\Data" + "\\"), 0),  # no serial number
    (("BackupData",), registry(ziv_ido_path=r"D:\Data\.."), 3),  # a folder it cannot check
    # restored nothing: the product may start without its data
    (("RestoreData",), registry(ziv_ido_path=r"D:\Data\*"), 19),
], ids=["typo", "no word", "typo, no product key", "no product key", "no serial number",
        "rejected serial number", "rejected serial number, restore"])
def test_runs_that_reach_no_mode(machine, args, keys, code, opt_in):
    data(machine)
    machine.seed_registry(keys)
    machine.settings(FULL_TRACE + (OPT_IN if opt_in else ""))
    result = machine.run(*args)
    assert result.returncode == (code if opt_in else 0)
    records = parse_trace(machine.read_log(LOG))
    assert not [r for r in records if r[1] == "wmain" and r[0] != "TRC"], "no mode, no outcome"


def assert_copy_incomplete_named(records):
    """The outcome, and so the event, names the entry that stopped the copy."""
    level, op, outcome = records[-1]
    assert (level, op) == ("ERR", "wmain")
    assert outcome.startswith(rf"BackupData: data folder NOT saved: the copy is incomplete: "
                              rf"C:\Program Files\NORVAKE\DAXO\{SERIAL}" "\\")
    assert outcome.endswith("; ActiveDate saved; exit code 1")


def test_a_data_file_that_cannot_be_read_is_reported(machine):
    """A file held open without read sharing (a service's database) or one that cannot be
    written whole: the copy is incomplete and the backup is not saved."""
    folder = data(machine)
    if machine.build == "windows":
        holder, out = machine.start(str(machine.bin / "fileprobe.exe"), "lock",
                                    rf"C:\Program Files\NORVAKE\DAXO\{SERIAL}\a.txt", "60000")
        try:
            wait_for(out, b"locked")
            returncode, records = run(machine, "BackupData", registry(), True)
        finally:
            holder.kill()
            holder.wait()
    else:
        (folder / "big.bin").write_bytes(bytes(256 * 1024))

        def limit():  # the big file cannot be written whole; the log can
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
        returncode, records = run(machine, "BackupData", registry(), True, preexec_fn=limit)
    assert_copy_incomplete_named(records)
    assert returncode == 1
    assert (folder / "a.txt").read_bytes() == b"hello"
    # the reason is the system's: from opening the entry the copy left out, held without sharing
    # under Wine; natively it opens, and the destination's is the shell's: a full disk
    reason = ("(error 0x20: " if machine.build == "windows" else
              "(error 0x70: There is not enough space on the disk.)")
    [incomplete] = [m for level, _, m in records if level == "ERR" and m.startswith("Copy incomplete")]
    assert reason in incomplete, incomplete
    assert reason in records[-1][2], "the outcome, and with it the event, names it too"


@pytest.mark.parametrize("mode, prepare, outcome, code", [
    ("BackupData", data,
     r"BackupData: data folder NOT saved: not enough free space on C:\: needs 64.0 MB, has 1000 "
     "bytes; ActiveDate saved", 1),
    ("RestoreData", backup,
     r"RestoreData: data folder NOT restored: the copy back failed: not enough free space on "
     r"C:\: needs 64.0 MB, has 1000 bytes; the backup is kept in C:\ProgramData\X7Y8; "
     "ActiveDate kept by the installation",
     17),
], ids=["backup", "restore"])
def test_a_copy_the_volume_cannot_take_is_not_begun(native, monkeypatch, mode, prepare, outcome,
                                                    code):
    """The stand-in's volume says it has 1000 bytes free; the copy needs its files in whole
    clusters and 64 MB to spare."""
    machine = native
    prepare(machine)
    monkeypatch.setenv("CARRYOVER_FREE_SPACE", "1000")
    returncode, records = run(machine, mode, registry(), True)
    assert records[-1] == ("ERR", "wmain", f"{outcome}; exit code {code}")
    assert returncode == code
    if mode == "BackupData":
        assert not any(machine.backup_folder(SERIAL).rglob("*"))
    else:
        assert not machine.data_folder(SERIAL).exists()
        assert (machine.backup_folder(SERIAL) / "a.txt").read_bytes() == b"hello"


def wait_for(out, text, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out.seek(0)
        if text in out.read():
            return
        time.sleep(0.1)
    raise AssertionError(f"the helper never printed {text!r}")


def data_too_deep(machine):
    """A data folder with a file whose path passes MAX_PATH: Windows' shell copy leaves it out,
    and so does the stand-in's."""
    deep = data(machine) / ("d" * 120) / ("e" * 120)
    deep.mkdir(parents=True)
    (deep / "far.txt").write_bytes(b"far away")


def test_a_path_longer_than_the_platform_allows_is_reported(machine):
    """The copy check sees the file the copy left out."""
    data_too_deep(machine)
    returncode, records = run(machine, "BackupData", registry(), True)
    assert_copy_incomplete_named(records)
    assert returncode == 1


LOG_SWITCHES = ["/level=3", "/DESTINATION=2", "/TimeDateFormat=0", rf"/LogFile={LOG}"]
ELSEWHERE = "Level=0\r\nDestination=3\r\nLogFile=C:\\logs\\other.log\r\n[Result]\r\nExitCode=0\r\n"


# the settings file, the switches after the word, the machine, the exit code, the ERR records
# about switches
@pytest.mark.parametrize("settings, switches, prepare, code, refused", [
    (None, LOG_SWITCHES + ["/ExitCode=1"], data_too_deep, 1, []),
    (ELSEWHERE, LOG_SWITCHES + ["/exitcode=1"], data_too_deep, 1, []),
    (FULL_TRACE + OPT_IN, ["/ExitCode=0"], data_too_deep, 0, []),
    (FULL_TRACE + OPT_IN, ["/Levle=3", "stray"], data, 4,
     ["Switch ignored: /Levle=3 (no such setting)"]),
    (FULL_TRACE + OPT_IN, ["/Level=9"], data_too_deep, 5,
     ["Switch ignored: /Level=9 (takes a number from 0 to 3)"]),
    (FULL_TRACE, ["/Levle=3"], data, 4, ["Switch ignored: /Levle=3 (no such setting)"]),
    (FULL_TRACE, ["/ExitCode:1"], data_too_deep, 5,
     ["Switch ignored: /ExitCode:1 (write it /ExitCode=<value>)"]),
    (FULL_TRACE, ["/Exitcode=l"], data_too_deep, 5,
     ["Switch ignored: /Exitcode=l (takes a number from 0 to 3)"]),
    (FULL_TRACE, ["ExitCode=1"], data, 4, ["Switch ignored: ExitCode=1 (write it /ExitCode=<value>)"]),
    (FULL_TRACE, ["-exitcode=0", "/Levle=3"], data_too_deep, 0,
     ["Switch ignored: -exitcode=0 (write it /ExitCode=<value>)",
      "Switch ignored: /Levle=3 (no such setting)"]),
], ids=["no settings file", "over the file's", "opt-in turned off", "typo, opted in",
        "out of range, opted in", "typo, default", "colon for equals", "unreadable value",
        "no slash", "ExitCode=0 misspelt"])
def test_switches_override_the_settings_file(machine, settings, switches, prepare, code, refused):
    """A switch not understood is reported and leaves its setting to the file, and the mode
    runs all the same: an installer that ignores the code loses nothing over a typo. It turns
    the codes on, since it may be the opt-in itself; only a 0 given keeps them off."""
    prepare(machine)
    machine.seed_registry(registry())
    machine.settings(settings)
    result = machine.run("BackupData", *switches)
    records = parse_trace(machine.read_log(LOG))
    assert result.returncode == code
    assert [m for level, _, m in records if level == "ERR" and m.startswith("Switch")] == refused
    assert records[-1][1] == "wmain" and records[-1][2].startswith("BackupData: data folder"), \
        "the mode ran"
    assert not machine.path(r"C:\logs\other.log").exists()


def install_folder_a_file(machine):
    """A backup to restore, and no folder can be made where the data folder goes."""
    backup(machine)
    folder = machine.data_folder(SERIAL).parent
    folder.parent.mkdir(parents=True, exist_ok=True)
    folder.write_bytes(b"in the way")


def kept_folder_lacking_names(machine):
    backup(machine)
    machine.data_folder(SERIAL).mkdir(parents=True)
    (machine.data_folder(SERIAL) / "new.txt").write_bytes(b"new")


@pytest.mark.parametrize("mode, prepare, keys, every, only_not_restored", [
    ("RestoreData", install_folder_a_file, registry(), 1 | 16, 16),
    ("RestoreData", kept_folder_lacking_names, registry(), 1, 0),
    ("RestoreData", data, registry(ziv_ido_path=r"D:\Data\*"), 3 | 16, 16),
    ("BackupData", lambda m: (data(m), block_program_data(m)), registry(), 1, 1),
], ids=["nothing restored", "a kept folder for an administrator", "stopped before its mode",
        "BackupData takes 3 for 1"])
def test_exit_code_3_fails_only_a_restore_that_left_the_product_without_its_data(
        machine, mode, prepare, keys, every, only_not_restored):
    """For a Windows Installer step that fails on any code but 0: the upgrade should roll back
    only when the product would start without the customer's data."""
    prepare(machine)
    for switch, code in (("/ExitCode=1", every), ("/ExitCode=3", only_not_restored)):
        machine.seed_registry(keys)
        machine.settings(FULL_TRACE)
        assert machine.run(mode, switch).returncode == code, switch
