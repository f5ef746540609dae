"""The trace in UTF-8 (Utf8=1): paths in any script read back exactly, on both builds. A file the
run starts or empties begins with a byte order mark; a file with older lines is continued as it
is. Without the setting, a character beyond Latin-1 is still written as '?'."""

import shutil

import pytest

from machines import parse_trace
from scenario import LOG, make_tree, product

SERIAL = "日本語の番号"
FILES = {"データ.txt": "中文".encode(), "子/文件.bin": b"x" * 10}
BOM = b"\xef\xbb\xbf"
DIRS = (rf"strDir1 = C:\Program Files\NORVAKE\DAXO\{SERIAL}, "
        rf"strDir2 = C:\ProgramData\{SERIAL}")


def settings(destination, utf8):
    return (f"Level=3\r\nDestination={destination}\r\nTimeDateFormat=0\r\nLogFile={LOG}\r\n"
            + ("Utf8=1\r\n" if utf8 else ""))


@pytest.fixture
def machine(machine):
    yield machine
    shutil.rmtree(machine.backup_folder(SERIAL), ignore_errors=True)


def test_a_cycle_reads_back_exactly(machine):
    machine.path(r"C:\ProgramData").mkdir(parents=True, exist_ok=True)
    make_tree(machine.data_folder(SERIAL), FILES)
    machine.seed_registry(product(rf"D:\Data\{SERIAL}\Zivido", ActiveDate="2026-03-14"))

    machine.settings(settings(2, True))  # the log file is emptied by each run
    machine.run("BackupData")
    log = machine.path(LOG).read_bytes()
    assert log.startswith(BOM) and not log[3:].startswith(BOM)
    records = parse_trace(log[3:].decode("utf-8").replace(machine.line_end, "\n"))
    assert ("TRC", "wmain", DIRS) in records
    assert records[-1][2].startswith("BackupData: data folder saved (2 files, ")

    # an existing log with older lines, which are kept byte for byte
    older = "older line \xe9\n".encode("latin-1")
    machine.path(LOG).write_bytes(older)
    shutil.rmtree(machine.data_folder(SERIAL))
    machine.settings(settings(3, True))
    machine.run("RestoreData")
    log = machine.path(LOG).read_bytes()
    assert log.startswith(older) and BOM not in log
    records = parse_trace(log[len(older):].decode("utf-8").replace(machine.line_end, "\n"))
    assert ("TRC", "wmain", DIRS) in records
    assert records[-1][2].startswith("RestoreData: data folder restored (2 files, ")
    assert (machine.data_folder(SERIAL) / "データ.txt").read_bytes() == FILES["データ.txt"]


def test_without_the_setting_the_trace_stays_one_byte_a_character(machine):
    machine.seed_registry(product(rf"D:\Data\{SERIAL}\Zivido"))
    machine.settings(settings(2, False))
    machine.run("Nothing")
    log = machine.path(LOG).read_bytes()
    assert not log.startswith(BOM)
    assert ("TRC", "wmain", DIRS.replace(SERIAL, "?" * len(SERIAL))) in \
        parse_trace(log.decode("latin-1").replace(machine.line_end, "\n"))
