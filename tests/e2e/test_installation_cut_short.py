"""An installation cut short between its BackupData and its RestoreData (a power cut, a kill, an
installer stopped), after which the product's service makes a data folder of defaults, and the
installer runs again from the start. Both modes must let the customer's backup win over such a
folder; only once a RestoreData ran to its end and kept the backup, with the product running on,
may the folder made since hold the customer's later work, and then both are kept. Every file is
compared by SHA-256, ActiveDate at the end, and no copy of the customer's files may be gone."""

import shutil

import pytest

from machines import BACKUP_ROOT, PRODUCT_KEY, parse_trace
from scenario import FULL_TRACE, LOG, make_tree, product
from test_which_copy_wins import CUSTOMER, DEFAULTS, SERIAL, digests, digests_of, kept_aside, \
    remade

DATE = "2026-12-15 04:33"
BACKUP_OP = "BackupDataAtInstallBegin"
SET_ASIDE = 8
NOT_RESTORED = 16


def step(machine, mode):
    """One run with the result code opted in, the registry as the runs before left it."""
    result = machine.run(mode, "/exitcode=1")
    return result.returncode, parse_trace(machine.read_log(LOG)), machine.events(result)


@pytest.fixture
def saved(machine):
    """The first BackupData of an installation has saved the customer's files and date."""
    machine.seed_registry(product(ActiveDate=DATE))
    machine.settings(FULL_TRACE)
    make_tree(machine.data_folder(SERIAL), CUSTOMER)
    assert step(machine, "BackupData")[0] == 0
    return machine


def nothing(machine):
    """The power went out right after BackupData."""


def restore_kept_the_backup(machine):
    """The installation ran to its end, but the product had changed a file of the data folder the
    installation kept: RestoreData keeps the backup, and the product runs on."""
    (machine.data_folder(SERIAL) / "settings.xml").write_bytes(b"<changed by the product/>")
    assert step(machine, "RestoreData")[0] == 1


def restore_failed(monkeypatch):
    """The installation removed the data folder, and RestoreData could not put the backup in
    place: 16, the backup kept; the product then runs on, on defaults."""
    def between(machine):
        if machine.build != "native":
            pytest.skip("the stand-in refuses renames on request")
        shutil.rmtree(machine.data_folder(SERIAL))
        with monkeypatch.context() as refusing:
            refusing.setenv("CARRYOVER_REFUSE_MOVES", "1000")
            refusing.setenv("CARRYOVER_NO_SLEEP", "1")
            assert step(machine, "RestoreData")[0] & NOT_RESTORED
    return between


def service_makes_defaults(machine):
    """The installation had removed the data folder, or the power went out while it did: the
    service, started again, makes its defaults."""
    folder = machine.data_folder(SERIAL)
    if folder.exists():
        remade(DEFAULTS)(machine, folder)
    else:
        make_tree(folder, DEFAULTS)


# between the first BackupData and the power cut; what the next BackupData saves as the backup;
# what goes into the tool's folder for what is set aside; what is kept aside beside the backup
ROWS = {
    "cut short after BackupData": (lambda mp: nothing, CUSTOMER, DEFAULTS, None),
    "a RestoreData kept the backup, the product ran on":
        (lambda mp: restore_kept_the_backup, DEFAULTS, None, CUSTOMER),
    "a RestoreData failed with 16, the product ran on": (restore_failed, DEFAULTS, None, CUSTOMER),
}


@pytest.mark.parametrize("between, backup, set_aside, kept", ROWS.values(), ids=ROWS.keys())
def test_a_folder_made_since_within_one_installation(saved, monkeypatch, between, backup,
                                                     set_aside, kept):
    machine = saved
    between(monkeypatch)(machine)
    service_makes_defaults(machine)

    code, records, events = step(machine, "BackupData")
    assert code == SET_ASIDE
    assert 103 in [event for event, _, _ in events]
    assert digests(machine.backup_folder(SERIAL)) == digests_of(machine, backup)
    assert list(kept_aside(machine).values()) == ([] if set_aside is None else
                                                  [digests_of(machine, set_aside)])
    beside = kept_aside(machine.backup_folder(SERIAL).parent)
    assert list(beside.values()) == ([] if kept is None else [digests_of(machine, kept)])
    if set_aside is not None:
        [aside] = kept_aside(machine)
        backup_path = rf"{BACKUP_ROOT}\{SERIAL}"
        assert ("WRN", BACKUP_OP, f"Older backup stays the backup: {backup_path}") in records
        [outcome] = [text for level, op, text in records if op == "wmain" and level == "WRN"]
        assert rf"set aside at {BACKUP_ROOT}\{SERIAL}.aside\{aside}" in outcome
        assert f"stays the backup in {backup_path} (" in outcome

    shutil.rmtree(machine.data_folder(SERIAL), ignore_errors=True)  # the installation, to its end
    code, _, _ = step(machine, "RestoreData")
    assert code == 0
    assert digests(machine.data_folder(SERIAL)) == digests_of(machine, backup)
    assert machine.probe(PRODUCT_KEY, "ActiveDate")[1].decode("utf-16-le").rstrip("\0") == DATE
    assert list(kept_aside(machine).values()) == ([] if set_aside is None else
                                                  [digests_of(machine, set_aside)])


def test_a_folder_made_since_that_cannot_be_set_aside_stops_the_backup(saved, monkeypatch):
    """A service still running holds a file of it: Windows refuses the rename for as long."""
    machine = saved
    if machine.build != "native":
        pytest.skip("the stand-in refuses renames on request; Wine renames a folder held open")
    service_makes_defaults(machine)
    monkeypatch.setenv("CARRYOVER_REFUSE_MOVES", "1000")
    monkeypatch.setenv("CARRYOVER_NO_SLEEP", "1")
    code, records, _ = step(machine, "BackupData")
    assert code == 1
    assert digests(machine.backup_folder(SERIAL)) == digests_of(machine, CUSTOMER)
    assert digests(machine.data_folder(SERIAL)) == digests_of(machine, DEFAULTS)
    assert kept_aside(machine) == {} and kept_aside(machine.backup_folder(SERIAL).parent) == {}
    assert any(level == "ERR" and "cannot be set aside" in text for level, _, text in records)
