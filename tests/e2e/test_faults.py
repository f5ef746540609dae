"""Faults on both builds: a copy that breaks off, a damaged registry, a log that cannot be
written, garbage settings, an unreadable file. Whatever happens the tool exits 0, says what
failed, and whichever folder holds the only copy of the data is left byte for byte as it was."""

import contextlib
import fcntl
import os
import random
import resource
import shutil

import pytest

from conftest import BUILDS
from machines import (BACKUP_ROOT, INSTALL_FOLDER, become_nobody, give_to_nobody, nobody_machine,
                      parse_trace)
from scenario import FULL_TRACE, LOG, product

SERIAL = "X7Y8"
DATA = rf"{INSTALL_FOLDER}\{SERIAL}"
BACKUP = rf"{BACKUP_ROOT}\{SERIAL}"
# mode: (the folder operation, the date operation that follows it, the folder it copies from)
OPERATIONS = {"BackupData": ("BackupDataAtInstallBegin", "BackupActiveDateTime", DATA),
              "RestoreData": ("RestoreDataAtInstallEnd", "RestoreActiveDateTime", BACKUP)}

# Small files first and one big one, so that a copy limited to LIMIT bytes a file breaks off
# part-way through the tree.
LIMIT = 64 * 1024
TREE = {
    "a.txt": b"first",
    "sub/b.txt": b"second",
    "sub/deep/c.bin": bytes(range(256)) * 8,
    "z-big.bin": random.Random(3).randbytes(4 * LIMIT),
    "zz-after/d.txt": b"after the big one",
}


def make_tree(root, files=TREE):
    for name, data in files.items():
        path = root.joinpath(*name.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def contents(root):
    """{relative path: bytes} of every file below root, read as root."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


def only_native(machine, why):
    if machine.build != "native":
        pytest.skip(f"cannot be made under Wine: {why}")


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def run_tool(machine, mode, preexec_fn=None):
    """One run, which must end with exit code 0 whatever went wrong."""
    result = machine.run(mode) if preexec_fn is None else machine.run(mode, preexec_fn=preexec_fn)
    assert result.returncode == 0, result.stderr.decode(errors="replace")


def fault_run(machine, mode, preexec_fn=None):
    """Runs one mode with full tracing; returns the records (none when the log is missing)."""
    machine.seed_registry(product())
    machine.settings(FULL_TRACE)
    run_tool(machine, mode, preexec_fn)
    log = machine.path(LOG)
    return parse_trace(machine.read_log(LOG)) if log.exists() else []


def stage(machine, mode):
    """Puts TREE where the mode reads it; returns (source folder, its contents)."""
    machine.path(INSTALL_FOLDER).mkdir(parents=True, exist_ok=True)
    machine.path(BACKUP_ROOT).mkdir(parents=True, exist_ok=True)
    source = machine.data_folder(SERIAL) if mode == "BackupData" else machine.backup_folder(SERIAL)
    make_tree(source)
    if mode == "RestoreData":  # a backup of the tool's own
        assert machine.record(SERIAL, "Backup", BACKUP) != "error"
    return source, contents(source)


def assert_copy_failed(machine, records, mode, source, before):
    """The failure is reported, the run goes on, and the only copy is as it was; a restore
    clears what its copy made, so that the next run copies again."""
    folder_op, date_op, source_path = OPERATIONS[mode]
    assert any(level == "ERR" and op == folder_op and
               m.startswith(f"Copy incomplete: {source_path}") for level, op, m in records), records
    assert records[-2] == ("TRC", date_op, f"LEAVE {date_op}"), "the run goes on to the date"
    level, op, outcome = records[-1]
    assert (level, op) == ("ERR", "wmain") and outcome.startswith(f"{mode}: data folder NOT ")
    assert contents(source) == before
    if mode == "RestoreData":
        assert not machine.data_folder(SERIAL).exists()


@pytest.fixture
def machine(machine):
    """The Wine prefix outlives a test, so the backup a test made there is cleared."""
    yield machine
    shutil.rmtree(machine.backup_folder(SERIAL), ignore_errors=True)


# ---- A copy that breaks off -------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["BackupData", "RestoreData"])
def test_copy_cut_short_by_a_file_size_limit_keeps_the_only_copy(machine, mode):
    only_native(machine, "no per-process file size limit reaches a Windows program")
    source, before = stage(machine, mode)
    records = fault_run(machine, mode, preexec_fn=limit_file_size)
    assert_copy_failed(machine, records, mode, source, before)


def test_restore_under_a_file_where_the_install_folder_should_be(machine):
    source, before = stage(machine, "RestoreData")
    install = machine.path(INSTALL_FOLDER)
    shutil.rmtree(install)
    install.write_bytes(b"in the way")
    records = fault_run(machine, "RestoreData")
    staging = rf"{INSTALL_FOLDER}\~{SERIAL[1:]}"
    assert ("ERR", "RestoreDataAtInstallEnd", f"Cannot create staging folder: {staging}") in records
    level, op, outcome = records[-1]
    assert (level, op) == ("ERR", "wmain") and outcome.startswith("RestoreData: data folder NOT ")
    assert contents(source) == before
    assert install.read_bytes() == b"in the way"


@pytest.mark.parametrize("mode", ["BackupData", "RestoreData"])
def test_unreadable_file_fails_the_copy_and_keeps_the_only_copy(mode):
    """Root reads everything, so the tool runs as nobody on a tree nobody owns."""
    with nobody_machine(BUILDS) as machine:
        source, before = stage(machine, mode)
        give_to_nobody(machine)
        hidden = source / "sub" / "b.txt"
        hidden.chmod(0)
        records = fault_run(machine, mode, preexec_fn=become_nobody)
        assert_copy_failed(machine, records, mode, source, before)


# ---- The registry -----------------------------------------------------------------------------

@pytest.mark.parametrize("garbage", [
    b"not a registry at all\n",
    b"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"x\"=hex:zz\n",
    b"\xfe\xff\x00W",  # big-endian
], ids=["text", "bad hex", "big-endian"])
def test_malformed_registry_is_never_rewritten(machine, garbage):
    only_native(machine, "the registry file is the stand-in's own")
    source, before = stage(machine, "BackupData")
    registry = machine.root / "registry.reg"
    machine.settings(FULL_TRACE)
    registry.write_bytes(garbage)
    stamp = registry.stat().st_mtime_ns
    run_tool(machine, "BackupData")
    records = parse_trace(machine.read_log(LOG))
    codes = [m for _, _, m in records if m.startswith("lErrorCode")]
    assert codes and all(m.startswith(("lErrorCode = 3F7", "lErrorCode = 0x3f7")) for m in codes)
    assert ("ERR", "GetPCSerialNumber", "Error Code: 0x1") in records
    assert registry.read_bytes() == garbage and registry.stat().st_mtime_ns == stamp
    assert contents(source) == before
    assert not machine.backup_folder(SERIAL).exists()


def test_an_unelevated_run_cannot_make_the_backup_key(machine):
    """HKLM takes new keys from administrators only; the stand-in refuses an account that may
    not write its registry file. The date is then not saved, and the installer is told."""
    only_native(machine, "Wine runs every program as an administrator")
    with nobody_machine(BUILDS) as machine:
        machine.seed_registry(product(ActiveDate="2026-12-15"))
        machine.settings(FULL_TRACE + "[Result]\r\nExitCode=1\r\n")
        # everything is nobody's but the machine's root folder and its registry file
        give_to_nobody(machine, keep=(machine.root, machine.root / "registry.reg"))
        registry = (machine.root / "registry.reg").read_bytes()
        result = machine.run("BackupData", preexec_fn=become_nobody)
        assert result.returncode == 2
        assert parse_trace(machine.read_log(LOG))[-1] == (
            "ERR", "wmain", "BackupData: no data folder to save; ActiveDate NOT saved: the "
                            "backup key cannot be opened (error 0x5); exit code 2")
        assert (machine.root / "registry.reg").read_bytes() == registry


# ---- The log and its settings -----------------------------------------------------------------

def test_log_folder_that_cannot_be_made_leaves_the_work_done(machine):
    source, before = stage(machine, "BackupData")
    machine.path(r"C:\logs").write_bytes(b"a file where the log folder goes")
    assert fault_run(machine, "BackupData") == []
    assert contents(machine.backup_folder(SERIAL)) == before == contents(source)


def test_log_file_locked_by_another_process_is_left_alone(machine):
    only_native(machine, "a lock held from outside Wine does not reach its sharing modes")
    source, before = stage(machine, "BackupData")
    log = machine.path(LOG)
    log.parent.mkdir(parents=True)
    log.write_bytes(b"another process's log\n")
    with open(log, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        machine.seed_registry(product())
        machine.settings(FULL_TRACE)
        run_tool(machine, "BackupData")
        assert log.read_bytes() == b"another process's log\n"
    assert contents(machine.backup_folder(SERIAL)) == before == contents(source)


@contextlib.contextmanager
def viewer_holding(machine, log):
    """The log open for reading, sharing reads and writes, as a viewer or a log collector holds
    it: a shared lock on the stand-in, the test's helper program under Wine."""
    if machine.build == "native":
        with open(log, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_SH)
            yield
        return
    with machine.held(LOG, 60000):
        yield


@pytest.mark.parametrize("destination", ["2", "3"], ids=["kept open", "appended line by line"])
def test_a_log_a_viewer_holds_takes_every_line(machine, destination):
    """Nothing to save, so that two runs write the same records: one with the log free, one with
    a viewer holding it through the whole run."""
    machine.seed_registry(product())
    machine.settings(FULL_TRACE.replace("Destination=2", f"Destination={destination}"))
    log = machine.path(LOG)
    log.parent.mkdir(parents=True)
    log.write_bytes(b"")
    run_tool(machine, "BackupData")
    free = [r[:2] for r in parse_trace(machine.read_log(LOG))]
    log.write_bytes(b"")
    with viewer_holding(machine, log):
        run_tool(machine, "BackupData")
    held = [r[:2] for r in parse_trace(machine.read_log(LOG))]
    assert held == free and len(free) > 10


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_garbage_settings_leave_the_work_done(machine, seed):
    source, before = stage(machine, "BackupData")
    machine.seed_registry(product())
    noise = random.Random(seed)
    ini = noise.randbytes(2000) + b"\n[LOG]\n" + b"=".join(
        noise.choice([b"Level", b"Destination", b"LogFile", b"\x00", b"%%", b"[", b"\xff"])
        for _ in range(200))
    (machine.bin / "DbgLog.ini").write_bytes(ini)
    run_tool(machine, "BackupData")
    assert contents(machine.backup_folder(SERIAL)) == before == contents(source)


# ---- A step that never returns -----------------------------------------------------------------

@pytest.mark.parametrize("mode, code", [("BackupData", 3), ("RestoreData", 3 | 16)])
def test_a_copy_that_never_returns_ends_the_run_with_nothing_lost(machine, mode, code):
    """A user's opportunistic lock on a data file makes the system's open wait for good; on the
    stand-in a named pipe with no writer does the same to the open with which the copy's check
    asks why the copy left it out (Wine has no opportunistic locks). The run ends once the limit passes without any I/O: the code of a run
    stopped before its second operation, the fault's event, nothing deleted."""
    only_native(machine, "a named pipe no one writes to: the stand-in's copy opens it and waits")
    source, before = stage(machine, mode)
    os.mkfifo(source / "held.db")
    machine.seed_registry(product())
    machine.settings(FULL_TRACE)
    result = machine.run(mode, "/ExitCode=1", "/StallLimit=2")
    records = parse_trace(machine.read_log(LOG))
    assert result.returncode == code
    copied = f"the copy of {OPERATIONS[mode][2]}"
    assert records[-1] == ("ERR", "wmain", f"Fatal Error: {copied} made no progress for 2 "
                                           "seconds; the run is ended")
    [(event_id, event_type, strings)] = machine.events(result)
    installation = f"\r\nInstallation: {strings[6]}" if strings[6] else ""
    assert (event_id, strings[0]) == (106, f"the run was ended: {copied} made no progress for "
                                           f"2 seconds\r\nExit code: {code}\r\ncarryover "
                                           f"{strings[5]}{installation}")
    assert strings[6] or mode == "RestoreData", "a stalled BackupData still names its installation"
    (source / "held.db").unlink()
    assert contents(source) == before
    if mode == "RestoreData":
        assert not machine.data_folder(SERIAL).exists()
