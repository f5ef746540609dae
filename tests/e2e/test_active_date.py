"""ActiveDate carried across an installation on both builds: the backup copy under CreateKey, its
return into an emptied product value, and what each failure leaves behind."""

import pytest

from machines import BACKUP_KEY, PRODUCT_KEY
from scenario import messages, product, run

DATE = "2026-12-15 04:33"
SAME = "unchanged"


def stored(machine, text):
    """(type, bytes) of a text the tool wrote as REG_SZ without its terminator. Wine's registry
    appends a terminator to such a value unless it is empty."""
    data = text.encode("utf-16-le")
    if machine.build == "windows" and text:
        data += b"\0\0"
    return 1, data


def registry(active_date=None, backup=None):
    """The product key with its ZivIdoPath and, unless None, an ActiveDate; the backup key when
    backup is a dict of its values."""
    keys = product(**({} if active_date is None else {"ActiveDate": active_date}))
    if backup is not None:
        keys[BACKUP_KEY] = backup
    return keys


def both_values(machine):
    return machine.probe(PRODUCT_KEY, "ActiveDate"), machine.probe(BACKUP_KEY, "ActiveDate")


def run_operation(machine, mode, keys):
    """Runs one mode; returns the operation's records and both values before and after."""
    machine.seed_registry(keys)
    before = both_values(machine)
    records = run(machine, mode, registry=keys)
    return records, before, both_values(machine)


def expect(machine, outcome, before):
    if outcome == SAME:
        return before
    return None if outcome is None else stored(machine, outcome)


def check_frame(records, operation, failed):
    assert records[0] == ("TRC", operation, f"ENTER {operation}")
    assert records[-1] == ("TRC", operation, f"LEAVE {operation}")
    errors = [r for r in records if r[0] == "ERR"]
    assert errors == ([("ERR", operation, "Error Code: 0x1")] if failed else [])


def operation_records(records, operation):
    return [r for r in records if r[1] == operation]


# keys, failed, product ActiveDate after, backup ActiveDate after (SAME, None or a text)
RESTORE_CASES = {
    "product value missing": (registry(None, {"ActiveDate": DATE}), True, SAME, SAME),
    "product value set": (registry("2027-01-01", {"ActiveDate": DATE}), False, SAME, SAME),
    "backup key missing": (registry(""), True, SAME, None),
    "backup value missing": (registry("", {"Other": "x"}), True, SAME, None),
    "backup copy": (registry("", {"ActiveDate": DATE}), False, DATE, None),
    "empty backup copy": (registry("", {"ActiveDate": ""}), False, "", None),
}


@pytest.mark.parametrize("keys, failed, product_after, backup_after",
                         RESTORE_CASES.values(), ids=RESTORE_CASES.keys())
def test_restore_outcomes(machine, keys, failed, product_after, backup_after):
    records, before, after = run_operation(machine, "RestoreData", keys)
    records = operation_records(records, "RestoreActiveDateTime")
    check_frame(records, "RestoreActiveDateTime", failed)
    assert after == (expect(machine, product_after, before[0]),
                     expect(machine, backup_after, before[1]))


def test_restore_leaves_a_set_product_value_alone(machine):
    records, _, _ = run_operation(machine, "RestoreData", registry("2027", {"ActiveDate": DATE}))
    assert messages(records, "RestoreActiveDateTime") == [
        "ENTER RestoreActiveDateTime",
        "lErrorCode = 0",
        "lErrorCode = 0x0, szActiveDateTime = 2027",
        "szActiveDateTime = 2027",
        "LEAVE RestoreActiveDateTime",
    ], "only the product key is opened"


EXACT = "20261215" * 64  # 512 units: 1024 bytes, no room for a terminator
BACKUP_CASES = {
    "product value missing": (registry(None, {"ActiveDate": DATE}), True, SAME),
    # an empty value never replaces a saved text: the installation that wrote it may not have
    # reached RestoreData
    "product value empty": (registry("", {"ActiveDate": DATE}), False, SAME),
    "product value empty, saved copy empty": (registry("", {"ActiveDate": ""}), False, ""),
    "product value empty, no saved copy": (registry("", {}), False, ""),
    "backup key missing": (registry(DATE), False, DATE),
    "backup value missing": (registry(DATE, {}), False, DATE),
    "backup replaced": (registry(DATE, {"ActiveDate": "2020"}), False, DATE),
    "1024 bytes": (registry(("hex", 3, EXACT.encode("utf-16-le")), {}), False, EXACT),
    "dword": (registry(("dword", 0x00370058), {}), False, "X7"),
}


@pytest.mark.parametrize("keys, failed, backup_after", BACKUP_CASES.values(),
                         ids=BACKUP_CASES.keys())
def test_backup_outcomes(machine, keys, failed, backup_after):
    records, before, after = run_operation(machine, "BackupData", keys)
    records = operation_records(records, "BackupActiveDateTime")
    check_frame(records, "BackupActiveDateTime", failed)
    assert after == (before[0], expect(machine, backup_after, before[1]))


def test_a_value_over_1024_bytes_fails_the_read(machine):
    keys = registry(("hex", 3, EXACT.encode("utf-16-le") + b"1"), {"ActiveDate": DATE})
    records, before, after = run_operation(machine, "BackupData", keys)
    records = operation_records(records, "BackupActiveDateTime")
    check_frame(records, "BackupActiveDateTime", True)
    assert records[2][2].startswith("lErrorCode = 0xea, szActiveDateTime = ")
    assert len(records) == 5, "the backup key is not opened"
    assert after == before


def test_backup_records(machine):
    records, _, _ = run_operation(machine, "BackupData", registry(DATE, {}))
    operation = "BackupActiveDateTime"
    assert operation_records(records, operation) == [
        ("TRC", operation, f"ENTER {operation}"),
        ("TRC", operation, "lErrorCode = 0"),
        ("TRC", operation, f"lErrorCode = 0x0, szActiveDateTime = {DATE}"),
        ("TRC", operation, f"szActiveDateTime = {DATE}"),
        ("TRC", operation, "lErrorCode = 0"),
        ("TRC", operation, "lErrorCode = 0"),
        ("TRC", operation, f"LEAVE {operation}"),
    ]


def test_a_missing_backup_key_is_made_once(machine):
    """No installer is asked to make CreateKey: the first upgrade of a machine without it must
    still carry the date. The key is made by the first run and found by the next."""
    operation = "BackupActiveDateTime"
    made = ("WRN", operation, rf"Created missing backup key HKLM\{BACKUP_KEY}")
    records, _, after = run_operation(machine, "BackupData", registry(DATE))
    assert made in records
    assert after[1] == stored(machine, DATE)
    records = run(machine, "BackupData", registry=registry(DATE, {}))
    assert made not in records


def test_a_missing_product_key_stops_the_run_before_active_date(machine):
    # The serial number comes from the same key, so neither operation is reached.
    keys = {BACKUP_KEY: {"ActiveDate": DATE}}
    for mode in ("BackupData", "RestoreData"):
        records, before, after = run_operation(machine, mode, keys)
        assert not messages(records, "BackupActiveDateTime")
        assert not messages(records, "RestoreActiveDateTime")
        assert after == before


def test_installation_round_trip(machine):
    files = {"settings.dat": b"\x00\x01binary\xff", "logs/today.txt": "Grüße\r\n".encode()}
    data = machine.data_folder("X7Y8")
    for name, content in files.items():
        (data / name).parent.mkdir(parents=True, exist_ok=True)
        (data / name).write_bytes(content)

    run(machine, "BackupData", registry=registry(DATE, {}))
    copy = machine.probe(BACKUP_KEY, "ActiveDate")
    assert copy is not None

    # What an installation does: the data folder goes and ActiveDate is emptied.
    for path in sorted(data.rglob("*"), reverse=True):
        path.rmdir() if path.is_dir() else path.unlink()
    data.rmdir()
    run(machine, "RestoreData", registry=registry("", {"ActiveDate": ("hex", *copy)}))

    assert {p.relative_to(data).as_posix(): p.read_bytes()
            for p in data.rglob("*") if p.is_file()} == files
    assert not machine.backup_folder("X7Y8").exists()
    assert both_values(machine) == (stored(machine, DATE), None)


def test_an_aborted_installation_keeps_the_saved_date(machine):
    """BackupData, the installer writes the empty value, no RestoreData; the installation again:
    its BackupData finds the empty value beside the saved text, keeps the text (WRN), and its
    RestoreData puts it back."""
    operation = "BackupActiveDateTime"
    run(machine, "BackupData", registry=registry(DATE, {}))
    saved = machine.probe(BACKUP_KEY, "ActiveDate")
    records = run(machine, "BackupData", registry=registry("", {"ActiveDate": ("hex", *saved)}))
    assert ("WRN", operation, f"Keeping saved ActiveDate over an empty one: {DATE}") in records
    assert [r for r in operation_records(records, operation) if r[0] == "TRC"] == [
        ("TRC", operation, f"ENTER {operation}"),
        ("TRC", operation, "lErrorCode = 0"),
        ("TRC", operation, "lErrorCode = 0x0, szActiveDateTime = "),
        ("TRC", operation, "szActiveDateTime = "),
        ("TRC", operation, "lErrorCode = 0"),
        ("TRC", operation, f"LEAVE {operation}"),
    ], "the records of the plain copy, without its write"
    assert machine.probe(BACKUP_KEY, "ActiveDate") == saved
    run(machine, "RestoreData", registry=registry("", {"ActiveDate": ("hex", *saved)}))
    assert both_values(machine) == (stored(machine, DATE), None)
