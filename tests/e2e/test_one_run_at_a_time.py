"""Two runs for one serial number at once, as an installer started twice makes them: the second
waits for the first, within a bound, and only then looks at the data folder and the backup. The
first is the test build of the tool paused right after its walk, lock held; nothing here waits
for a fixed time, only for what a run writes."""

import json
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from machines import NATIVE_BUILD, ROOT, WINE_EVENT_CHANNELS, parse_trace, wine_events
from scenario import FULL_TRACE, make_tree, product

SERIAL = "X7Y8"
LOCK = rf"Global\carryover.{SERIAL}"
FILES = {"daxo.db": b"customer rows" * 100, "sub/notes.txt": b"notes"}
SECOND_LOG = r"C:\logs\second.log"


class Running:
    """A run of the tool left going, its output in files (see WineMachine.wine_once)."""

    def __init__(self, machine, program, args, fault=None):
        self.machine = machine
        env = machine.env() if machine.build == "native" else machine.env(WINE_EVENT_CHANNELS)
        env.pop("CARRYOVER_TEST_FAULT", None)
        if fault:
            env["CARRYOVER_TEST_FAULT"] = fault
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        command = [str(program), *args]
        if machine.build == "windows":
            command = ["wine", *command]
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err, cwd=machine.work)

    def finish(self, seconds=300):
        code = self.process.wait(timeout=seconds)
        self.err.seek(0)
        return code, self.err.read()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=60)


def program(machine, name):
    """The tool, or its test build, as the machine runs it."""
    if machine.build == "native":
        return NATIVE_BUILD / name
    target = machine.bin / f"{name}.exe"
    if not target.exists():  # a copy over the exe of a run still going would change its code
        shutil.copy(ROOT / f"build/windows/{name}.exe", target)
    return target


def wait_until(condition, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"never: {what}"
        time.sleep(0.05)


def log_text(machine, windows_path):
    path = machine.path(windows_path)
    return machine.read_log(windows_path) if path.exists() else ""


def events(machine, run_err):
    if machine.build == "windows":
        return wine_events(run_err)
    log = machine.root / "events.jsonl"
    return [(e["id"], e["type"], e["strings"])
            for e in map(json.loads, log.read_text(encoding="utf-8").splitlines())]


@pytest.fixture
def paused(machine):
    """A BackupData of the test build, paused after its walk with the lock held."""
    folder = machine.data_folder(SERIAL)
    make_tree(folder, FILES)
    machine.seed_registry(product())
    machine.settings(FULL_TRACE)
    first = Running(machine, program(machine, "carryover_faulty"), ["BackupData", "/ExitCode=1"],
                    fault="pause-after-walk")
    walked = folder.with_name(SERIAL + ".walked")
    wait_until(lambda: walked.is_dir() or first.process.poll() is not None, "the walk ended")
    assert walked.is_dir(), first.finish()
    yield first, folder.with_name(SERIAL + ".go")
    if first.process.poll() is None:
        first.kill()
    shutil.rmtree(walked, ignore_errors=True)
    shutil.rmtree(machine.backup_folder(SERIAL), ignore_errors=True)


SECOND = ["/ExitCode=1", "/Destination=3", "/Level=3", rf"/LogFile={SECOND_LOG}"]


def test_a_second_run_waits_and_then_acts_on_what_the_first_left(machine, paused):
    first, go = paused
    second = Running(machine, program(machine, "carryover"), ["BackupData", *SECOND])
    wait_until(lambda: "waiting for it" in log_text(machine, SECOND_LOG), "the second run waits")
    records = parse_trace(log_text(machine, SECOND_LOG))
    assert ("WRN", "TakeRunLock", f"Another run of the tool for {SERIAL} holds {LOCK}: waiting "
            "for it, at most 900 seconds") in records
    assert not [r for r in records if r[1] == "BackupDataAtInstallBegin"], "it did nothing yet"
    assert second.process.poll() is None

    go.mkdir()
    assert first.finish()[0] == 0
    code, err = second.finish()
    assert code == 0
    records = parse_trace(log_text(machine, SECOND_LOG))
    outcome = records[-1]
    assert outcome[:2] == ("INF", "wmain")
    assert outcome[2].startswith("BackupData: data folder saved")
    assert " seconds for another run for the same serial number; exit code 0" in outcome[2]
    [(event_id, _, strings)] = events(machine, err)[-1:]
    assert event_id == 100 and "for another run for the same serial number" in strings[1]


def test_a_run_held_off_past_the_bound_stops_before_its_mode(machine, paused):
    first, go = paused
    second = Running(machine, program(machine, "carryover_faulty"), ["RestoreData", *SECOND],
                     fault="short-lock-wait")
    code, err = second.finish()
    assert code == 19, "the product may have no data folder: do not start it"
    records = parse_trace(log_text(machine, SECOND_LOG))
    assert ("ERR", "TakeRunLock", f"Another run of the tool for {SERIAL} held {LOCK} for more "
            "than 2 seconds; nothing done") in records
    assert not [r for r in records if r[1] == "RestoreDataAtInstallEnd"]
    [(event_id, _, strings)] = events(machine, err)[-1:]
    assert event_id == 105 and strings[1] == (
        f"RestoreData: stopped before its mode: another run for the same serial number held "
        f"{LOCK} for more than 2 seconds; nothing saved")
    go.mkdir()
    assert first.finish()[0] == 0


def test_a_run_after_one_that_was_killed_holding_the_lock_goes_on(machine, paused):
    """Windows gives the next waiter a mutex whose owner ended without releasing it as abandoned;
    Wine, for a process killed from the host, as released: the run goes on either way."""
    first, _ = paused
    first.kill()
    second = Running(machine, program(machine, "carryover"), ["BackupData", *SECOND])
    code, _ = second.finish()
    records = parse_trace(log_text(machine, SECOND_LOG))
    assert code == 0
    assert records[-1][2].startswith("BackupData: data folder saved")
    if machine.build == "native":
        assert ("WRN", "TakeRunLock", f"A run of the tool for {SERIAL} ended without giving up "
                f"{LOCK}; going on with what it left") in records
        assert records[-1][2].endswith(
            "; after a run for the same serial number that was cut short; exit code 0")
