"""carryover inside real installers under Wine: the sample DAXO installers, built with NSIS and
as a Windows Installer package, taken through the life of a product on one machine. The tests
build each sample with a simulation of an upgrade that carryover must survive (the install folder
replaced, data folder and all, and ActiveDate emptied), which the samples themselves leave out.
The sample installs the product's service, which holds its data file open while it runs and makes
a data folder with default settings when it starts and finds none. Each row of a table checks
every data file by SHA-256 and ActiveDate. Wine runs everything as an administrator, so what only
real Windows would show (the account of a custom action, the order of the install script) is
checked in the built package's tables."""

import contextlib
import hashlib
import itertools
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pefile
import pytest

from machines import BACKUP_KEY, INSTALL_FOLDER, PRODUCT_KEY, ROOT, WINE, WINE_EVENT_CHANNELS, \
    WineMachine, new_prefix, parse_trace, stop_prefix, wine_events

SERIAL = "X7Y8"
DATE = "2026-12-15 04:33"
DATA = {  # relative path: bytes, or None for a folder
    "settings.xml": b"<settings zoom='3'/>\r\n",
    "daxo.db": b"DAXO" + bytes(range(256)) * 3,  # the service holds it open while it runs
    "Ergebnisse": None,
    "Ergebnisse/Messung Größe-ü.dat": bytes(range(256)) * 5,
    "Ergebnisse/leer": None,
    "Ergebnisse/2026": None,
    "Ergebnisse/2026/12": None,
    "Ergebnisse/2026/12/0.bin": b"",
}
PRODUCT_FILE = "daxo.txt"
SERVICE_FILE = "daxo-service.exe"
SERVICE = "DaxoService"
# What the service makes when it starts and finds no data folder.
DEFAULT_DATA = {"settings.xml": b"<settings zoom='1'/>\r\n", "daxo.db": b""}
STOPPED, RUNNING = "1", "4"  # as the probe prints them
ERROR_SHARING_VIOLATION, ERROR_SERVICE_DOES_NOT_EXIST = "error=32", "error=1060"
LEFTOVER = "old-build.txt"  # in the install folder before the run; gone if it was replaced
# Where the samples send the trace, %SystemRoot%\Logs\NORVAKE\carryover.log, with the case of
# Wine's own folders.
TRACE = "C:\\windows\\logs\\NORVAKE\\carryover.log"
WIX_NS = "http://schemas.microsoft.com/wix/2006/wi"
WIX = "{" + WIX_NS + "}"
WIX4 = "{http://wixtoolset.org/schemas/v4/wxs}"
WXS = ROOT / "installers/wix/daxo.wxs"
WXS4 = ROOT / "installers/wix4/daxo.wxs"
NSI = ROOT / "installers/nsis/daxo.nsi"
ISS = ROOT / "installers/inno/daxo.iss"
OTHER_FOLDER = r"C:\Other\DAXO"  # no space: Wine would quote the argument, and NSIS miss /D=
# carryover's events (test_events.py): the outcome of a RestoreData that left the data folder
# where it was, and of a run a rollback made
NOT_RESTORED_EVENT, ROLLBACK_EVENT = 104, 107
ROLLBACK_RUN = "RestoreData (rollback): "  # how a rollback's run names itself in its outcome
RESTORED_EVENT = 101
# The outcome of a RestoreData that renamed the backup into place (the samples pass /Move=1)
MOVED = "RestoreData: data folder restored (moved into place)"

pytestmark = pytest.mark.skipif("windows" not in os.environ.get("CARRYOVER_BUILDS", "windows"),
                                reason="the installers carry the Windows build")


def run_tool(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=300)


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """A folder "carryover" with the exe, and the product's files."""
    stage = tmp_path_factory.mktemp("stage")
    (stage / "carryover").mkdir()
    shutil.copy(ROOT / "build/windows/carryover.exe", stage / "carryover")
    payload = stage / "payload"
    payload.mkdir()
    (payload / PRODUCT_FILE).write_text("DAXO\r\n")
    shutil.copy(ROOT / "build/windows/installers/service" / SERVICE_FILE, payload)
    return stage


@pytest.fixture(scope="module")
def wine_machine(tmp_path_factory):
    prefix = new_prefix()
    try:
        yield WineMachine(tmp_path_factory.mktemp("installers"), prefix)
    finally:
        stop_prefix(prefix)


# NSIS ----------------------------------------------------------------------------------------
# The sample's exit codes: BackupData's plus carryover's code; the data not put back; /D= refused
DATA_NOT_SAVED, DATA_NOT_RESTORED, REFUSED_FOLDER = 100, 120, 121
WINE_TARGET = "amd64-unicode"  # the target of the tests that are not about the target


def nsis_installer(staged, target=WINE_TARGET, script=NSI, name=None, simulate=True):
    """Builds the sample, or a variant of it, for `target` (None: the sample's default)."""
    out = staged / f"{name or 'daxo-upgrade'}-{target}.exe"
    run_tool("makensis", "-V2", *([f"-DTARGET={target}"] if target else []),
             *(["-DSIMULATE_UPGRADE"] if simulate else []),
             f"-DCARRYOVER={staged / 'carryover'}", f"-DPAYLOAD={staged / 'payload'}",
             f"-DOUTFILE={out}", str(script))
    return out


RESTORE_CALL = '  Push ""\n  Call RestoreData\n'


def nsis_variant(staged, name, before_restore):
    """The sample with lines of the test's own right before RestoreData."""
    text = NSI.read_text()
    assert text.count(RESTORE_CALL) == 1
    script = staged / f"{name}.nsi"
    script.write_text(text.replace(RESTORE_CALL, before_restore + RESTORE_CALL))
    return nsis_installer(staged, script=script, name=name)


def run_nsis(machine, installer, *args, check=True):
    """A silent run; its result holds the events of the carryover runs in it."""
    return machine.wine(str(installer), "/S", *args, check=check, debug=WINE_EVENT_CHANNELS)


def uninstall_nsis(machine):
    """Runs the uninstaller as Windows' Apps settings do: it copies itself to a temporary folder,
    starts the copy and returns, and the copy deletes it when done. (With _?=, which would keep
    it in place, Wine quotes the path with its space and NSIS no longer sees the switch.)"""
    uninstaller = machine.path(INSTALL_FOLDER) / "uninstall.exe"
    machine.wine(str(uninstaller), "/S")
    deadline = time.monotonic() + 120
    while uninstaller.exists() or (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists():
        assert time.monotonic() < deadline, "the uninstaller never finished"
        time.sleep(0.25)


# Windows Installer -------------------------------------------------------------------------
CUSTOM_ACTION_IDT = "Action\tType\tSource\tTarget\tExtendedType\ns72\ti2\tS72\tS255\tI4\n" \
                    "CustomAction\tAction\n"
# carryover's rows of the package's CustomAction table, by type
CARRYOVER_ACTIONS = {"BackupData": 3074, "RestoreData": 3074, "RollbackBackupData": 3394}
STANDARD_START_SERVICES = 5900  # before RemoveExistingProducts and RestoreData
EXE_IN_BINARY, EXE_IN_FOLDER = 2, 34
RETURN_IGNORED, IN_SCRIPT, ROLLBACK, COMMIT, NO_IMPERSONATE = 0x40, 0x400, 0x100, 0x200, 0x800
EXECUTE = {"deferred": IN_SCRIPT, "rollback": IN_SCRIPT | ROLLBACK, "commit": IN_SCRIPT | COMMIT}

# The test's simulation of an upgrade: deferred commands without a rollback, so that a rollback
# cannot undo them. A forced failure comes after both.
SIMULATION = [
    ("ReplaceInstallFolder", 1920, '"[System64Folder]cmd.exe" /c rd /s /q "[DaxoFolder]"'),
    ("EmptyActiveDate", 4010,
     r'"[System64Folder]reg.exe" add HKLM\SOFTWARE\NORVAKE\DAXO /v ActiveDate /d "" /f'),
]
FORCED_FAILURE = [("FailAfterBackupData", 4020, '"[System64Folder]cmd.exe" /c exit 1')]


def made_since_and_held(machine):
    """After the old product's removal and before RestoreData: a data folder made, then a wait
    until HeldFolderMadeSince holds it."""
    return [("MakeDataFolder", 6512, f'"[System64Folder]cmd.exe" /c mkdir "[DaxoFolder]{SERIAL}" '
             f'&& echo made> "[DaxoFolder]{SERIAL}\\{MADE_SINCE}"'),
            ("WaitForTheHold", 6514, waits_for_the_hold(machine))]


def custom_action_row(action):
    """The CustomAction table row the WiX toolset writes. wixl writes none for an exe, from the
    Binary table or run in a folder (it knows DLL and installed-file actions only), so the rows
    are added after, from the same elements."""
    binary = action.get("BinaryKey")
    kind = EXE_IN_BINARY if binary else EXE_IN_FOLDER
    kind |= EXECUTE.get(action.get("Execute"), 0)
    kind |= NO_IMPERSONATE if action.get("Impersonate") == "no" else 0
    kind |= RETURN_IGNORED if action.get("Return") == "ignore" else 0
    source = binary or action.get("Directory")
    return f"{action.get('Id')}\t{kind}\t{source}\t{action.get('ExeCommand')}\t\n"


def simulated_upgrade(added=()):
    """The sample with the simulation added, and the test's own commands (name, place, command),
    each of which fails the installation when it fails."""
    ET.register_namespace("", WIX_NS)
    tree = ET.parse(WXS)
    product = tree.getroot().find(f"{WIX}Product")
    product.find(f"{WIX}Directory").append(ET.Element(f"{WIX}Directory", Id="System64Folder"))
    sequence = product.find(f"{WIX}InstallExecuteSequence")
    for name, place, command in [*SIMULATION, *added]:
        product.append(ET.Element(f"{WIX}CustomAction", Id=name, Directory="System64Folder",
                                  ExeCommand=command, Execute="deferred", Impersonate="no",
                                  Return="ignore" if (name, place, command) in SIMULATION
                                  else "check"))
        custom = ET.SubElement(sequence, f"{WIX}Custom", Action=name, Sequence=str(place))
        custom.text = "NOT Installed"
    return tree


def msi_package(staged, version, start_services=None, added=(), sample=False,
                carryover="carryover/carryover.exe"):
    """The test variant's package with the test's own commands added (the sample itself with
    sample=True); start_services moves StartServices to another place in the sequence."""
    name = f"daxo-{version}{'' if start_services is None else f'-{start_services}'}"
    wxs = WXS
    if not sample:
        wxs = staged / f"{name}.wxs"
        simulated_upgrade(added).write(wxs, encoding="utf-8", xml_declaration=True)
    out = staged / "packages" / f"{name}.msi"  # alone: nothing of carryover beside it
    out.parent.mkdir(exist_ok=True)
    run_tool("wixl", "-a", "x64", "-D", f"Carryover={carryover}",
             "-D", f"PayloadFile=payload/{PRODUCT_FILE}",
             "-D", f"ServiceFile=payload/{SERVICE_FILE}", "-D", f"Version={version}",
             "-o", str(out), str(wxs), cwd=staged)
    actions = ET.parse(wxs).getroot().iter(f"{WIX}CustomAction")
    idt = staged / "CustomAction.idt"
    idt.write_text(CUSTOM_ACTION_IDT + "".join(custom_action_row(a) for a in actions))
    run_tool("msibuild", str(out), "-i", str(idt))
    # the check the samples' headers ask of every build: the package runs carryover
    kinds = {row[0]: int(row[1]) for row in msi_table(out, "CustomAction")}
    assert {a: kinds.get(a) for a in CARRYOVER_ACTIONS} == CARRYOVER_ACTIONS, kinds
    if start_services is not None:
        run_tool("msibuild", str(out), "-q", "UPDATE `InstallExecuteSequence` SET `Sequence` = "
                 f"{start_services} WHERE `Action` = 'StartServices'")
    return out


def msi_table(package, table):
    """The rows of a table as lists of column texts."""
    with tempfile.TemporaryDirectory() as scratch:  # where it writes a table's streams
        text = subprocess.run(["msiinfo", "export", str(package), table], check=True,
                              capture_output=True, text=True, timeout=60, cwd=scratch).stdout
    return [line.split("\t") for line in text.splitlines()[3:]]


# The prefix keeps the products installed by earlier tests: each test's packages are newer, so
# that none of them is refused as a downgrade.
BUILDS = itertools.count()


def next_version():
    return f"1.0.{next(BUILDS)}"


def run_msi(machine, package, *properties, option="/i", check=True):
    """A run without a user interface; its result holds the events of the carryover runs in it."""
    result = machine.wine("msiexec", option, str(package), *properties, "/qn", check=check,
                          debug=WINE_EVENT_CHANNELS)
    if option == "/i" and not properties and result.returncode == 0:
        keep_upgrade_code(machine, package)
    return result


def packed(guid):
    """A GUID as Windows Installer writes it in its registry keys."""
    hex_digits = guid.strip("{}").replace("-", "")
    swapped = "".join(hex_digits[i + 1] + hex_digits[i] for i in range(16, 32, 2))
    return hex_digits[7::-1] + hex_digits[11:7:-1] + hex_digits[15:11:-1] + swapped


def keep_upgrade_code(machine, package):
    """Wine's removal of the old product by a RemoveExistingProducts after InstallExecute deletes
    the whole key of the upgrade code, where the new product has already registered itself, so
    that the next upgrade would not find it; Windows removes the old product's value only. The
    new product's value is written back, as Windows leaves it."""
    properties = dict(row[:2] for row in msi_table(package, "Property"))
    for root in (r"HKLM\Software\Classes\Installer",
                 r"HKLM\Software\Microsoft\Windows\CurrentVersion\Installer"):
        key = rf"{root}\UpgradeCodes\{packed(properties['UpgradeCode'])}"
        machine.wine("reg", "add", key, "/v", packed(properties["ProductCode"]), "/d", "", "/f")


# A repair as Windows Installer documents it besides /f: Wine's msiexec /fa ends with 1605 for a
# package path and with 1 for a product code.
REPAIR = ("REINSTALL=ALL", "REINSTALLMODE=vomus")


# the service -------------------------------------------------------------------------------
def probe(machine, *args):
    # Under a heavy load Wine now and then ends a program with 1 before it runs, without a word;
    # the probe prints on every path it takes, so a silent 1 is that, and it is tried again.
    for _ in range(3):
        result = machine.wine(str(machine.bin / "fileprobe.exe"), *args, check=False)
        if result.returncode == 0 or result.stdout or result.stderr:
            break
    result.check_returncode()
    return result.stdout.decode().strip()


def service_state(machine):
    return probe(machine, "service", SERVICE)


def wait_for_service(machine, *states):
    for _ in range(120):
        state = service_state(machine)
        if state in states:
            return state
        time.sleep(0.25)
    raise AssertionError(f"{SERVICE} is {state}, not one of {states}")


def stop_service(machine):
    machine.wine("sc", "stop", SERVICE, check=False)
    wait_for_service(machine, STOPPED)


def remove_service(machine):
    """What an earlier test left: the service stopped, then deleted."""
    if service_state(machine) == ERROR_SERVICE_DOES_NOT_EXIST:
        return
    stop_service(machine)
    machine.wine("sc", "delete", SERVICE)
    wait_for_service(machine, ERROR_SERVICE_DOES_NOT_EXIST)


def check_service_holds_data(machine):
    """The service runs, and the file it holds open is the one in the data folder."""
    assert service_state(machine) == RUNNING
    held = f"{INSTALL_FOLDER}\\{SERIAL}\\daxo.db"
    assert probe(machine, "open", held) == ERROR_SHARING_VIOLATION, f"{held} is not held open"


# the machine -------------------------------------------------------------------------------
def seed(machine):
    """The product's data and values, as the product left them, on a machine without the
    product's installation or carryover's key."""
    remove_service(machine)
    machine.reset()
    folder = machine.data_folder(SERIAL)
    for name, data in DATA.items():
        target = folder / name
        if data is None:
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
    machine.seed_registry({PRODUCT_KEY: {"ZivIdoPath": rf"D:\Data\{SERIAL}\Zivido",
                                         "ActiveDate": DATE}})


def sha256(data):
    return None if data is None else hashlib.sha256(data).hexdigest()


def snapshot(folder):
    """SHA-256 of each file by relative path, None for a folder."""
    if not folder.is_dir():
        return None
    return {p.relative_to(folder).as_posix(): None if p.is_dir() else sha256(p.read_bytes())
            for p in folder.rglob("*")}


def hashed(files):
    return {name: sha256(data) for name, data in files.items()}


def text_of(value):
    return None if value is None else value[1].decode("utf-16-le").rstrip("\0")


def check_state_kept(machine, log=""):
    """Every data file by SHA-256, and ActiveDate, as the product left them."""
    assert snapshot(machine.data_folder(SERIAL)) == hashed(DATA), log
    assert text_of(machine.probe(PRODUCT_KEY, "ActiveDate")) == DATE, log


def traced(machine, install):
    """Runs an installation step; returns its result and the trace it left, or None."""
    # The log's own folder too, so that each step shows that the first run makes it.
    shutil.rmtree(machine.path(TRACE).parent, ignore_errors=True)
    result = install()
    trace = machine.path(TRACE)
    return result, read_trace(trace) if trace.exists() else None


def read_trace(trace):
    """A UTF-8 trace starts with a byte order mark; one without is one byte a character."""
    raw = trace.read_bytes()
    text = raw[3:].decode("utf-8") if raw.startswith(b"\xef\xbb\xbf") else raw.decode("latin-1")
    return text.replace("\r\n", "\n")


def words(log):
    return [m for _, _, m in parse_trace(log) if m.startswith("strArgv")]


def check_upgrade(machine, install):
    """A completed installation that carried the data folder and ActiveDate across; the upgrade
    removed the data folder with the install folder, so the restore moved the backup into place."""
    install_folder = machine.path(INSTALL_FOLDER)
    install_folder.mkdir(parents=True, exist_ok=True)
    (install_folder / LEFTOVER).write_text("from the build before")
    result, log = traced(machine, install)
    assert log is not None, "the installation left no trace"
    assert words(log) == ["strArgv = BackupData", "strArgv = RestoreData"], log
    assert outcomes(log)[1].startswith(MOVED), log
    restored = wine_events(result.stderr)[-1]
    assert restored[0] == RESTORED_EVENT and restored[2][1].startswith(MOVED), restored
    assert not (install_folder / LEFTOVER).exists(), "the install folder was not replaced"
    assert (install_folder / PRODUCT_FILE).exists(), "the product was not installed"
    check_state_kept(machine, log)
    assert machine.probe(BACKUP_KEY, "ActiveDate") is None, log
    assert not [p.name for p in machine.backup_folder(SERIAL).parent.iterdir()
                if p.name.startswith(SERIAL) and p.is_dir()], "a backup folder is left"
    check_service_holds_data(machine)


def cut_short_after_the_rename(machine):
    """The state a RestoreData killed right after the move's rename leaves: the backup renamed
    into the data folder's place (a rename keeps the folder's file ID, the identity the tool
    recorded), the move still recorded, the saved access and ActiveDate not yet put back. Made
    from outside, since a kill cannot be placed so under Wine: the upgrade removed the data
    folder after BackupData, and the host renames the backup as the move does."""
    stop_service(machine)
    assert machine.run("BackupData", *sample_switches()["BackupData"]).returncode == 0
    data = machine.data_folder(SERIAL)
    shutil.rmtree(data)
    machine.backup_folder(SERIAL).rename(data)
    # what the move records before its rename: the data folder's path, the backup's identity
    assert machine.record(SERIAL, "Moved", f"{INSTALL_FOLDER}\\{SERIAL}") != "error"
    machine.wine("reg", "add", "HKLM\\" + PRODUCT_KEY, "/v", "ActiveDate", "/d", "", "/f")


def check_finished(machine, log):
    """Every data file and ActiveDate in place, and nothing of the restore left."""
    check_state_kept(machine, log)
    assert machine.probe(BACKUP_KEY, "ActiveDate") is None, log
    assert not [p.name for p in machine.backup_folder(SERIAL).parent.iterdir()
                if p.name.startswith(SERIAL)], "a folder of the restore is left"
    check_service_holds_data(machine)


def check_first_installations(machine, install):
    """The first steps of an installer's life: a first installation on a machine without
    carryover's key, an upgrade, an upgrade with the service running (the same installation run
    again), and an upgrade that cannot save the data, whose failure runs RestoreData /Rollback,
    which finds the data folder in place; returns that installation's exit code."""
    seed(machine)
    check_upgrade(machine, install())
    stop_service(machine)
    check_upgrade(machine, install())
    check_upgrade(machine, install())
    with LockedDataFile(machine):
        code, _ = check_stopped(machine, install(check=False), rolled_back=True)
    return code


def check_stopped(machine, install, rolled_back):
    """The installation stops at BackupData, with the data folder and ActiveDate as they were,
    and its rollback's RestoreData, if asked, is marked as one; returns its exit code and trace."""
    result, log = traced(machine, install)
    assert result.returncode != 0, "the installation went on"
    ran = outcomes(log)
    assert ran[0].startswith("BackupData: data folder NOT"), log
    check_rollback_runs(log, wine_events(result.stderr), 1 if rolled_back else 0)
    check_state_kept(machine, log)
    return result.returncode, log


def check_rollback_runs(log, events, rollbacks):
    """The last `rollbacks` carryover runs were RestoreData /Rollback, and no other run was."""
    assert words(log) == ["strArgv = BackupData"] + ["strArgv = RestoreData"] * rollbacks, log
    assert [run.startswith(ROLLBACK_RUN) for run in outcomes(log)] == \
        [False] + [True] * rollbacks, log
    ids = [event_id for event_id, _, _ in events]
    assert len(ids) == 1 + rollbacks and ids[1:] == [ROLLBACK_EVENT] * rollbacks, events


def held_installation(machine, held, *args):
    """An installation during which `held` holds the data folder it makes before RestoreData."""
    process, finish = installed_in_background(machine, *map(str, args))
    held.hold_when_made(process)
    return finish()


def check_removed(machine, remove):
    """The product's files and service are gone; its data folder and ActiveDate stay."""
    _, log = traced(machine, remove)
    assert log is None, "carryover ran on removal"
    assert not (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists()
    assert service_state(machine) == ERROR_SERVICE_DOES_NOT_EXIST
    check_state_kept(machine)
    assert not machine.backup_folder(SERIAL).exists()


# The life of a product on one machine ------------------------------------------------------
LOCKED = "Ergebnisse/Messung Größe-ü.dat"


class LockedDataFile:
    """A process of the product's holding a data file open without read sharing, as a service
    holds its database, for as long as the block runs."""

    path = INSTALL_FOLDER + "\\" + SERIAL + "\\" + LOCKED.replace("/", "\\")

    def __init__(self, machine):
        self.machine = machine

    def __enter__(self):
        self.holder, out = self.machine.start(str(self.machine.bin / "fileprobe.exe"), "lock",
                                              self.path, "600000")
        deadline = time.monotonic() + 60
        while b"locked" not in (out.seek(0) or out.read()):
            assert time.monotonic() < deadline and self.holder.poll() is None, "no lock"
            time.sleep(0.1)

    def __exit__(self, *exc):
        self.holder.kill()
        self.holder.wait()


class HeldProductFile(LockedDataFile):
    """The product's own file, held open without sharing by a program of the old version."""

    path = INSTALL_FOLDER + "\\" + PRODUCT_FILE


class SquattedBackupPath:
    """A user's file standing where the backup folder would be made."""

    def __init__(self, machine):
        self.path = machine.backup_folder(SERIAL)

    def __enter__(self):
        self.path.write_bytes(b"in the way")

    def __exit__(self, *exc):
        assert self.path.read_bytes() == b"in the way", "the user's file was touched"
        self.path.unlink()


MADE_SINCE = "made-since.txt"  # in the data folder the installation makes before RestoreData
ASIDE = rf"C:\ProgramData\{SERIAL}.aside"  # where carryover keeps the data folders it set aside
HELD_FLAG = "held.flag"  # in the test's folder: the data folder made since is held


def wait_until(condition, what, seconds=120, process=None):
    """Waits for a condition; fails once the time is up or `process` has ended without it."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"never: {what}"
        assert process is None or process.poll() is None, f"ended before: {what}"
        time.sleep(0.1)


class HeldFolderMadeSince:
    """A data folder made during the installation, before RestoreData, held open without delete
    sharing so that the restore cannot set it aside: Windows refuses to rename a folder with a
    file open below it (a service that started early), which Wine allows, but Wine too refuses
    it while the folder itself is open so. The installation makes the folder with MADE_SINCE in
    it, then waits until HELD_FLAG exists; the test holds the folder, then writes the flag."""

    def __init__(self, machine):
        self.machine = machine
        self.folder = machine.data_folder(SERIAL)
        self.flag = machine.bin / HELD_FLAG
        self.holder = None

    def __enter__(self):
        self.flag.unlink(missing_ok=True)
        # Wine's file IDs are the host's inode numbers, which a delete frees for the next folder
        # at once: the folder made since could pass for the saved one. NTFS gives no new folder
        # the file ID of one just deleted; holding the old folder open keeps its number taken.
        self.old = os.open(self.folder, os.O_RDONLY) if self.folder.is_dir() else None
        return self

    def hold_when_made(self, installation):
        wait_until((self.folder / MADE_SINCE).exists, "a data folder made since",
                   process=installation)
        self.holder, out = self.machine.start(str(self.machine.bin / "fileprobe.exe"), "hold",
                                              f"{INSTALL_FOLDER}\\{SERIAL}", "600000")
        wait_until(lambda: b"holding" in (out.seek(0) or out.read()), "the folder held",
                   process=self.holder)
        self.flag.write_text("held")

    def release(self):
        if self.holder:
            self.holder.kill()
            self.holder.wait()
            self.holder = None

    def __exit__(self, *exc):
        self.release()
        self.flag.unlink(missing_ok=True)
        if self.old is not None:
            os.close(self.old)


def waits_for_the_hold(machine):
    """The command an installation runs to wait until HeldFolderMadeSince holds the folder."""
    windows_bin = "C:\\" + machine.bin.name
    return (f'"{windows_bin}\\fileprobe.exe" hold "{windows_bin}\\{HELD_FLAG}" 0 shared')


def installed_in_background(machine, *args):
    """Starts an installation; the returned function waits for it and gives its result, the
    events of every carryover run in it among its debug output."""
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    process = subprocess.Popen([WINE, *args], env=machine.env(WINE_EVENT_CHANNELS),
                               stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=machine.work)

    def finish():
        process.wait(timeout=600)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(process.args, process.returncode, out.read(),
                                           err.read())
    return process, finish


def outcomes(log):
    """The outcome record of each carryover run in a trace, as (mode, text)."""
    return [m for level, op, m in parse_trace(log) if op == "wmain" and level != "TRC"]


def check_not_restored(machine, log, events, code, rollback_after):
    """The installation's RestoreData could not put the data folder back (`code`: 16 with what
    else the installer's ExitCode gives), the customer's files wait in the backup, and the
    service has not run on the folder made since: it would have opened its database there."""
    ran = outcomes(log)
    assert ran[0].startswith("BackupData: data folder saved"), log
    assert ran[1].startswith("RestoreData: data folder NOT restored"), log
    assert ran[1].endswith(f"; exit code {code}"), log
    assert [run.startswith(ROLLBACK_RUN) for run in ran[2:]] == [True] * rollback_after, log
    ids = [event_id for event_id, _, _ in events]
    assert ids[:2] == [100, NOT_RESTORED_EVENT], events
    assert ids[2:] == ([ROLLBACK_EVENT] if rollback_after else []), events
    assert snapshot(machine.backup_folder(SERIAL)) == hashed(DATA), log
    assert service_state(machine) != RUNNING
    assert not (machine.data_folder(SERIAL) / "daxo.db").exists(), "the service ran on defaults"


def restore_by_hand(machine, carryover, start_service=True):
    """What the message tells an administrator once the cause is gone: RestoreData from an
    elevated prompt, then the service started. The folder made since goes aside, and is taken
    away here so that the next row counts its own."""
    result = machine.wine(carryover, "RestoreData", "/ExitCode=1", check=False)
    assert result.returncode == 8, result
    check_state_kept(machine)
    aside = machine.path(ASIDE)
    assert [set(snapshot(p)) for p in aside.iterdir()] == [{MADE_SINCE}]
    shutil.rmtree(aside)
    if start_service:
        machine.wine("sc", "start", SERVICE)
        wait_for_service(machine, RUNNING)
        check_service_holds_data(machine)


def no_create_key(machine):
    machine.wine("reg", "delete", "HKLM\\" + BACKUP_KEY, "/f")
    assert machine.probe(BACKUP_KEY, "ActiveDate") is None


EVENT_SOURCE = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\carryover"


def check_event_source(machine, types=(2,)):
    """Registered with the system's generic message file (REG_EXPAND_SZ)."""
    kind, data = machine.probe(EVENT_SOURCE, "EventMessageFile")
    assert kind in types and data == "%SystemRoot%\\System32\\EventCreate.exe\0".encode("utf-16-le")
    assert machine.probe(EVENT_SOURCE, "TypesSupported") == (4, (7).to_bytes(4, "little"))


@pytest.mark.parametrize("target", [
    "amd64-unicode",
    # the sample's default, 32-bit target: a 32-bit installer on 64-bit Windows
    pytest.param(None, id="default", marks=pytest.mark.skipif(
        not pathlib.Path("/usr/lib/wine/wine").exists(),
        reason="no 32-bit Wine loader (wine32:i386, which scripts/deps.sh installs)")),
])
def test_nsis_through_the_life_of_a_product(wine_machine, staged, target):
    machine = wine_machine
    installer = nsis_installer(staged, target)
    not_restored = nsis_variant(staged, "daxo-made-since-held", f"""\
  CreateDirectory "$INSTDIR\\{SERIAL}"
  FileOpen $0 "$INSTDIR\\{SERIAL}\\{MADE_SINCE}" w
  FileClose $0
  ExecWait '{waits_for_the_hold(machine)}'
""")

    def install(check=True):
        return lambda: run_nsis(machine, installer, check=check)

    # an upgrade that cannot save the data stops with a code of its own
    assert check_first_installations(machine, install) == DATA_NOT_SAVED + 1
    check_service_holds_data(machine)  # started again on the old installation's data
    check_upgrade(machine, install())
    # upgrade whose RestoreData cannot put the data folder back: the service stays stopped and
    # the exit code says so; what the message tells the administrator then completes it
    with HeldFolderMadeSince(machine) as held:
        result, log = traced(machine, lambda: held_installation(machine, held, not_restored, "/S"))
    assert result.returncode == DATA_NOT_RESTORED, log
    check_not_restored(machine, log, wine_events(result.stderr), 16 | 1, rollback_after=False)
    restore_by_hand(machine, INSTALL_FOLDER + r"\carryover.exe")
    # upgrade with a user's file at the backup path: the backup goes beside it, the file stays
    with SquattedBackupPath(machine):
        check_upgrade(machine, install())
    # upgrade on a machine that lost carryover's key
    no_create_key(machine)
    check_upgrade(machine, install())
    # upgrade with a product file held open: the installation fails rather than skipping the
    # file, and its failure puts the data folder back; then it completes
    with HeldProductFile(machine):
        result, log = traced(machine, install(check=False))
    assert result.returncode != 0, "a held product file was skipped"
    check_rollback_runs(log, wine_events(result.stderr), 1)
    check_state_kept(machine, log)
    check_upgrade(machine, install())
    # removal, then reinstallation
    check_removed(machine, lambda: uninstall_nsis(machine))
    check_event_source(machine)  # kept for the events already in the log
    check_upgrade(machine, install())


def test_msi_through_the_life_of_a_product(wine_machine, staged):
    machine = wine_machine
    packages = [msi_package(staged, next_version()) for _ in range(6)]
    failing = msi_package(staged, next_version(), added=FORCED_FAILURE)
    not_restored = msi_package(staged, next_version(), added=made_since_and_held(machine))

    def install(package, *properties, option="/i", check=True):
        return lambda: run_msi(machine, package, *properties, option=option, check=check)

    seed(machine)
    # first installation, on a machine without carryover's key
    check_upgrade(machine, install(packages[0]))
    # wixl, which builds the tests' packages, writes an expandable value as REG_SZ and drops
    # Permanent, so the removal takes the source with it here; the WiX toolset keeps both
    check_event_source(machine, types=(1, 2))
    # upgrade
    stop_service(machine)
    check_upgrade(machine, install(packages[1]))
    # upgrade with the service running
    check_upgrade(machine, install(packages[2]))
    # upgrade on a machine that lost carryover's key, with a user's file at the backup path:
    # the backup goes beside it, the file stays
    no_create_key(machine)
    with SquattedBackupPath(machine):
        check_upgrade(machine, install(packages[3]))
    # repair: RestoreData runs, BackupData never; with nothing to restore it changes nothing
    (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).unlink(missing_ok=True)
    _, log = traced(machine, install(packages[3], *REPAIR))
    assert words(log) == ["strArgv = RestoreData"], log
    assert (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists(), "nothing was repaired"
    check_state_kept(machine, log)
    check_service_holds_data(machine)
    # a RestoreData killed right after the move's rename, then the same package again (msiexec
    # /i of the installed product): its RestoreData finishes the move, ActiveDate and the data
    # folder's access back
    cut_short_after_the_rename(machine)
    _, log = traced(machine, install(packages[3]))
    assert words(log) == ["strArgv = RestoreData"], log
    assert ("WRN", f"Finishing the move of the backup into place: {INSTALL_FOLDER}\\{SERIAL}") \
        in [(level, m) for level, _, m in parse_trace(log)], log
    check_finished(machine, log)
    # removal, then reinstallation
    check_removed(machine, install(packages[3], option="/x"))
    check_upgrade(machine, install(packages[4]))
    # The failures come last: Wine's rollback is no undo. It deletes the files and the service
    # that the old product shares with the new one, and leaves the old product registered
    # without them.
    # upgrade with a data file held open: stops, then completes once the file is freed
    with LockedDataFile(machine):
        code, log = check_stopped(machine, install(packages[5], check=False), rolled_back=True)
    # Windows documents 1603 for a custom action that fails; Wine's msiexec ends with 1627
    # (ERROR_FUNCTION_FAILED), of which a Linux exit status keeps the low byte.
    assert code in (1603 & 0xFF, 1627 & 0xFF), code
    check_upgrade(machine, install(packages[5]))
    # a failure after BackupData and the upgrade's own deletes: the rollback brings the data
    # folder and ActiveDate back
    result, log = traced(machine, install(failing, check=False))
    assert result.returncode in (1603 & 0xFF, 1627 & 0xFF), result.returncode
    check_rollback_runs(log, wine_events(result.stderr), 1)
    check_state_kept(machine, log)
    assert not machine.backup_folder(SERIAL).exists(), log
    # an upgrade whose RestoreData cannot put the data folder back (16) fails and is rolled
    # back, and only that failure does it: RestoreData ran after everything before it went
    # through, the service after it never opened its database, and the rollback's RestoreData
    # is marked as one. The customer's files wait in the backup for the administrator's run.
    with HeldFolderMadeSince(machine) as held:
        result, log = traced(machine, lambda: held_installation(
            machine, held, "msiexec", "/i", not_restored, "/qn"))
    assert result.returncode in (1603 & 0xFF, 1627 & 0xFF), result.returncode
    check_not_restored(machine, log, wine_events(result.stderr), 16, rollback_after=True)
    restore_by_hand(machine, str(machine.bin / "carryover.exe"), start_service=False)


def check_service_started_before_restore(machine, upgrade):
    """An upgrade whose new service starts before RestoreData: it finds no data folder and makes
    one with its defaults. Wine renames a folder with a file open below it, so the restore sets
    the defaults aside and brings the customer's data back; Windows refuses that rename while the
    service runs, and the restore then keeps the backup and the defaults as they are (ERR, code 1:
    the stand-in shows it in test_which_copy_wins.py). No file of the customer's is lost."""
    folder = machine.data_folder(SERIAL)
    # Wine's file IDs are the host's inode numbers, which a delete frees for the next folder at
    # once: the service's folder could pass for the saved one. NTFS gives no new folder the file ID
    # of one just deleted; holding the old folder open keeps its number taken.
    old = os.open(folder, os.O_RDONLY)
    try:
        _, log = traced(machine, upgrade)
    finally:
        os.close(old)
    assert snapshot(folder) == hashed(DATA), log
    assert not machine.backup_folder(SERIAL).exists(), log
    assert outcomes(log)[1].startswith(MOVED), log
    kept = [p for p in machine.path(ASIDE).iterdir() if p.name.startswith(f"{SERIAL}.kept.")]
    assert [snapshot(p) for p in kept] == [hashed(DEFAULT_DATA)], log
    aside = f"{ASIDE}\\{kept[0].name}"
    assert ("WRN", f"Data folder made since set aside as {aside}") in \
        [(level, m) for level, _, m in parse_trace(log)], log
    shutil.rmtree(machine.path(ASIDE))  # the next row's count of kept folders starts at 0


def early_service_nsis(staged):
    """The sample as an author might reorder it: the service started before RestoreData."""
    return nsis_variant(staged, "daxo-early-service", "  Call StartService\n")


def test_nsis_upgrade_that_starts_the_service_before_restore(wine_machine, staged):
    machine = wine_machine
    installed, early = nsis_installer(staged), early_service_nsis(staged)
    seed(machine)
    run_nsis(machine, installed)
    check_service_holds_data(machine)
    check_service_started_before_restore(machine, lambda: run_nsis(machine, early))


def test_msi_upgrade_that_starts_the_service_before_restore(wine_machine, staged):
    # The guard that the samples' order is what keeps the customer's data in place: with
    # StartServices in its standard place the new service makes its own folder first.
    installed = msi_package(staged, next_version())
    naive = msi_package(staged, next_version(), start_services=STANDARD_START_SERVICES)
    seed(wine_machine)
    run_msi(wine_machine, installed)
    check_service_holds_data(wine_machine)
    check_service_started_before_restore(wine_machine, lambda: run_msi(wine_machine, naive))


# The package's tables ----------------------------------------------------------------------
@pytest.fixture(scope="module")
def sample_package(staged):
    return msi_package(staged, "1.0.0", sample=True)


def test_msi_is_one_file_with_carryover_in_its_binary_table(sample_package, tmp_path):
    assert [row[0] for row in msi_table(sample_package, "Binary")] == ["carryover"]
    subprocess.run(["msiinfo", "extract", str(sample_package), "Binary.carryover"], check=True,
                   stdout=(tmp_path / "carryover.exe").open("wb"), timeout=60)
    assert (tmp_path / "carryover.exe").read_bytes() == \
        (ROOT / "build/windows/carryover.exe").read_bytes()
    sources = {row[0]: (int(row[1]), row[2]) for row in msi_table(sample_package, "CustomAction")}
    assert {a for a, (kind, source) in sources.items() if kind & 0x3F == EXE_IN_BINARY
            and source == "carryover"} == {"BackupData", "RestoreData", "RollbackBackupData"}


def test_msi_runs_each_step_deferred_as_local_system(sample_package):
    # Impersonated or immediate, a step would run with the user's filtered token under UAC: no
    # write access to the product key, and a backup folder the restore refuses. Each step's
    # code fails the installation only where the customer's data would be lost or unused:
    # ExitCode=2 has no set-aside bit; ExitCode=3 leaves RestoreData only the code for a data
    # folder not restored. The rollback's code cannot stop a rollback, and its run is marked.
    rows = {row[0]: (int(row[1]), row[3]) for row in msi_table(sample_package, "CustomAction")}
    # Both RestoreData runs move the backup into place where they can.
    expected = {"BackupData": (IN_SCRIPT | NO_IMPERSONATE, "BackupData /ExitCode=2 "),
                "RestoreData": (IN_SCRIPT | NO_IMPERSONATE, "RestoreData /ExitCode=3 /Move=1 "),
                "RollbackBackupData": (IN_SCRIPT | ROLLBACK | NO_IMPERSONATE | RETURN_IGNORED,
                                       "RestoreData /Rollback /ExitCode=3 /Move=1 ")}
    for action, (kind, command) in expected.items():
        assert rows[action][0] & ~0x3F == kind, f"{action}: type {rows[action][0]}"
        assert rows[action][1] == command + "[CARRYOVER_LOG]", action


def test_msi_sequence_saves_before_any_change_and_restores_after_the_old_product_goes(
        sample_package):
    rows = msi_table(sample_package, "InstallExecuteSequence")
    order = sorted(rows, key=lambda row: int(row[2]))
    at = {row[0]: place for place, row in enumerate(order)}
    condition = {row[0]: row[1] for row in rows}
    assert at["StopServices"] < at["RollbackBackupData"] == at["BackupData"] - 1
    assert at["BackupData"] < min(at["RemoveFiles"], at["InstallFiles"])
    # Right after InstallExecute, as ICE63 asks, and only once.
    assert at["RemoveExistingProducts"] == at["InstallExecute"] + 1
    assert [row[0] for row in rows].count("RemoveExistingProducts") == 1
    assert "ResolveSource" not in at, "a repair must not need the source"
    assert max(at["InstallFiles"], at["RemoveExistingProducts"]) \
        < at["RestoreData"] < at["InstallFinalize"]
    # The service starts on the restored data folder, after it is installed.
    assert max(at["InstallServices"], at["RestoreData"]) < at["StartServices"] \
        < at["InstallFinalize"]
    # BackupData on a first installation or a major upgrade only; RestoreData on everything but
    # a removal, so that a repair finishes a restore cut short.
    for action in ("RollbackBackupData", "BackupData"):
        assert condition[action] == "NOT Installed", action
    assert condition["RestoreData"] == 'NOT (REMOVE~="ALL")'


def test_samples_carry_no_simulation():
    """What an author pastes: no delete of the install folder, no ActiveDate written."""
    for sample in (WXS, WXS4, NSI, ISS):
        text = sample.read_text()
        outside_the_test_switch = re.sub(r"[!#]ifdef SIMULATE_UPGRADE.*?[!#]endif", "", text,
                                         flags=re.S)
        assert "ActiveDate" not in re.sub(r";.*|<!--.*?-->|//.*", "", outside_the_test_switch,
                                          flags=re.S), sample
        assert not re.search(r"rd /s|RMDir /r|^\[InstallDelete\]", outside_the_test_switch,
                             flags=re.M), sample
    assert "MajorUpgrade" not in re.sub(r"<!--.*?-->", "", WXS.read_text(), flags=re.S)


def guide_block(language):
    guide = (ROOT / "docs/installer-guide.md").read_text()
    return re.search(rf"```{language}\n(.*?)```", guide, re.S).group(1)


def code_lines(text, comment):
    """Lines without comments or indentation, the ones that are only a comment dropped."""
    lines = (re.sub(comment, "", line).strip() for line in text.splitlines())
    return [line for line in lines if line]


@pytest.mark.parametrize("language, sample, comment", [
    pytest.param("xml", "installers/wix/daxo.wxs", r"<!--.*?-->", id="wix"),
    pytest.param("nsis", "installers/nsis/daxo.nsi", r"\s;.*$|^\s*;.*$", id="nsis"),
    pytest.param("pascal", "installers/inno/daxo.iss", r"\s//.*$|^\s*//.*$|^;.*$", id="inno"),
])
def test_guide_shows_the_samples_lines(language, sample, comment):
    ours = set(code_lines((ROOT / sample).read_text(), comment))
    missing = [line for line in code_lines(guide_block(language), comment) if line not in ours]
    assert not missing, f"installer guide lines not in {sample}: {missing}"


ORIGIN = re.compile(r" \((settings file|command line|default)\)")
MOVE_SETTING = re.compile(r", Move=\d")
# Each BackupData begins an installation of its own, under a new random id.
INSTALLATION_ID = re.compile(r"^Installation [0-9A-F]{16}$")


def sample_switches():
    """The NSIS sample's switches for each mode: its settings, and for RestoreData its own."""
    text = NSI.read_text()
    settings = re.search(r'!define CARRYOVER_SETTINGS "(.*)"', text).group(1).split()
    restore = re.search(r"RestoreData \$R0 (.*)\$\{CARRYOVER_SETTINGS\}", text).group(1).split()
    return {"BackupData": settings, "RestoreData": restore + settings}


def saved_and_removed(machine):
    """BackupData saved the data folder, and the upgrade removed it."""
    assert machine.run("BackupData", *sample_switches()["BackupData"]).returncode == 0
    shutil.rmtree(machine.data_folder(SERIAL))


@pytest.mark.parametrize("mode, before, during, code, outcome", [
    # the data folder cannot be saved
    pytest.param("BackupData", lambda machine: None, LockedDataFile, 1,
                 ("ERR", "BackupData: data folder NOT saved"), id="BackupData"),
    pytest.param("RestoreData", saved_and_removed, lambda machine: contextlib.nullcontext(), 0,
                 ("INF", MOVED), id="RestoreData"),
])
def test_recommended_settings_file_does_what_the_samples_switches_do(wine_machine, mode, before,
                                                                     during, code, outcome):
    """For an installer that ships installers/DbgLog.ini (DbgLog-recommended.ini in the zip)
    rather than passing the samples' switches."""
    switches = sample_switches()
    # the same but for the result code, which each of the package's steps sets for itself
    msi = " ".join(s for s in switches["BackupData"] if not s.startswith("/ExitCode="))
    assert f'Value="{msi}"' in WXS.read_text(), "the samples pass the same"
    runs = []
    for settings, arguments in [((ROOT / "installers/DbgLog.ini").read_text(), []),
                                (None, switches[mode])]:
        seed(wine_machine)  # without a settings file
        before(wine_machine)
        if settings is not None:
            (wine_machine.bin / "DbgLog.ini").write_text(settings)
        with during(wine_machine):
            result, log = traced(wine_machine, lambda: wine_machine.run(mode, *arguments))
        # The header names where each setting came from, which is all that differs; and
        # BackupData, which reads no Move, shows the file's where the sample passes none.
        same = (lambda m: MOVE_SETTING.sub("", m)) if mode == "BackupData" else (lambda m: m)
        runs.append((result.returncode,
                     [(level, op, same(INSTALLATION_ID.sub("Installation", ORIGIN.sub("", m))))
                      for level, op, m in parse_trace(log)]))
    assert runs[0] == runs[1]
    assert runs[0][0] == code, runs[0]
    level, text = runs[0][1][-1][0], runs[0][1][-1][2]
    assert level == outcome[0] and text.startswith(outcome[1]), runs[0]


# The samples' other forms ---------------------------------------------------------------------
@pytest.mark.parametrize("target, machine_type", [
    (None, "IMAGE_FILE_MACHINE_I386"),  # the stub every NSIS distribution ships
    ("x86-unicode", "IMAGE_FILE_MACHINE_I386"),
    ("amd64-unicode", "IMAGE_FILE_MACHINE_AMD64"),
])
def test_nsis_sample_builds_for_each_target(staged, target, machine_type):
    installer = nsis_installer(staged, target, name="daxo-sample", simulate=False)
    assert pefile.PE(str(installer), fast_load=True).FILE_HEADER.Machine == \
        pefile.MACHINE_TYPE[machine_type]


def v3_and_v4_tables(wxs, ns):
    """What each package puts in its tables that carryover depends on, in one form for both
    schemas: v4 names BinaryKey BinaryRef, takes a Custom's condition and a launch condition
    as attributes, and Win64 as Bitness."""
    root = ET.parse(wxs).getroot()
    actions = {a.get("Id"): (a.get("BinaryKey") or a.get("BinaryRef"), a.get("ExeCommand"),
                             a.get("Execute"), a.get("Impersonate"), a.get("Return"))
               for a in root.iter(f"{ns}CustomAction")}
    sequence = {(s.get("Action") or s.tag.split("}")[1]): (s.get("Sequence"),
                                                           s.get("Condition") or s.text)
                for s in root.find(f".//{ns}InstallExecuteSequence")}
    launch = {(c.get("Condition") or c.text): c.get("Message")
              for c in [*root.iter(f"{ns}Condition"), *root.iter(f"{ns}Launch")]}
    components = {c.get("Id"): (c.get("Guid"), c.get("Permanent"),
                                "64" if c.get("Win64") == "yes" or c.get("Bitness") == "always64"
                                else None)
                  for c in root.iter(f"{ns}Component")}
    folders = [d.get("Id") for d in root.iter() if d.tag in (f"{ns}Directory",
                                                          f"{ns}StandardDirectory")]
    elements = {tag: [dict(e.attrib) for e in root.iter(f"{ns}{tag}")]
                for tag in ("Property", "Binary", "UpgradeVersion", "ServiceInstall",
                            "ServiceControl", "RegistryValue", "File")}
    return actions, sequence, launch, components, folders[-3:], elements


def test_wix_v4_sample_makes_the_same_package_as_the_v3_one():
    assert v3_and_v4_tables(WXS4, WIX4) == v3_and_v4_tables(WXS, WIX)


# The WiX toolset's own schema for its v4 namespace is not in this repository: it comes from the
# toolset's public repository wixtoolset/web, src/xsd4/wix.xsd at commit
# 3d9f1b7a8764c9bd69c8d56711bba09ce4ff9cd3 (November 2023, WiX v4.0.x; Microsoft Reciprocal
# License, LICENSE.TXT of the same repository beside it). Point CARRYOVER_WIX4_XSD at it, or put
# it as wix4/wix.xsd in the shared folder beside the checkout.
WIX4_XSD = pathlib.Path(os.environ.get("CARRYOVER_WIX4_XSD", ROOT.parent / "shared/wix4/wix.xsd"))


@pytest.fixture(scope="module")
def wix4_schema(tmp_path_factory):
    if not WIX4_XSD.is_file():
        pytest.skip(f"no WiX v4 schema at {WIX4_XSD}")
    # libxml2 compiles no pattern with "\$", which XML Schema's regular expressions do not
    # define; "$" alone is the same character there.
    schema = tmp_path_factory.mktemp("xsd") / "wix.xsd"
    schema.write_text(WIX4_XSD.read_text(encoding="utf-8").replace("\\$", "$"), encoding="utf-8")
    return schema


@pytest.mark.parametrize("change, valid", [
    pytest.param(lambda text: text, True, id="the sample"),
    # what a sample carried over from the v3 schema would keep
    pytest.param(lambda text: text.replace('BinaryRef="carryover"', 'BinaryKey="carryover"'),
                 False, id="v3 BinaryKey"),
    pytest.param(lambda text: text.replace('Bitness="always64"', 'Win64="yes"'), False,
                 id="v3 Win64"),
    pytest.param(lambda text: re.sub(r'(<Custom Action="BackupData" Sequence="1910") '
                                     r'Condition="(.*?)"/>', r"\1>\2</Custom>", text),
                 False, id="v3 condition as text"),
])
def test_wix_v4_sample_is_valid_in_the_toolsets_schema(wix4_schema, tmp_path, change, valid):
    """Valid in the schema is not built: the schema knows nothing of the toolset's own checks
    (ICE validation, references that resolve), and nothing here runs the toolset."""
    text = WXS4.read_text(encoding="utf-8")
    changed = change(text)
    assert valid or changed != text, "the case changed nothing"
    wxs = tmp_path / "daxo.wxs"
    wxs.write_text(changed, encoding="utf-8")
    result = subprocess.run(["xmllint", "--noout", "--schema", str(wix4_schema), str(wxs)],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode == 0) == valid, result.stderr


@pytest.mark.parametrize("installer", ["nsis", "msi"])
def test_another_install_folder_is_refused(wine_machine, staged, installer):
    """carryover looks for the data folder in the product's own folder only: an installation
    elsewhere is refused before anything is done."""
    machine = wine_machine
    seed(machine)
    other = machine.path(OTHER_FOLDER)
    if installer == "nsis":
        package = nsis_installer(staged)
        result, log = traced(machine, lambda: run_nsis(machine, package, f"/D={OTHER_FOLDER}",
                                                       check=False))
        assert result.returncode == REFUSED_FOLDER
    else:
        package = msi_package(staged, next_version())
        result, log = traced(machine, lambda: run_msi(machine, package,
                                                      f"INSTALLDIR={OTHER_FOLDER}\\",
                                                      check=False))
        assert result.returncode in (1603 & 0xFF, 1627 & 0xFF), result.returncode
    assert log is None, "carryover ran"
    assert not other.exists() and not (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists()
    check_state_kept(machine)
