"""The Inno Setup sample, compiled by Inno Setup's own compiler (npm's innosetup-compiler, which
scripts/deps.sh puts in build/tools) under Wine, and its setups run there. A setup makes windows
even when it is silent, and fails with "A call to an OS function failed" where there is no
display, so the prefix it runs in draws on a virtual X server (Xvfb) from its first boot: a
desktop that Wine started without a display stays without one."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

from machines import INSTALL_FOLDER, ROOT, WINE, WINE_EVENT_CHANNELS, WineMachine, new_prefix, \
    stop_prefix

ISCC = ROOT / "build/tools/node_modules/innosetup-compiler/bin/ISCC.exe"
ISS = ROOT / "installers/inno/daxo.iss"
SILENT = ("/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART")
SETUP_LOG = "setup.log"  # in the test's folder, C:\carryover-test
# Setup's exit codes: the installation failed or was cancelled once begun (its changes undone);
# stopped in PrepareToInstall (BackupData failed, another folder); the data not put back (the
# sample's own)
FAILED, PREPARE_FAILED, DATA_NOT_RESTORED = 5, 7, 120


def missing():
    """Why the Inno Setup tests cannot run here, or None."""
    if not ISCC.is_file():
        return f"no Inno Setup compiler at {ISCC} (scripts/deps.sh installs it)"
    if not shutil.which("Xvfb"):
        return "no Xvfb (Debian's xvfb)"
    if not pathlib.Path("/usr/lib/wine/wine").exists():
        return "no 32-bit Wine loader (wine32:i386): the compiler and Setup are 32-bit programs"
    return None


@pytest.fixture(scope="module")
def inno_machine(tmp_path_factory):
    """A Wine machine whose prefix has an X display of its own."""
    if missing():
        pytest.skip(missing())
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                              pass_fds=(write,), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as numbers:
        display = ":" + numbers.readline().strip()
    prefix = new_prefix(display)
    try:
        machine = WineMachine(tmp_path_factory.mktemp("inno"), prefix)
        machine.display = display
        yield machine
    finally:
        stop_prefix(prefix)
        server.terminate()
        server.wait()


def windows_path(path):
    """A host path as Wine's Z: drive shows it."""
    return "Z:" + str(path).replace("/", "\\")


def compile_setup(machine, out_folder, name, script=ISS, carryover=None, payload=None,
                  simulate=True, version="1.0.0"):
    """Compiles the sample, or a variant of it, to <out_folder>/<name>.exe."""
    machine.wine(str(ISCC), "/Q", f"/DCarryover={windows_path(carryover)}",
                 f"/DPayload={windows_path(payload)}", f"/DVersion={version}",
                 *(["/DSIMULATE_UPGRADE"] if simulate else []),
                 f"/O{windows_path(out_folder)}", f"/F{name}", windows_path(script))
    return out_folder / f"{name}.exe"


def variant(staged, name, before_restore, helpers=""):
    """The sample with statements of the test's own right before the installation's RestoreData,
    and routines of its own before the step that calls it."""
    call, step = "    RestoreData('');\n", "procedure CurStepChanged("
    text = ISS.read_text()
    assert text.count(call) == 1 and text.count(step) == 1
    script = staged / f"{name}.iss"
    script.write_text(text.replace(call, before_restore + call).replace(step, helpers + step))
    return script


def command(machine, setup, *args):
    return [WINE, str(setup), *SILENT,
            f"/LOG=C:\\{machine.bin.name}\\{SETUP_LOG}", *args]


def run_setup(machine, setup, *args):
    """A silent run; its result holds the events of the carryover runs in it."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(command(machine, setup, *args), env=machine.env(WINE_EVENT_CHANNELS),
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=300,
                              cwd=machine.work)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())


def setup_log(machine):
    """Setup's own log of the last run: among the rest, every message box it suppressed."""
    return (machine.bin / SETUP_LOG).read_text(encoding="utf-8", errors="replace")


def uninstall(machine, product_file):
    """Runs the uninstaller silently, as Windows' Apps settings do: it copies itself to a
    temporary folder, starts the copy and returns, and the copy deletes it when done."""
    uninstaller = machine.path(INSTALL_FOLDER) / "unins000.exe"
    subprocess.run([WINE, str(uninstaller), *SILENT], env=machine.env(),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300, cwd=machine.work, check=True)
    deadline = time.monotonic() + 120
    while uninstaller.exists() or (machine.path(INSTALL_FOLDER) / product_file).exists():
        assert time.monotonic() < deadline, "the uninstaller never finished"
        time.sleep(0.25)
