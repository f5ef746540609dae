"""What each sample installer does with each kind of exit code carryover could hand it: the ones
the tool documents, and the ones it never gives (a crash status, a code above its bits, 1 from a
run ended from outside). A stand-in exe takes carryover's place in each installer and exits with
the code a row gives it; a killed run is ended from outside while it waits. The samples are built
without the test's simulation of an upgrade, so the data folder stays where it is; for a killed
RestoreData it is taken away first, as a restore killed before its rename leaves it."""

import shutil
import subprocess
import tempfile

import pytest

import inno_setup
from machines import INSTALL_FOLDER, ROOT, WINE, WINE_EVENT_CHANNELS
from test_installers import DATA_NOT_RESTORED, DATA_NOT_SAVED, NSI, RUNNING, SERIAL, \
    check_state_kept, msi_package, next_version, seed, service_state, wait_until
from inno_setup import inno_machine  # noqa: F401 (the fixtures)
from test_installers import pytestmark, staged, wine_machine  # noqa: F401

CRASH = 0xC0000005  # an access violation's status, as the exit code of the process it ended
KILLED = "wait"  # the stand-in waits and is ended from outside with 1, as runs were in the trials
MESSAGES = "messages.txt"  # where the NSIS variant writes the messages it would show
# NSIS and Inno Setup run carryover with /ExitCode=1: BackupData's codes are 0 to 15, 8 alone
# going on; RestoreData's 0 to 31, 16 in any of them leaving the service stopped.
ORDERS = {"0": "0", "1": "1", "8": "8", "16": "16", "17": "17", "19": "19", "crash": hex(CRASH),
          "killed": KILLED}
GOES_ON = {"BackupData": {"0", "8"}, "RestoreData": {"0", "1", "8"}}
NOT_FINISHED = {"BackupData": {"16", "17", "19", "crash"}, "RestoreData": {"crash", "killed"}}


def standin_folder(machine):
    return machine.bin / "standin"


@pytest.fixture(scope="module")
def standin(staged):
    """A folder "standin" holding the stand-in as carryover.exe."""
    folder = staged / "standin"
    folder.mkdir()
    shutil.copy(ROOT / "build/windows/exit_standin.exe", folder / "carryover.exe")
    return folder


@pytest.fixture(scope="module")
def nsis_standin(staged, standin):
    """The NSIS sample with the stand-in, writing each message it would show to a file."""
    text = NSI.read_text()
    lines = []
    for line in text.splitlines():
        if line.lstrip().startswith("MessageBox "):
            kind, message = line.split('"', 1)[0].split()[1], line.split('"', 1)[1]
            message = message.rsplit('" /SD IDOK', 1)[0]
            lines += [f'  FileOpen $9 "C:\\carryover-test\\standin\\{MESSAGES}" a',
                      f'  FileWrite $9 "{kind}: {message}$\\r$\\n"', "  FileClose $9"]
        else:
            lines.append(line)
    script = staged / "daxo-standin.nsi"
    script.write_text("\n".join(lines) + "\n")
    out = staged / "daxo-standin.exe"
    subprocess.run(["makensis", "-V2", "-DTARGET=amd64-unicode", f"-DCARRYOVER={standin}",
                    f"-DPAYLOAD={staged / 'payload'}", f"-DOUTFILE={out}", str(script)],
                   check=True, capture_output=True, timeout=300)
    return out


@pytest.fixture(scope="module")
def inno_standin(inno_machine, staged, standin):
    return inno_setup.compile_setup(inno_machine, staged, "daxo-standin-setup",
                                    carryover=standin, payload=staged / "payload",
                                    simulate=False)


def prepared(machine, mode, case):
    """The machine with the product's data, and the stand-in's order for `mode`."""
    seed(machine)
    folder = standin_folder(machine)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    (folder / f"{mode}.code").write_text(ORDERS[case])
    if mode == "RestoreData" and case == "killed":
        shutil.rmtree(machine.data_folder(SERIAL))


def installed(machine, mode, case, *command):
    """Runs the installation, ending the stand-in from outside for a killed row; the result holds
    the events among Wine's debug output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, env=machine.env(WINE_EVENT_CHANNELS),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   cwd=machine.work)
        if ORDERS[case] == KILLED:
            kill_when_waiting(machine, mode, process)
        process.wait(timeout=600)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, process.returncode, out.read(), err.read())


def kill_when_waiting(machine, mode, process):
    started = standin_folder(machine) / f"{mode}.started"
    wait_until(started.exists, "the stand-in waiting", process=process)
    wait_until(lambda: started.read_text().strip(), "its process ID", process=process)
    machine.wine(str(ROOT / "build/windows/exit_standin.exe"), "--kill",
                 started.read_text().strip(), "1")


def calls(machine):
    """The command word and first switch of each run of the stand-in, in order."""
    path = standin_folder(machine) / "calls.txt"
    text = path.read_bytes().decode("utf-16-le") if path.exists() else ""
    runs = []
    for line in filter(None, text.splitlines()):
        # the program's own name first: quoted, or up to the first blank
        rest = line.split('"', 2)[2] if line.startswith('"') else line.split(" ", 1)[1]
        runs.append(rest.split()[0:2])
    return runs


def check_course(machine, mode, case, went_on, result):
    """The course the installer took: on, with the service running on the data folder; or the
    failure's, with the rollback's RestoreData after a BackupData that failed."""
    ran = calls(machine)
    if went_on:
        assert result.returncode == 0, result
        assert [c[0] for c in ran] == ["BackupData", "RestoreData"], (ran, result)
        assert service_state(machine) == RUNNING
        if not (mode == "RestoreData" and case == "killed"):
            check_state_kept(machine)
    elif mode == "BackupData":
        assert [c[0] for c in ran] == ["BackupData", "RestoreData"] and ran[1][1] == "/Rollback", \
            ran
    else:
        assert [c[0] for c in ran] == ["BackupData", "RestoreData"], ran


def message(machine):
    path = standin_folder(machine) / MESSAGES
    return path.read_text(encoding="latin-1") if path.exists() else ""


ROWS = [(mode, case) for mode in ("BackupData", "RestoreData") for case in ORDERS]
ROW_IDS = [f"{mode}-{case}" for mode, case in ROWS]


@pytest.mark.parametrize("mode, case", ROWS, ids=ROW_IDS)
def test_nsis_acts_on_exact_codes(wine_machine, nsis_standin, mode, case):
    machine = wine_machine
    prepared(machine, mode, case)
    result = installed(machine, mode, case, WINE, str(nsis_standin), "/S")
    went_on = case in GOES_ON[mode]
    check_course(machine, mode, case, went_on, result)
    shown = message(machine)
    if went_on:
        assert "MB_ICONSTOP" not in shown, shown
        assert ("MB_ICONINFORMATION" in shown) == (case == "8"), shown
        return
    assert "did not finish" in shown if case in NOT_FINISHED[mode] else "did not" not in shown, \
        shown
    if mode == "BackupData":
        # a killed run's 1 is the data folder not saved: as good a reason to stop
        own = {"killed": 1}.get(case, int(case) if case.isdigit() and int(case) <= 15 else 3)
        assert result.returncode == DATA_NOT_SAVED + own, result
        assert "Nothing has been changed" in shown, shown
        check_state_kept(machine)
    else:
        assert result.returncode == DATA_NOT_RESTORED, result
        assert service_state(machine) != RUNNING
        assert "The new DAXO is installed, but" in shown, shown
        assert f"kept in C:\\ProgramData\\{SERIAL}" in shown, shown
        assert (machine.path(INSTALL_FOLDER) / "carryover.exe").exists(), "the message's exe"


@pytest.mark.parametrize("mode, case", ROWS, ids=ROW_IDS)
def test_inno_setup_acts_on_exact_codes(inno_machine, inno_standin, mode, case):
    machine = inno_machine
    prepared(machine, mode, case)
    result = installed(machine, mode, case, *inno_setup.command(machine, inno_standin))
    went_on = case in GOES_ON[mode]
    check_course(machine, mode, case, went_on, result)
    log = inno_setup.setup_log(machine)
    if went_on:
        assert "not installed" not in log and "could not be put back" not in log, log
        return
    assert ("did not finish" in log) == (case in NOT_FINISHED[mode]), log
    if mode == "BackupData":
        assert result.returncode == inno_setup.PREPARE_FAILED, result
        assert "DAXO was not installed" in log, log
        check_state_kept(machine)
    else:
        assert result.returncode == inno_setup.DATA_NOT_RESTORED, result
        assert service_state(machine) != RUNNING
        assert "The new DAXO is installed, but" in log, log
        assert f"kept in C:\\ProgramData\\{SERIAL}" in log, log
        assert (machine.path(INSTALL_FOLDER) / "carryover.exe").exists(), "the message's exe"


@pytest.mark.parametrize("toolset", ["nsis", "inno"])
def test_a_rollback_that_cannot_put_the_data_back_says_the_installation_failed(
        request, toolset):
    """BackupData fails, and the failure's RestoreData /Rollback reports 16: the message says the
    installation failed, not that the new version is installed, and names a carryover.exe that is
    there; the service stays stopped."""
    machine = request.getfixturevalue("wine_machine" if toolset == "nsis" else "inno_machine")
    setup = request.getfixturevalue(f"{toolset}_standin")
    prepared(machine, "BackupData", "1")
    (standin_folder(machine) / "RestoreData.code").write_text("16")
    command = [WINE, str(setup), "/S"] if toolset == "nsis" else \
        inno_setup.command(machine, setup)
    result = installed(machine, "BackupData", "1", *command)
    shown = message(machine) if toolset == "nsis" else inno_setup.setup_log(machine)
    assert result.returncode == {"nsis": DATA_NOT_RESTORED,
                                 "inno": inno_setup.PREPARE_FAILED}[toolset], result
    assert calls(machine) == [calls(machine)[0], ["RestoreData", "/Rollback"]]
    assert "The installation of DAXO failed, and the data could not be put back" in shown, shown
    assert "The new DAXO is installed" not in shown, shown
    assert (machine.path(INSTALL_FOLDER) / "carryover.exe").exists(), "the message's exe"
    assert service_state(machine) != RUNNING


# The package's steps fail the installation on any code but 0 (Windows Installer's rule for an
# EXE action): BackupData asks for the codes without 8, RestoreData for 16 alone, so every other
# code, a documented one of another setting among them, is one the tool never gives it.
@pytest.mark.parametrize("mode, case", ROWS, ids=ROW_IDS)
def test_msi_acts_on_exact_codes(wine_machine, staged, standin, mode, case):
    machine = wine_machine
    package = msi_package(staged, next_version(), sample=True,
                          carryover=(standin / "carryover.exe").relative_to(staged))
    prepared(machine, mode, case)
    result = installed(machine, mode, case, WINE, "msiexec", "/i", str(package), "/qn")
    went_on = case == "0"
    if not went_on:
        assert result.returncode in (1603 & 0xFF, 1627 & 0xFF), result
        # the rollback's RestoreData, after either step's failure
        assert calls(machine)[-1][:2] == ["RestoreData", "/Rollback"], calls(machine)
        return
    check_course(machine, mode, case, True, result)
