"""carryover inside real installers under Wine: a sample DAXO upgrade built with NSIS and as a
Windows Installer package. Each replaces the install folder and empties ActiveDate between
BackupData and RestoreData; the data folder and the date must come through, twice in a row."""

import os
import pathlib
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from machines import BACKUP_KEY, INSTALL_FOLDER, PRODUCT_KEY, ROOT, WineMachine, new_prefix, \
    stop_prefix

SERIAL = "X7Y8"
DATE = "2026-12-15 04:33"
DATA = {  # relative path: bytes, or None for a folder
    "settings.xml": b"<settings zoom='3'/>\r\n",
    "Ergebnisse": None,
    "Ergebnisse/Messung Größe-ü.dat": bytes(range(256)) * 5,
    "Ergebnisse/leer": None,
    "Ergebnisse/2026": None,
    "Ergebnisse/2026/12": None,
    "Ergebnisse/2026/12/0.bin": b"",
}
PRODUCT_FILE = "daxo.txt"
LEFTOVER = "old-build.txt"  # in the install folder before the run; gone if it was replaced
TRACE = "C:\\logs\\installers.log"
TRACE_SETTINGS = f"[LOG]\r\nLevel=3\r\nDestination=3\r\nLogFile={TRACE}\r\n"
WIX = "{http://schemas.microsoft.com/wix/2006/wi}"

pytestmark = pytest.mark.skipif("windows" not in os.environ.get("CARRYOVER_BUILDS", "windows"),
                                reason="the installers carry the Windows build")


def run_tool(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=300)


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """carryover.exe with full tracing, and the product's one file."""
    stage = tmp_path_factory.mktemp("stage")
    shutil.copy(ROOT / "build/windows/carryover.exe", stage)
    (stage / "DbgLog.ini").write_text(TRACE_SETTINGS)
    payload = stage / "payload"
    payload.mkdir()
    (payload / PRODUCT_FILE).write_text("DAXO\r\n")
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
    run_tool("makensis", "-V2", f"-DTARGET={target}", f"-DCARRYOVER={staged}",
             f"-DPAYLOAD={staged / 'payload'}", f"-DOUTFILE={out}",
             str(ROOT / "installers/nsis/daxo.nsi"))
    return out


def run_nsis(machine, installer):
    machine.wine(str(installer), "/S")


# Windows Installer -------------------------------------------------------------------------
CUSTOM_ACTION_IDT = "Action\tType\tSource\tTarget\tExtendedType\ns72\ti2\tS72\tS255\tI4\n" \
                    "CustomAction\tAction\n"


def custom_action_row(action):
    """The CustomAction table row the WiX toolset writes for an executable action. wixl writes
    none for these (it knows DLL and installed-file actions only), so the rows are added after."""
    if action.get("BinaryKey"):
        kind, source = 2, action.get("BinaryKey")  # an executable stored in the package
    else:
        kind, source = 34, action.get("Directory")  # a command run in a folder
    kind |= 0x400 if action.get("Execute") == "deferred" else 0
    kind |= 0x800 if action.get("Impersonate") == "no" else 0
    kind |= 0x40 if action.get("Return") == "ignore" else 0
    return f"{action.get('Id')}\t{kind}\t{source}\t{action.get('ExeCommand')}\t\n"


def msi_package(staged, version):
    wxs = ROOT / "installers/wix/daxo.wxs"
    out = staged / f"daxo-{version}.msi"
    run_tool("wixl", "-a", "x64", "-D", "CarryoverDir=.", "-D", f"PayloadFile=payload/{PRODUCT_FILE}",
             "-D", f"Version={version}", "-o", str(out), str(wxs), cwd=staged)
    actions = ET.parse(wxs).getroot().iter(f"{WIX}CustomAction")
    idt = staged / "CustomAction.idt"
    idt.write_text(CUSTOM_ACTION_IDT + "".join(custom_action_row(a) for a in actions))
    run_tool("msibuild", str(out), "-i", str(idt))
    return out


def run_msi(machine, package):
    machine.wine("msiexec", "/i", str(package), "/qn")


# the upgrade -------------------------------------------------------------------------------
def seed(machine):
    machine.reset()
    machine.path(TRACE).unlink(missing_ok=True)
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


def snapshot(folder):
    if not folder.is_dir():
        return None
    return {p.relative_to(folder).as_posix(): None if p.is_dir() else p.read_bytes()
            for p in folder.rglob("*")}


def text_of(value):
    return None if value is None else value[1].decode("utf-16-le").rstrip("\0")


def check_upgrade(machine, install):
    install_folder = machine.path(INSTALL_FOLDER)
    (install_folder / LEFTOVER).write_text("from the build before")
    install()
    trace = machine.path(TRACE)
    log = trace.read_text(encoding="latin-1") if trace.exists() else "(no trace)"
    assert not (install_folder / LEFTOVER).exists(), "the install folder was not replaced"
    assert (install_folder / PRODUCT_FILE).exists(), "the product was not installed"
    assert snapshot(machine.data_folder(SERIAL)) == DATA, log
    assert text_of(machine.probe(PRODUCT_KEY, "ActiveDate")) == DATE, log
    assert machine.probe(BACKUP_KEY, "ActiveDate") is None, log
    assert not machine.backup_folder(SERIAL).exists(), log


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
    packages = [msi_package(staged, version) for version in ("1.0.0", "1.0.1")]
    seed(wine_machine)
    for package in packages:
        check_upgrade(wine_machine, lambda: run_msi(wine_machine, package))
