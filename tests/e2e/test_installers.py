"""carryover inside real installers under Wine: a sample DAXO upgrade built with NSIS and as a
Windows Installer package. Each replaces the install folder and empties ActiveDate between
BackupData and RestoreData, and installs the product's service, which holds its data file open
while it runs and makes a data folder with default settings when it starts and finds none. The
data folder and the date must come through, twice in a row, the second time from a running
service, which must run afterwards on the restored data; both runs must leave a trace with the
samples' own DbgLog.ini. Wine runs everything as an administrator, so what only real Windows would
show (the account of a custom action, the order of the install script) is checked in the built
package's tables."""

import hashlib
import itertools
import os
import pathlib
import re
import shutil
import subprocess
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
# Where installers/DbgLog.ini sends the trace, %SystemRoot%\Logs\NORVAKE\carryover.log, with the
# case of Wine's own folders.
TRACE = "C:\\windows\\logs\\NORVAKE\\carryover.log"
WIX = "{http://schemas.microsoft.com/wix/2006/wi}"

pytestmark = pytest.mark.skipif("windows" not in os.environ.get("CARRYOVER_BUILDS", "windows"),
                                reason="the installers carry the Windows build")


def run_tool(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=300)


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """A folder "carryover" with the exe and the samples' DbgLog.ini, and the product's files."""
    stage = tmp_path_factory.mktemp("stage")
    (stage / "carryover").mkdir()
    shutil.copy(ROOT / "build/windows/carryover.exe", stage / "carryover")
    shutil.copy(ROOT / "installers/DbgLog.ini", stage / "carryover")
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
def nsis_installer(staged, target):
    out = staged / f"daxo-upgrade-{target}.exe"
    run_tool("makensis", "-V2", f"-DTARGET={target}", f"-DCARRYOVER={staged / 'carryover'}",
             f"-DPAYLOAD={staged / 'payload'}", f"-DOUTFILE={out}",
             str(ROOT / "installers/nsis/daxo.nsi"))
    return out


def run_nsis(machine, installer, check=True):
    return machine.wine(str(installer), "/S", check=check)


# Windows Installer -------------------------------------------------------------------------
CUSTOM_ACTION_IDT = "Action\tType\tSource\tTarget\tExtendedType\ns72\ti2\tS72\tS255\tI4\n" \
                    "CustomAction\tAction\n"
STANDARD_START_SERVICES = 5900  # before RemoveExistingProducts and RestoreData
RETURN_IGNORED, IN_SCRIPT, ROLLBACK, COMMIT, NO_IMPERSONATE = 0x40, 0x400, 0x100, 0x200, 0x800


def custom_action_row(action):
    """The CustomAction table row the WiX toolset writes for a command run in a folder. wixl writes
    none for it (it knows DLL and installed-file actions only), so the rows are added after."""
    kind = 34
    kind |= IN_SCRIPT if action.get("Execute") == "deferred" else 0
    kind |= NO_IMPERSONATE if action.get("Impersonate") == "no" else 0
    kind |= RETURN_IGNORED if action.get("Return") == "ignore" else 0
    return f"{action.get('Id')}\t{kind}\t{action.get('Directory')}\t{action.get('ExeCommand')}\t\n"


def msi_package(staged, version, start_services=None):
    """The sample's package; start_services moves StartServices to another place in the
    sequence."""
    wxs = ROOT / "installers/wix/daxo.wxs"
    out = staged / f"daxo-{version}{'' if start_services is None else f'-{start_services}'}.msi"
    run_tool("wixl", "-a", "x64", "-D", f"PayloadFile=payload/{PRODUCT_FILE}",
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
    text = subprocess.run(["msiinfo", "export", str(package), table], check=True,
                          capture_output=True, text=True, timeout=60).stdout
    return [line.split("\t") for line in text.splitlines()[3:]]


# The prefix keeps the products installed by earlier tests: each test's packages are newer, so
# that none of them is refused as a downgrade.
BUILDS = itertools.count()


def upgrade_packages(staged, newer_start_services=None):
    """An older and a newer package."""
    older = msi_package(staged, f"1.0.{next(BUILDS)}")
    return [older, msi_package(staged, f"1.0.{next(BUILDS)}", newer_start_services)]


def run_msi(machine, package, check=True):
    return machine.wine("msiexec", "/i", str(package), "/qn", check=check)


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


def remove_service(machine):
    """What an earlier test left: the service stopped, then deleted."""
    if service_state(machine) == ERROR_SERVICE_DOES_NOT_EXIST:
        return
    machine.wine("sc", "stop", SERVICE, check=False)
    wait_for_service(machine, STOPPED)
    machine.wine("sc", "delete", SERVICE)
    wait_for_service(machine, ERROR_SERVICE_DOES_NOT_EXIST)


def check_service_holds_data(machine):
    """The service runs, and the file it holds open is the one in the data folder."""
    assert service_state(machine) == RUNNING
    held = f"{INSTALL_FOLDER}\\{SERIAL}\\daxo.db"
    assert probe(machine, "open", held) == ERROR_SHARING_VIOLATION, f"{held} is not held open"


# the upgrade -------------------------------------------------------------------------------
def seed(machine):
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
                                         "ActiveDate": DATE},
                           BACKUP_KEY: {}})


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


def install_with_trace(machine, install):
    """The trace of one installation."""
    # The log's own folder too, so that each installation shows that the first run makes it.
    shutil.rmtree(machine.path(TRACE).parent, ignore_errors=True)
    install()
    trace = machine.path(TRACE)
    assert trace.exists(), "the installation left no trace"
    log = trace.read_text(encoding="latin-1").replace("\r\n", "\n")
    words = [m for _, _, m in parse_trace(log) if m.startswith("strArgv")]
    assert words == ["strArgv = BackupData", "strArgv = RestoreData"], log
    return log


def check_upgrade(machine, install):
    install_folder = machine.path(INSTALL_FOLDER)
    (install_folder / LEFTOVER).write_text("from the build before")
    log = install_with_trace(machine, install)
    assert not (install_folder / LEFTOVER).exists(), "the install folder was not replaced"
    assert (install_folder / PRODUCT_FILE).exists(), "the product was not installed"
    assert snapshot(machine.data_folder(SERIAL)) == hashed(DATA), log
    assert text_of(machine.probe(PRODUCT_KEY, "ActiveDate")) == DATE, log
    assert machine.probe(BACKUP_KEY, "ActiveDate") is None, log
    assert not [p.name for p in machine.backup_folder(SERIAL).parent.iterdir()
                if p.name.startswith(SERIAL) and p.is_dir()], "a backup folder is left"
    check_service_holds_data(machine)


def wine_runs_32_bit_programs():
    return pathlib.Path("/usr/lib/wine/wine").exists()


@pytest.mark.parametrize("target", [
    "amd64-unicode",
    pytest.param("x86-unicode", marks=pytest.mark.skipif(
        not wine_runs_32_bit_programs(),
        reason="this Wine runs 64-bit programs only (package wine32 is not installed)")),
])
def test_nsis_upgrade_keeps_data_and_active_date(wine_machine, staged, target):
    installer = nsis_installer(staged, target)
    seed(wine_machine)
    for _ in range(2):
        check_upgrade(wine_machine, lambda: run_nsis(wine_machine, installer))


def test_msi_upgrade_keeps_data_and_active_date(wine_machine, staged):
    # Every build has a new product code: the second package upgrades the first.
    packages = upgrade_packages(staged)
    seed(wine_machine)
    for package in packages:
        check_upgrade(wine_machine, lambda: run_msi(wine_machine, package))


def test_msi_upgrade_that_starts_the_service_before_restore_keeps_the_backup(wine_machine, staged):
    # The guard that the samples' order is what carries the data: with StartServices in its
    # standard place the new service finds no data folder, makes one with defaults, and
    # RestoreData keeps the backup beside it.
    installed, naive = upgrade_packages(staged, newer_start_services=STANDARD_START_SERVICES)
    seed(wine_machine)
    run_msi(wine_machine, installed)
    check_service_holds_data(wine_machine)
    log = install_with_trace(wine_machine, lambda: run_msi(wine_machine, naive))
    assert snapshot(wine_machine.backup_folder(SERIAL)) == hashed(DATA), log
    assert snapshot(wine_machine.data_folder(SERIAL)) == hashed(DEFAULT_DATA), log
    prefix = f"Data folder lacks {INSTALL_FOLDER}\\{SERIAL}\\"
    errors = [m for level, _, m in parse_trace(log) if level == "ERR" and m.startswith(prefix)]
    assert len(errors) == 1, log
    lacking = errors[0][len(prefix):].replace("\\", "/")
    assert lacking in DATA.keys() - DEFAULT_DATA.keys(), log
    check_service_holds_data(wine_machine)


# An upgrade whose BackupData cannot complete ----------------------------------------------
LOCKED = "Ergebnisse/Messung Größe-ü.dat"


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


def check_stopped(machine, install, wine_rollback=False):
    """The installation stops before anything of the old one is touched. Windows Installer
    documents that a rollback returns the system to its original state; Wine's instead removes
    the new package's components, among them the product file and the ActiveDate value that the
    old package shares (wine_rollback): then the data folder must still be whole and ActiveDate
    held in the backup key, for the next attempt to bring back."""
    install_folder = machine.path(INSTALL_FOLDER)
    (install_folder / LEFTOVER).write_text("from the build before")
    before = snapshot(install_folder)
    result = install()
    assert result.returncode != 0, "the installation went on"
    log = machine.path(TRACE).read_text(encoding="latin-1").replace("\r\n", "\n")
    records = parse_trace(log)
    assert [m for _, _, m in records if m.startswith("strArgv")][-1] == "strArgv = BackupData"
    assert records[-1][0] == "ERR" and records[-1][2].startswith("BackupData: data folder NOT")
    assert snapshot(machine.data_folder(SERIAL)) == hashed(DATA), log
    date = text_of(machine.probe(PRODUCT_KEY, "ActiveDate"))
    if wine_rollback and date is None:
        assert text_of(machine.probe(BACKUP_KEY, "ActiveDate")) == DATE, log
    else:
        assert snapshot(install_folder) == before and date == DATE, log
    return result.returncode


FAULTS = {"data file held open": LockedDataFile}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_nsis_upgrade_stops_when_the_data_cannot_be_saved(wine_machine, staged, fault):
    installer = nsis_installer(staged, "amd64-unicode")
    seed(wine_machine)
    check_upgrade(wine_machine, lambda: run_nsis(wine_machine, installer))
    with FAULTS[fault](wine_machine):
        code = check_stopped(wine_machine, lambda: run_nsis(wine_machine, installer, check=False))
    assert code == 2, "NSIS's code for an installation the script aborted"
    check_service_holds_data(wine_machine)  # started again on the old installation's data
    check_upgrade(wine_machine, lambda: run_nsis(wine_machine, installer))


@pytest.mark.parametrize("fault", list(FAULTS))
def test_msi_upgrade_stops_when_the_data_cannot_be_saved(wine_machine, staged, fault):
    packages = upgrade_packages(staged)
    seed(wine_machine)
    check_upgrade(wine_machine, lambda: run_msi(wine_machine, packages[0]))
    with FAULTS[fault](wine_machine):
        code = check_stopped(wine_machine, lambda: run_msi(wine_machine, packages[1], check=False),
                             wine_rollback=True)
    # Windows documents 1603 for a custom action that fails; Wine's msiexec ends with 1627
    # (ERROR_FUNCTION_FAILED), of which a Linux exit status keeps the low byte.
    assert code in (1603 & 0xFF, 1627 & 0xFF), code
    check_upgrade(wine_machine, lambda: run_msi(wine_machine, packages[1]))


@pytest.mark.parametrize("kind", ["nsis", "msi"])
def test_upgrade_goes_on_past_a_file_at_the_backup_path(wine_machine, staged, kind):
    """A file at the backup path is not the tool's: it stays as it is, the backup is made beside
    it, and the upgrade carries the data and ActiveDate."""
    if kind == "nsis":
        installer = nsis_installer(staged, "amd64-unicode")
        first = second = lambda: run_nsis(wine_machine, installer)
    else:
        packages = upgrade_packages(staged)
        first, second = (lambda: run_msi(wine_machine, packages[0]),
                         lambda: run_msi(wine_machine, packages[1]))
    seed(wine_machine)
    check_upgrade(wine_machine, first)
    with SquattedBackupPath(wine_machine):
        check_upgrade(wine_machine, second)


def test_msi_runs_both_steps_deferred_as_local_system(staged):
    # Impersonated or immediate, a step would run with the user's filtered token under UAC: no
    # write access to the product key, and a backup folder the restore refuses.
    types = {row[0]: int(row[1]) for row in msi_table(msi_package(staged, "1.0.0"), "CustomAction")}
    for action in ("BackupData", "RestoreData"):
        kind = types[action] & (IN_SCRIPT | ROLLBACK | COMMIT | NO_IMPERSONATE)
        assert kind == IN_SCRIPT | NO_IMPERSONATE, f"{action}: type {types[action]}"


def test_msi_sequence_saves_before_any_change_and_restores_after_the_old_product_goes(staged):
    package = msi_package(staged, "1.0.0")
    order = sorted(msi_table(package, "InstallExecuteSequence"), key=lambda row: int(row[2]))
    at = {row[0]: place for place, row in enumerate(order)}
    others = {row[0] for row in msi_table(package, "CustomAction")} - {"BackupData"}
    assert at["CostInitialize"] < at["ResolveSource"] < at["BackupData"]  # [SourceDir] is set
    assert at["StopServices"] < at["BackupData"]
    assert at["BackupData"] < min(at[a] for a in {"RemoveFiles", "InstallFiles"} | others)
    # Right after InstallExecute, as ICE63 asks: nothing that writes to the script in between.
    assert at["RemoveExistingProducts"] == at["InstallExecute"] + 1
    assert max(at["InstallFiles"], at["WriteRegistryValues"], at["RemoveExistingProducts"]) \
        < at["RestoreData"] < at["InstallFinalize"]
    # The service starts on the restored data folder, after it is installed.
    assert max(at["InstallServices"], at["RestoreData"]) < at["StartServices"] \
        < at["InstallFinalize"]


def readme_block(language):
    readme = (ROOT / "README.md").read_text()
    return re.search(rf"```{language}\n(.*?)```", readme, re.S).group(1)


def code_lines(text, comment):
    """Lines without comments or indentation, the ones that are only a comment dropped."""
    lines = (re.sub(comment, "", line).strip() for line in text.splitlines())
    return [line for line in lines if line]


@pytest.mark.parametrize("language, sample, comment", [
    pytest.param("xml", "installers/wix/daxo.wxs", r"<!--.*?-->", id="wix"),
    pytest.param("nsis", "installers/nsis/daxo.nsi", r"\s;.*$|^\s*;.*$", id="nsis"),
])
def test_readme_shows_the_samples_lines(language, sample, comment):
    ours = set(code_lines((ROOT / sample).read_text(), comment))
    missing = [line for line in code_lines(readme_block(language), comment) if line not in ours]
    assert not missing, f"README lines not in {sample}: {missing}"
