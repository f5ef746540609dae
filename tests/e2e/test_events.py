"""The one event every run leaves in the Application log, on both builds: its ID, type and
strings agree with the trace's header, the outcome record and the process's exit code. The
stand-in keeps the log in a file of its machine; Wine's ReportEventW only prints the event on its
debug channels, which the Wine machine reads."""

import pathlib
import re
import resource
import shutil

import pytest

from machines import parse_trace
from scenario import FULL_TRACE, LOG
# machine: the scenario's machine, whose backup is cleared after each test
from test_result import (DATE, OPT_IN, SERIAL, backup, block_program_data, data, machine,  # noqa: F401
                         nothing, registry, squat_backup_path, wait_for)

VERSION = re.search(r"project\(carryover VERSION ([0-9.]+)",
                    (pathlib.Path(__file__).parents[2] / "CMakeLists.txt").read_text()).group(1)
INFORMATION, WARNING, ERROR = 4, 2, 1
SAVED, RESTORED, NOTHING_TO_DO, COPY_SET_ASIDE, AT_RISK, STOPPED = 100, 101, 102, 103, 104, 105
ROLLED_BACK = 107
BACKUP = r"C:\ProgramData" + "\\" + SERIAL
DATA = r"C:\Program Files\NORVAKE\DAXO" + "\\" + SERIAL


def hold_a_data_file(machine):
    """Runs BackupData while a data file cannot be copied: held open without sharing under Wine,
    too big for the run's file size limit natively."""
    data(machine)
    if machine.build == "native":
        (machine.data_folder(SERIAL) / "big.bin").write_bytes(bytes(256 * 1024))

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
        return machine.run("BackupData", preexec_fn=limit)
    holder, out = machine.start(str(machine.bin / "fileprobe.exe"), "lock",
                                DATA + r"\a.txt", "60000")
    try:
        wait_for(out, b"locked")
        return machine.run("BackupData")
    finally:
        holder.kill()
        holder.wait()


def restore_over_a_folder_made_since(machine):
    """BackupData, then the installation's service makes its own data folder before RestoreData."""
    assert machine.run("BackupData").returncode == 0
    machine.path(LOG).unlink()
    folder = machine.data_folder(SERIAL)
    gone = folder.with_name(folder.name + ".deleting")
    folder.rename(gone)  # a new folder before the old is deleted: Wine's file IDs are inodes
    folder.mkdir()
    (folder / "settings.xml").write_bytes(b"<defaults/>")
    shutil.rmtree(gone)
    return machine.run("RestoreData")


# the arguments (or a function that runs the tool), what the machine holds, its registry; the
# event's ID and type; the outcome text (None: no outcome record) and the exit code
CASES = {
    "saved": ("BackupData", data, registry(), SAVED, INFORMATION,
              "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate saved", 0),
    "restored": ("RestoreData", backup, registry(date="", saved=DATE), RESTORED, INFORMATION,
                 "RestoreData: data folder restored (1 file, 5 bytes); ActiveDate restored", 0),
    "a copy set aside": (restore_over_a_folder_made_since, data, registry(), COPY_SET_ASIDE,
                         WARNING, re.compile(r"RestoreData: data folder restored \(2 files, 2\.0 KB\); "
                                             r"the data folder made since is kept aside at "
                                             r"C:\\ProgramData\\X7Y8\.aside\\X7Y8\.kept\."
                                             r"[0-9A-F]{16}; ActiveDate kept by the installation"), 8),
    "first installation": ("BackupData", nothing, registry(date=None), NOTHING_TO_DO, INFORMATION,
                           "BackupData: no data folder to save; no ActiveDate to save", 0),
    "nothing to restore": ("RestoreData", nothing, registry(date=""), NOTHING_TO_DO, INFORMATION,
                           "RestoreData: no backup to restore; no saved ActiveDate to restore", 0),
    "saved, a part warned": ("BackupData", data, registry(date="", saved=DATE), SAVED, WARNING,
                             "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate empty, "
                             "the saved copy kept", 0),
    "no backup key yet": ("BackupData", data, registry(backup_key=False), SAVED, INFORMATION,
                          "BackupData: data folder saved (2 files, 2.0 KB); ActiveDate saved", 0),
    "held file": (hold_a_data_file, nothing, registry(), AT_RISK, ERROR,
                  re.compile(r"BackupData: data folder NOT saved: the copy is incomplete: "
                             r"C:\\Program Files\\NORVAKE\\DAXO\\X7Y8\\(a\.txt|big\.bin) "
                             r"\(error 0x[0-9a-f]+: .*\); ActiveDate saved"), 1),
    "file at the backup path": ("BackupData", lambda m: (data(m), squat_backup_path(m)),
                                registry(), SAVED, INFORMATION,
                                re.compile(r"BackupData: data folder saved \(2 files, 2\.0 KB\) "
                                           r"in C:\\ProgramData\\X7Y8\.[0-9A-F]{16}; "
                                           "ActiveDate saved"), 0),
    "no folder for the backup": ("BackupData", lambda m: (data(m), block_program_data(m)),
                                 registry(), AT_RISK, ERROR,
                                 "BackupData: data folder NOT saved: the backup folder cannot be "
                                 rf"made at {BACKUP}; ActiveDate saved", 1),
    "typo": ("BackupDate", data, registry(), STOPPED, ERROR, None, 4),
    "a switch not understood": (lambda m: m.run("BackupData", "/Levle=3"), data, registry(), SAVED,
                                WARNING, "BackupData: data folder saved (2 files, 2.0 KB); "
                                "ActiveDate saved", 4),
    "a rollback's restore": (lambda m: m.run("RestoreData", "/Rollback"), nothing,
                             registry(date=""), ROLLED_BACK, INFORMATION,
                             "RestoreData (rollback): no backup to restore; no saved ActiveDate to "
                             "restore", 0),
    "rejected serial number": ("BackupData", data, registry(ziv_ido_path=r"D:\Data\.."), STOPPED,
                               ERROR, None, 3),
    "no serial number": ("BackupData", data, registry(ziv_ido_path="D:\\Data\\"), NOTHING_TO_DO,
                         INFORMATION, None, 0),
}


@pytest.mark.parametrize("case", list(CASES))
def test_event_header_outcome_and_exit_code_agree(machine, case):
    how, prepare, keys, event_id, event_type, outcome, code = CASES[case]
    prepare(machine)
    machine.seed_registry(keys)
    machine.settings(FULL_TRACE + OPT_IN)
    result = how(machine) if callable(how) else machine.run(how)
    records = parse_trace(machine.read_log(LOG))

    assert result.returncode == code
    events = machine.events(result)
    assert len(events) == 1, "one event per run"
    got_id, got_type, strings = events[0]
    assert (got_id, got_type) == (event_id, event_type)
    assert bool(alerts(events)) >= (code != 0), "a run that exits with a code is alerted"
    description, text, data_folder, backup_folder, exit_code, version, installation = strings
    assert (exit_code, version) == (str(code), VERSION)
    assert description == f"{text}\r\nExit code: {code}\r\ncarryover {VERSION}" + (
        f"\r\nInstallation: {installation}" if installation else "")
    # the installation the run belongs to, as its trace says: the one its BackupData began
    traced = [m.split()[1] for _, op, m in records if op == "Installation"]
    assert [installation] == (traced[-1:] or [""])

    header = [m for level, op, m in records if op == "TraceHeader"]
    assert records[0][:2] == ("INF", "TraceHeader")
    assert header[0].startswith(f"carryover {VERSION}, account ")
    assert "ExitCode=1 (settings file)" in header[1]

    outcomes = [r for r in records if r[1] == "wmain" and r[0] != "TRC" and
                not r[2].startswith("Switch ignored: ")]
    if outcome is None:
        assert not outcomes, "no mode, no outcome record"
        assert (data_folder, backup_folder) == ("", "")
        return
    assert outcome.fullmatch(text) if isinstance(outcome, re.Pattern) else text == outcome
    assert outcomes == [(records[-1][0], "wmain", f"{text}; exit code {code}")]
    assert {ERROR: "ERR", WARNING: "WRN", INFORMATION: "INF"}[event_type] == records[-1][0]
    assert (data_folder, backup_folder) == (DATA, BACKUP)


# The fleet queries of the installer's guide, as their filters select events: Get-WinEvent returns
# the newest first.
def last_run(events):
    """Id!=107: the last run of an installation, not of a rollback."""
    return next((e for e in reversed(events) if e[0] != ROLLED_BACK), None)


def alerts(events):
    """Level=2,3: every error and warning."""
    return [e for e in events if e[1] in (ERROR, WARNING)]


def test_after_a_failed_backup_and_its_rollback_the_last_run_is_the_failure(machine):
    """Windows Installer runs the rollback's RestoreData after a BackupData that failed: its event
    is the newest, and must not read as the installation's success."""
    machine.seed_registry(registry())
    machine.settings(FULL_TRACE + OPT_IN)
    failed = hold_a_data_file(machine)
    assert failed.returncode == 1
    events = machine.events(failed)
    rollback = machine.run("RestoreData", "/Rollback")
    events += machine.events(rollback)
    assert [e[0] for e in events] == [AT_RISK, ROLLED_BACK]
    assert last_run(events)[0] == AT_RISK and last_run(events)[2][4] == "1"
    assert alerts(events) == events[:1]


def installations(events):
    """{installation id: [event ids of its runs]}, oldest first, as a fleet groups them by the
    seventh string."""
    runs = {}
    for event_id, _, strings in events:
        if len(strings) > 6 and strings[6]:
            runs.setdefault(strings[6], []).append(event_id)
    return runs


def test_the_runs_of_one_installation_carry_its_id(machine):
    """Each BackupData begins an installation; its RestoreData and its rollback carry the same
    id. The guide's queries find the last installation's runs by it, and an installation whose
    RestoreData never reported: killed, crashed, or failed after its backup."""
    data(machine)
    machine.seed_registry(registry())
    machine.settings(FULL_TRACE + OPT_IN)
    events = []
    for args in (("BackupData",), ("RestoreData",), ("BackupData",), ("RestoreData", "/Rollback"),
                 ("BackupData",)):
        result = machine.run(*args)
        assert result.returncode == 0, args
        events += machine.events(result)
    first, second, third = installations(events)
    assert installations(events) == {first: [SAVED, RESTORED], second: [SAVED, ROLLED_BACK],
                                     third: [SAVED]}
    # the last installation: the newest event's id, and every event of it
    last = events[-1][2][6]
    assert [e[0] for e in events if e[2][6] == last] == [SAVED]
    # an installation whose RestoreData never reported: a BackupData and nothing after it
    assert [i for i, runs in installations(events).items() if runs == [SAVED]] == [third]


def test_a_run_without_a_trace_still_writes_its_event(machine):
    data(machine)
    machine.seed_registry(registry())
    machine.settings("Destination=0\r\n")
    result = machine.run("BackupData", "/ExitCode=1")
    assert result.returncode == 0
    [(event_id, event_type, strings)] = machine.events(result)
    assert (event_id, event_type, strings[4]) == (SAVED, INFORMATION, "0")
