"""The Inno Setup sample, compiled by Inno Setup's compiler under Wine, taken through the life of
a product on one machine as the NSIS and package samples are (test_installers.py): built with the
test's simulation of an upgrade, every data file checked by SHA-256 after each step."""

import pytest

import inno_setup
from inno_setup import inno_machine  # noqa: F401 (the fixture)
from test_installers import DATA_NOT_RESTORED, INSTALL_FOLDER, MADE_SINCE, OTHER_FOLDER, \
    PRODUCT_FILE, SERIAL, HeldFolderMadeSince, HeldProductFile, check_event_source, \
    check_first_installations, check_not_restored, check_removed, check_rollback_runs, \
    check_service_holds_data, check_state_kept, check_upgrade, held_installation, \
    no_create_key, restore_by_hand, seed, traced, wine_events
from test_installers import pytestmark, staged  # noqa: F401 (the fixture)

# Before the installation's RestoreData: a data folder made, then a wait until
# HeldFolderMadeSince holds it.
MADE_SINCE_AND_HELD = ("    MakeDataFolderAndWait;\n", f"""\
procedure MakeDataFolderAndWait;
var
  Code: Integer;
begin
  ForceDirectories(ExpandConstant('{{app}}\\{SERIAL}'));
  SaveStringToFile(ExpandConstant('{{app}}\\{SERIAL}\\{MADE_SINCE}'), 'made', False);
  Exec('C:\\carryover-test\\fileprobe.exe', 'hold "C:\\carryover-test\\held.flag" 0 shared', '',
       SW_HIDE, ewWaitUntilTerminated, Code);
end;

""")


@pytest.fixture(scope="module")
def setups(inno_machine, staged):
    """The sample as built by the tests, and its variant whose restore finds a data folder made
    since and held."""
    def built(name, script=inno_setup.ISS):
        return inno_setup.compile_setup(inno_machine, staged, name, script=script,
                                        carryover=staged / "carryover",
                                        payload=staged / "payload")
    before, helper = MADE_SINCE_AND_HELD
    held = inno_setup.variant(staged, "daxo-setup-made-since-held", before, helper)
    return built("daxo-setup"), built("daxo-setup-made-since-held", held)


def run(machine, setup, *args, check=True):
    result = inno_setup.run_setup(machine, setup, *args)
    if check:
        assert result.returncode == 0, (result, inno_setup.setup_log(machine))
    return result


def test_inno_setup_through_the_life_of_a_product(inno_machine, setups):
    machine = inno_machine
    setup, not_restored = setups

    def install(check=True):
        return lambda: run(machine, setup, check=check)

    # the same setup run again, Inno Setup's repair, is an upgrade; one that cannot save the
    # data stops at "Preparing to Install" (exit 7), and the RestoreData /Rollback of Setup's end
    # starts the service again
    assert check_first_installations(machine, install) == inno_setup.PREPARE_FAILED
    assert "DAXO was not installed: the DAXO data could not be saved" in \
        inno_setup.setup_log(machine)
    check_service_holds_data(machine)
    check_upgrade(machine, install())
    # upgrade with a product file held open: Setup fails and undoes its own changes; the
    # RestoreData /Rollback of its end puts the data folder back that the upgrade removed
    with HeldProductFile(machine):
        result, log = traced(machine, install(check=False))
    assert result.returncode == inno_setup.FAILED, "a held product file was passed over"
    # silent, the file's Abort/Retry/Ignore answers Abort: Setup undoes its own changes
    assert "Rolling back changes." in inno_setup.setup_log(machine)
    check_rollback_runs(log, wine_events(result.stderr), 1)
    check_state_kept(machine, log)
    check_upgrade(machine, install())
    # upgrade whose RestoreData cannot put the data folder back: the service stays stopped and
    # the exit code says so; what the message tells the administrator then completes it
    with HeldFolderMadeSince(machine) as held:
        result, log = traced(machine, lambda: held_installation(
            machine, held, *inno_setup.command(machine, not_restored)[1:]))
    assert result.returncode == DATA_NOT_RESTORED, log
    check_not_restored(machine, log, wine_events(result.stderr), 16 | 1, rollback_after=False)
    assert "The new DAXO is installed, but the data could not be put back" in \
        inno_setup.setup_log(machine)
    restore_by_hand(machine, INSTALL_FOLDER + r"\carryover.exe")
    # upgrade on a machine that lost carryover's key
    no_create_key(machine)
    check_upgrade(machine, install())
    # removal, then reinstallation
    check_removed(machine, lambda: inno_setup.uninstall(machine, PRODUCT_FILE))
    check_event_source(machine)  # kept for the events already in the log
    check_upgrade(machine, install())


def test_inno_setup_refuses_another_install_folder(inno_machine, setups):
    machine = inno_machine
    seed(machine)
    result, log = traced(machine, lambda: run(machine, setups[0], f"/DIR={OTHER_FOLDER}",
                                              check=False))
    assert result.returncode == inno_setup.PREPARE_FAILED
    assert log is None, "carryover ran"
    assert not machine.path(OTHER_FOLDER).exists()
    assert not (machine.path(INSTALL_FOLDER) / PRODUCT_FILE).exists()
    assert "DAXO installs only in" in inno_setup.setup_log(machine)
    check_state_kept(machine)


def test_inno_setup_sample_compiles_as_shipped(inno_machine, staged):
    """The sample without the test's simulation, as an author builds it."""
    setup = inno_setup.compile_setup(inno_machine, staged, "daxo-sample-setup",
                                     carryover=staged / "carryover", payload=staged / "payload",
                                     simulate=False)
    assert setup.stat().st_size > 0
