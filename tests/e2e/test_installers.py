"""carryover inside real installers under Wine: the sample DAXO installers, built with NSIS and
as a Windows Installer package, taken through the life of a product on one machine. The tests
build each sample with a simulation of an upgrade that carryover must survive (the install folder
replaced, data folder and all, and ActiveDate emptied), which the samples themselves leave out.
The sample installs the product's service, which holds its data file open while it runs and makes
a data folder with default settings when it starts and finds none. Each row of a table checks
every data file by SHA-256 and ActiveDate. Wine runs everything as an administrator, so what only
real Windows would show (the account of a custom action, the order of the install script) is
checked in the built package's tables."""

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

import pytest

from machines import BACKUP_KEY, INSTALL_FOLDER, PRODUCT_KEY, ROOT, WineMachine, new_prefix, \
    parse_trace, stop_prefix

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
WXS = ROOT / "installers/wix/daxo.wxs"
NSI = ROOT / "installers/nsis/daxo.nsi"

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
DATA_NOT_SAVED = 100  # the sample's exit code is this plus carryover's


def nsis_installer(staged, target="amd64-unicode"):
    out = staged / f"daxo-upgrade-{target}.exe"
    run_tool("makensis", "-V2", f"-DTARGET={target}", "-DSIMULATE_UPGRADE",
             f"-DCARRYOVER={staged / 'carryover'}", f"-DPAYLOAD={staged / 'payload'}",
             f"-DOUTFILE={out}", str(NSI))
    return out


def run_nsis(machine, installer, check=True):
    return machine.wine(str(installer), "/S", check=check)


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
STANDARD_START_SERVICES = 5900  # before RemoveExistingProducts and RestoreData
EXE_IN_BINARY, EXE_IN_FOLDER = 2, 34
RETURN_IGNORED, IN_SCRIPT, ROLLBACK, COMMIT, NO_IMPERSONATE = 0x40, 0x400, 0x100, 0x200, 0x800
EXECUTE = {"deferred": IN_SCRIPT, "rollback": IN_SCRIPT | ROLLBACK, "commit": IN_SCRIPT | COMMIT}

# The test's simulation of an upgrade: deferred commands without a rollback, so that a rollback
# cannot undo them. A forced failure comes after both.
SIMULATION = [
    ("ReplaceInstallFolder", 1920, '"[System64Folder]cmd.exe" /c rd /s /q "[INSTALLDIR]"'),
    ("EmptyActiveDate", 4010,
     r'"[System64Folder]reg.exe" add HKLM\SOFTWARE\NORVAKE\DAXO /v ActiveDate /d "" /f'),
]
FORCED_FAILURE = ("FailAfterBackupData", 4020, '"[System64Folder]cmd.exe" /c exit 1')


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


def simulated_upgrade(fail_after_backup=False):
    """The sample with the simulation added, and a forced failure after BackupData if asked."""
    ET.register_namespace("", WIX_NS)
    tree = ET.parse(WXS)
    product = tree.getroot().find(f"{WIX}Product")
    product.find(f"{WIX}Directory").append(ET.Element(f"{WIX}Directory", Id="System64Folder"))
    sequence = product.find(f"{WIX}InstallExecuteSequence")
    commands = SIMULATION + ([FORCED_FAILURE] if fail_after_backup else [])
    for name, place, command in commands:
        product.append(ET.Element(f"{WIX}CustomAction", Id=name, Directory="System64Folder",
                                  ExeCommand=command, Execute="deferred", Impersonate="no",
                                  Return="check" if name == FORCED_FAILURE[0] else "ignore"))
        custom = ET.SubElement(sequence, f"{WIX}Custom", Action=name, Sequence=str(place))
        custom.text = "NOT Installed"
    return tree


def msi_package(staged, version, start_services=None, fail_after_backup=False, sample=False):
    """The test variant's package (the sample itself with sample=True); start_services moves
    StartServices to another place in the sequence."""
    name = f"daxo-{version}{'' if start_services is None else f'-{start_services}'}"
    name += "-fails" if fail_after_backup else ""
    wxs = WXS
    if not sample:
        wxs = staged / f"{name}.wxs"
        simulated_upgrade(fail_after_backup).write(wxs, encoding="utf-8", xml_declaration=True)
    out = staged / "packages" / f"{name}.msi"  # alone: nothing of carryover beside it
    out.parent.mkdir(exist_ok=True)
    run_tool("wixl", "-a", "x64", "-D", "Carryover=carryover/carryover.exe",
             "-D", f"PayloadFile=payload/{PRODUCT_FILE}",
             "-D", f"ServiceFile=payload/{SERVICE_FILE}", "-D", f"Version={version}",
             "-o", str(out), str(wxs), cwd=staged)
    actions = ET.parse(wxs).getroot().iter(f"{WIX}CustomAction")
    idt = staged / "CustomAction.idt"
    idt.write_text(CUSTOM_ACTION_IDT + "".join(custom_action_row(a) for a in actions))
    run_tool("msibuild", str(out), "-i", str(idt))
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
    result = machine.wine("msiexec", option, str(package), *properties, "/qn", check=check)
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
    return machine.wine(str(machine.bin / "fileprobe.exe"), *args).stdout.decode().strip()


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
    """A completed installation that carried the data folder and ActiveDate across."""
    install_folder = machine.path(INSTALL_FOLDER)
    install_folder.mkdir(parents=True, exist_ok=True)
    (install_folder / LEFTOVER).write_text("from the build before")
    _, log = traced(machine, install)
    assert log is not None, "the installation left no trace"
    assert words(log) == ["strArgv = BackupData", "strArgv = RestoreData"], log
    assert not (install_folder / LEFTOVER).exists(), "the install folder was not replaced"
    assert (install_folder / PRODUCT_FILE).exists(), "the product was not installed"
    check_state_kept(machine, log)
    assert machine.probe(BACKUP_KEY, "ActiveDate") is None, log
    assert not [p.name for p in machine.backup_folder(SERIAL).parent.iterdir()
                if p.name.startswith(SERIAL) and p.is_dir()], "a backup folder is left"
    check_service_holds_data(machine)


def check_stopped(machine, install):
    """The installation stops at BackupData, with the data folder and ActiveDate as they were;
    returns its exit code and trace."""
    result, log = traced(machine, install)
    assert result.returncode != 0, "the installation went on"
    records = parse_trace(log)
    assert words(log)[0] == "strArgv = BackupData", log
    outcome = [m for level, op, m in records if op == "wmain" and level != "TRC"][0]
    assert outcome.startswith("BackupData: data folder NOT"), log
    check_state_kept(machine, log)
    return result.returncode, log


def check_removed(machine, remove):
    """The product's files and service are gone; its data folder and ActiveDate stay."""
    _, log = traced(machine, remove)
    assert log is None, "carryover ran on removal"
    assert not (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists()
    assert service_state(machine) == ERROR_SERVICE_DOES_NOT_EXIST
    check_state_kept(machine)
    assert not machine.backup_folder(SERIAL).exists()


# The life of a product on one machine ------------------------------------------------------
class LockedDataFile:
    """A process of the product's holding a data file open without read sharing, as a service
    holds its database, for as long as the block runs."""

    def __init__(self, machine):
        self.machine = machine

    def __enter__(self):
        path = INSTALL_FOLDER + "\\" + SERIAL + "\\" + LOCKED.replace("/", "\\")
        self.holder, out = self.machine.start(str(self.machine.bin / "fileprobe.exe"), "lock",
                                              path, "600000")
        deadline = time.monotonic() + 60
        while b"locked" not in (out.seek(0) or out.read()):
            assert time.monotonic() < deadline and self.holder.poll() is None, "no lock"
            time.sleep(0.1)

    def __exit__(self, *exc):
        self.holder.kill()
        self.holder.wait()


class SquattedBackupPath:
    """A user's file standing where the backup folder would be made."""

    def __init__(self, machine):
        self.path = machine.backup_folder(SERIAL)

    def __enter__(self):
        self.path.write_bytes(b"in the way")

    def __exit__(self, *exc):
        assert self.path.read_bytes() == b"in the way", "the user's file was touched"
        self.path.unlink()


LOCKED = "Ergebnisse/Messung Größe-ü.dat"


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
    pytest.param("x86-unicode", marks=pytest.mark.skipif(
        not pathlib.Path("/usr/lib/wine/wine").exists(),
        reason="this Wine runs 64-bit programs only (package wine32 is not installed)")),
])
def test_nsis_through_the_life_of_a_product(wine_machine, staged, target):
    machine = wine_machine
    installer = nsis_installer(staged, target)

    def install(check=True):
        return lambda: run_nsis(machine, installer, check=check)

    seed(machine)
    # first installation, on a machine without carryover's key
    check_upgrade(machine, install())
    # upgrade
    stop_service(machine)
    check_upgrade(machine, install())
    # upgrade with the service running
    check_upgrade(machine, install())
    # upgrade that cannot save the data: stops with a code of its own, then completes
    with LockedDataFile(machine):
        code, _ = check_stopped(machine, install(check=False))
    assert code == DATA_NOT_SAVED + 1
    check_service_holds_data(machine)  # started again on the old installation's data
    check_upgrade(machine, install())
    # upgrade with a user's file at the backup path: the backup goes beside it, the file stays
    with SquattedBackupPath(machine):
        check_upgrade(machine, install())
    # upgrade on a machine that lost carryover's key
    no_create_key(machine)
    check_upgrade(machine, install())
    # removal, then reinstallation
    check_removed(machine, lambda: uninstall_nsis(machine))
    check_event_source(machine)  # kept for the events already in the log
    check_upgrade(machine, install())


def test_msi_through_the_life_of_a_product(wine_machine, staged):
    machine = wine_machine
    packages = [msi_package(staged, next_version()) for _ in range(6)]
    failing = msi_package(staged, next_version(), fail_after_backup=True)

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
    # repair: carryover does not run
    (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).unlink(missing_ok=True)
    _, log = traced(machine, install(packages[3], *REPAIR))
    assert log is None, "carryover ran on a repair"
    assert (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists(), "nothing was repaired"
    check_state_kept(machine)
    # removal, then reinstallation
    check_removed(machine, install(packages[3], option="/x"))
    check_upgrade(machine, install(packages[4]))
    # The failures come last: Wine's rollback is no undo. It deletes the files and the service
    # that the old product shares with the new one, and leaves the old product registered
    # without them.
    # upgrade with a data file held open: stops, then completes once the file is freed
    with LockedDataFile(machine):
        code, log = check_stopped(machine, install(packages[5], check=False))
    # Windows documents 1603 for a custom action that fails; Wine's msiexec ends with 1627
    # (ERROR_FUNCTION_FAILED), of which a Linux exit status keeps the low byte.
    assert code in (1603 & 0xFF, 1627 & 0xFF), code
    check_upgrade(machine, install(packages[5]))
    # a failure after BackupData and the upgrade's own deletes: the rollback brings the data
    # folder and ActiveDate back
    result, log = traced(machine, install(failing, check=False))
    assert result.returncode in (1603 & 0xFF, 1627 & 0xFF), result.returncode
    assert words(log) == ["strArgv = BackupData", "strArgv = RestoreData"], log
    check_state_kept(machine, log)
    assert not machine.backup_folder(SERIAL).exists(), log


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
    kept = [p for p in folder.parent.iterdir() if p.name.startswith(f"{SERIAL}.kept.")]
    assert [snapshot(p) for p in kept] == [hashed(DEFAULT_DATA)], log
    aside = f"{INSTALL_FOLDER}\\{kept[0].name}"
    assert ("WRN", f"Data folder made since set aside as {aside}") in \
        [(level, m) for level, _, m in parse_trace(log)], log
    shutil.rmtree(kept[0], ignore_errors=True)  # the next row's count of kept folders starts at 0


def early_service_nsis(staged):
    """The sample as an author might reorder it: the service started before RestoreData."""
    early = staged / "daxo-early-service.nsi"
    text = NSI.read_text()
    restore = "  ExecWait '\"$PLUGINSDIR\\carryover.exe\" RestoreData"
    assert restore in text
    early.write_text(text.replace(restore, "  Call StartService\n" + restore, 1))
    out = staged / "daxo-early-service.exe"
    run_tool("makensis", "-V2", "-DTARGET=amd64-unicode", "-DSIMULATE_UPGRADE",
             f"-DCARRYOVER={staged / 'carryover'}", f"-DPAYLOAD={staged / 'payload'}",
             f"-DOUTFILE={out}", str(early))
    return out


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
    # write access to the product key, and a backup folder the restore refuses.
    types = {row[0]: int(row[1]) for row in msi_table(sample_package, "CustomAction")}
    expected = {"BackupData": IN_SCRIPT | NO_IMPERSONATE,
                "RestoreData": IN_SCRIPT | NO_IMPERSONATE | RETURN_IGNORED,
                "RollbackBackupData": IN_SCRIPT | ROLLBACK | NO_IMPERSONATE | RETURN_IGNORED}
    for action, kind in expected.items():
        assert types[action] & ~0x3F == kind, f"{action}: type {types[action]}"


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
    # A first installation or a major upgrade; never a repair, change, patch or removal.
    for action in ("RollbackBackupData", "BackupData", "RestoreData"):
        assert condition[action] == "NOT Installed", action


def test_samples_carry_no_simulation():
    """What an author pastes: no delete of the install folder, no ActiveDate written."""
    for sample in (WXS, NSI):
        text = sample.read_text()
        outside_the_test_switch = re.sub(r"!ifdef SIMULATE_UPGRADE.*?!endif", "", text, flags=re.S)
        assert "ActiveDate" not in re.sub(r";.*|<!--.*?-->", "", outside_the_test_switch,
                                          flags=re.S), sample
        assert not re.search(r"rd /s|RMDir /r", outside_the_test_switch), sample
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
])
def test_guide_shows_the_samples_lines(language, sample, comment):
    ours = set(code_lines((ROOT / sample).read_text(), comment))
    missing = [line for line in code_lines(guide_block(language), comment) if line not in ours]
    assert not missing, f"installer guide lines not in {sample}: {missing}"


ORIGIN = re.compile(r" \((settings file|command line|default)\)")


def test_recommended_settings_file_does_what_the_samples_switches_do(wine_machine):
    """For an installer that ships installers/DbgLog.ini (DbgLog-recommended.ini in the zip)
    rather than passing the samples' switches."""
    switches = re.search(r'!define CARRYOVER_SETTINGS "(.*)"', NSI.read_text()).group(1).split()
    # the same but for the set-aside bit, which Windows Installer would take for a failure
    msi = " ".join(s.replace("/ExitCode=1", "/ExitCode=2") for s in switches)
    assert f'Value="{msi}"' in WXS.read_text(), "the samples pass the same"
    runs = []
    for settings, arguments in [((ROOT / "installers/DbgLog.ini").read_text(), []),
                                (None, switches)]:
        seed(wine_machine)  # without a settings file
        if settings is not None:
            (wine_machine.bin / "DbgLog.ini").write_text(settings)
        with LockedDataFile(wine_machine):  # the data folder cannot be saved
            result, log = traced(wine_machine, lambda: wine_machine.run("BackupData", *arguments))
        records = parse_trace(log)
        # the header names where each setting came from, which is all that differs
        runs.append((result.returncode, [(level, op, ORIGIN.sub("", m)) for level, op, m in records]))
    assert runs[0] == runs[1]
    assert runs[0][0] == 1 and runs[0][1][-1][0] == "ERR"
