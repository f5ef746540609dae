"""The entry on both builds: serial number lookup, paths, command word dispatch, exit code."""

import pytest

from machines import PRODUCT_KEY
from scenario import FULL_TRACE, LOG, messages, product, run

SERIAL_LINES = [
    ("TRC", "GetPCSerialNumber", "ENTER GetPCSerialNumber"),
    ("TRC", "GetPCSerialNumber", "lErrorCode = 0"),
    ("TRC", "GetPCSerialNumber", r"lErrorCode = 0x0, szPath = D:\Data\X7Y8\Zivido"),
    ("TRC", "GetPCSerialNumber", r"strLogPath = D:\Data\X7Y8"),
    ("TRC", "GetPCSerialNumber", "strPCSerialNumber = X7Y8"),
    ("TRC", "GetPCSerialNumber", "LEAVE GetPCSerialNumber"),
    ("TRC", "wmain", r"strDir1 = C:\Program Files\NORVAKE\DAXO\X7Y8, strDir2 = C:\ProgramData\X7Y8"),
]


@pytest.mark.parametrize("args, shown, mode", [
    ((), "(null)", None),
    (("BackupData",), "BackupData", "BackupDataAtInstallBegin"),
    (("backupdata",), "backupdata", "BackupDataAtInstallBegin"),
    (("BACKUPDATA", "RestoreData", "x"), "BACKUPDATA", "BackupDataAtInstallBegin"),
    (("rEsToReDaTa",), "rEsToReDaTa", "RestoreDataAtInstallEnd"),
    (("Backup",), "Backup", None),
    (("BackupDataX",), "BackupDataX", None),
    (("RestoreData ",), "RestoreData ", None),
    (("",), "", None),
])
def test_command_word_selects_the_mode(machine, args, shown, mode):
    records = run(machine, *args)
    assert records[:7] == SERIAL_LINES
    assert records[7] == ("TRC", "wmain", f"strArgv = {shown}")
    operations = {op for _, op, _ in records[8:]}
    if mode is None:
        assert len(records) == 8, "an unknown word does nothing and says nothing more"
    else:
        assert mode in operations


@pytest.mark.parametrize("value, serial", [
    (r"D:\Data\X7Y8\Zivido", "X7Y8"),
    ("X7Y8", "X7Y8"),
    (r"D:\Zivido\X7Y8\Zivido", "X7Y8"),
    (r"D:\Data\X7Y8\zivido", "zivido"),
    (r"\Sys\Zividoday", "Sysday"),
    (r"\Zivi\Zividodo", "Zivido"),  # what comes together is not searched again
    ("D:\\" + "A" * 508, "A" * 508),  # 511 units and the terminator: 1024 bytes
    (("dword", 0x00370058), "X7"),  # any type is read as UTF-16 text
    # 1024 bytes and no terminator (binary: Wine would add a terminator to a REG_SZ)
    (("hex", 3, ("D:\\Q" + "B" * 508).encode("utf-16-le")), "Q" + "B" * 508),
], ids=lambda v: str(v)[:24])
def test_serial_number_is_the_last_element_of_ziv_ido_path(machine, value, serial):
    records = run(machine, "nothing", registry=product(value))
    line = rf"strDir1 = C:\Program Files\NORVAKE\DAXO\{serial}, strDir2 = C:\ProgramData\{serial}"
    wmain = messages(records, "wmain")
    # a line is cut at its room, less the stamp and the source position (a line number of
    # main.cpp may have three digits)
    assert wmain[0] == line[:len(wmain[0])] and len(wmain[0]) >= min(len(line), 470)


@pytest.mark.parametrize("registry, codes", [
    ({}, None),  # no product key
    (product("D:\\" + "A" * 509), "0xea"),  # 512 units and the terminator: 1026 bytes
    ({PRODUCT_KEY: {"Other": "x"}}, "0x2"),
], ids=["no key", "oversized", "no value"])
def test_failed_lookup_stops_the_run(machine, registry, codes):
    machine.data_folder("X7Y8").mkdir(parents=True)
    records = run(machine, "BackupData", registry=registry)
    assert records[0] == ("TRC", "GetPCSerialNumber", "ENTER GetPCSerialNumber")
    assert ("ERR", "GetPCSerialNumber", "Error Code: 0x1") in records
    assert records[-1] == ("TRC", "GetPCSerialNumber", "LEAVE GetPCSerialNumber")
    if codes:
        assert messages(records)[2].startswith(f"lErrorCode = {codes}, szPath = ")
    assert not messages(records, "wmain"), "no paths, no command word"


@pytest.mark.parametrize("value", [r"D:\Data\X7Y8" + "\\", ""])
def test_empty_serial_number_ends_the_run_quietly(machine, value):
    records = run(machine, "BackupData", registry=product(value))
    assert records[-2] == ("TRC", "GetPCSerialNumber", "strPCSerialNumber = ")
    assert not messages(records, "wmain")
    assert not any(level == "ERR" for level, _, _ in records)


@pytest.mark.parametrize("value, shown", [
    (r"D:\Data\..", ".."),
    (r"D:\Data\.", "."),
    (r"D:\Data\*", "*"),
    (r"D:\Data\X?Y", "X?Y"),
    (r"D:\Data\C:", "C:"),
    (r"D:\Data\a/..", "a/.."),
    (r"D:\Data\name.", "name."),
    (r"D:\Data\name ", "name "),
    (r"D:\Data\a|b", "a|b"),
    ("D:\\Data\\a\tb", "a\tb"),
    (r"D:\Data\CON", "CON"),
    (r"D:\Data\com1.txt", "com1.txt"),
])
@pytest.mark.parametrize("mode", ["BackupData", "RestoreData"])
def test_hostile_serial_numbers_touch_nothing(machine, value, shown, mode):
    sentinels = [machine.path(r"C:\ProgramData\sentinel.txt"),
                 machine.path(r"C:\Program Files\NORVAKE\DAXO\sentinel\kept.txt")]
    for sentinel in sentinels:
        sentinel.parent.mkdir(parents=True, exist_ok=True)
        sentinel.write_text("keep me")
    records = run(machine, mode, registry=product(value))
    assert ("ERR", "GetPCSerialNumber", f"Invalid PC serial number: {shown}") in records
    assert not messages(records, "wmain")
    assert all(s.read_text() == "keep me" for s in sentinels)


def test_without_settings_only_errors_reach_the_default_log(machine):
    for folder in machine.local_app_data():
        (folder / "NORVAKE/GlintBoard").mkdir(parents=True, exist_ok=True)
    run(machine, "BackupData", registry={}, settings=None)
    logs = [f / "NORVAKE/GlintBoard/Brightness.txt" for f in machine.local_app_data()]
    texts = [l.read_bytes().decode("latin-1") for l in logs if l.exists()]
    assert len(texts) == 1
    lines = texts[0].splitlines()
    assert len(lines) == 1 and "[ERR] (GetPCSerialNumber): Error Code: 0x1" in lines[0]
    assert lines[0][:2].isdigit() and lines[0][12:14] == ": ", "stamped with the time of day"


DESTINATION_CASES = [
    # settings, runs, lines expected in the log file afterwards (None: no file)
    ("Destination=2\r\n", 2, 1),  # each run replaces the file
    ("Destination=3\r\n", 2, 2),  # runs accumulate
    ("Destination=0\r\n", 1, None),
    ("Destination=1\r\n", 1, None),
    ("Destination=4\r\n", 1, None),
]


@pytest.mark.parametrize("destination, runs, lines", DESTINATION_CASES)
def test_destinations(machine, destination, runs, lines):
    settings = f"Level=0\r\nTimeDateFormat=0\r\nLogFile={LOG}\r\n{destination}"
    for _ in range(runs):
        machine.seed_registry({})
        machine.settings(settings)
        result = machine.run("BackupData")
        assert result.returncode == 0
    log = machine.path(LOG)
    assert (len(machine.read_log(LOG).splitlines()) if log.exists() else None) == lines
    if destination == "Destination=4\r\n":
        assert b"[ERR] (GetPCSerialNumber): Error Code: 0x1" in result.stderr


def test_shared_log_untouched_when_no_record_passes(machine):
    machine.path(r"C:\logs").mkdir(parents=True)
    machine.path(LOG).write_text("older run\n")
    machine.seed_registry(product())
    machine.settings(f"Level=0\r\nDestination=2\r\nLogFile={LOG}\r\n")
    assert machine.run("nothing").returncode == 0
    assert machine.path(LOG).read_text() == "older run\n"


@pytest.mark.parametrize("log, written", [
    (r"C:\logs\one\trace.log", True),
    (r"C:\logs\one\two\trace.log", False),
    ("", False),
])
def test_missing_log_folder(machine, log, written):
    machine.path(r"C:\logs").mkdir(parents=True)
    run(machine, "nothing", settings=f"Level=3\r\nDestination=2\r\nLogFile={log}\r\n")
    if log:
        assert machine.path(log).exists() == written


@pytest.mark.parametrize("args", [("/?",), ("-h",), ("--help",), ("BackupData", "/Version")])
def test_a_usage_asked_for_runs_no_mode(machine, args):
    """A person at a console learns what the tool is; nothing is saved, traced or reported."""
    machine.data_folder("X7Y8").mkdir(parents=True)
    machine.seed_registry(product())
    machine.settings(FULL_TRACE + "[Result]\r\nExitCode=1\r\n")
    result = machine.run(*args)
    assert result.returncode == 0
    lines = result.stdout.decode("utf-8").splitlines()
    assert lines[0] == "carryover 1.0.0"
    assert any("BackupData /ExitCode=1" in line for line in lines)
    assert not machine.backup_folder("X7Y8").exists()
    assert not machine.path(LOG).exists()
    assert machine.events(result) == []
