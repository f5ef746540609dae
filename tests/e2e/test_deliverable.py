"""What an installer author receives: carryover.exe as a Windows program that asks for no rights
and needs no DLL of ours, and the zip with the exe, its default and recommended settings, the
installer samples, README and the guides in docs/, LICENSE, the notices of what is linked in and
the checksums of it all. Both carry nothing of the build machine or the build time, so that the
same sources make them the same to the byte. The zip's DbgLog.ini and the guides describe the
same settings."""

import configparser
import hashlib
import os
import re
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import pefile
import pytest

from machines import ROOT

windows_build = pytest.mark.skipif("windows" not in os.environ.get("CARRYOVER_BUILDS", "windows"),
                                   reason="checks the Windows build")

BUILD = ROOT / "build/windows"
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
               "msvcrt.dll", "ucrtbase.dll", "ole32.dll", "oleaut32.dll", "gdi32.dll",
               "comctl32.dll", "ws2_32.dll", "bcrypt.dll", "ntdll.dll"}
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
RT_MANIFEST, RT_VERSION = 24, 16
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
LOG_KEYS = {"level", "destination", "logfile", "sourcefileformat", "timedateformat", "flush",
            "utf8"}


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(carryover\s+VERSION\s+([0-9.]+)", text).group(1)


@pytest.fixture(scope="module")
def exe():
    return pefile.PE(str(BUILD / "carryover.exe"))


def resource(pe, kind):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            data = entry.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(data.OffsetToData, data.Size)
    return None


@windows_build
def test_is_a_64_bit_windows_gui_program(exe):
    assert exe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert exe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]


@windows_build
def test_imports_windows_system_dlls_only(exe):
    dlls = {entry.dll.decode().lower() for entry in exe.DIRECTORY_ENTRY_IMPORT}
    ours = {d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-crt-")}
    assert not ours, f"needs DLLs that Windows does not have: {sorted(ours)}"
    assert "kernel32.dll" in dlls


@windows_build
def test_manifest_asks_for_no_rights_and_names_windows_10_and_11(exe):
    manifest = ET.fromstring(resource(exe, RT_MANIFEST))
    level = manifest.find(f".//{ASM_V3}requestedExecutionLevel")
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    ids = {entry.get("Id").lower() for entry in manifest.iter(f"{COMPATIBILITY}supportedOS")}
    assert WINDOWS_10_AND_11 in ids


@windows_build
def test_carries_no_link_time(exe):
    assert exe.FILE_HEADER.TimeDateStamp == 0


@windows_build
def test_version_resource_carries_the_project_version(exe):
    version = project_version()
    fixed = exe.VS_FIXEDFILEINFO[0]
    parts = [int(p) for p in (version + ".0.0.0").split(".")[:4]]
    packed = (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3])
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == packed
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == packed
    strings = {k.decode(): v.decode() for info in exe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    assert strings["ProductName"] == "carryover"
    assert strings["CompanyName"] == "NORVAKE"
    assert strings["FileVersion"] == strings["ProductVersion"] == version
    assert strings["LegalCopyright"].startswith("Copyright (c) ")
    assert strings["FileDescription"]


DOCS = ["docs/installer-guide.md", "docs/behaviour.md", "docs/developers.md"]
SAMPLES = ["installers/README.md", "installers/DbgLog.ini", "installers/nsis/daxo.nsi",
           "installers/wix/daxo.wxs", "installers/wix4/daxo.wxs", "installers/inno/daxo.iss",
           "installers/service/daxo_service.cpp"]
SERVICE = "installers/service/daxo-service.exe"
SHIPPED = ["carryover.exe", "DbgLog.ini", "DbgLog-recommended.ini", "README.md", *DOCS, "LICENSE",
           "THIRD-PARTY-NOTICES.txt", *SAMPLES, SERVICE, "SHA256SUMS"]


@windows_build
def test_package_holds_what_an_installer_ships():
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "package"], check=True,
                   capture_output=True, timeout=600)
    package = BUILD / f"carryover-{project_version()}-win64.zip"
    with zipfile.ZipFile(package) as zipped:
        assert zipped.namelist() == SHIPPED
        for entry in zipped.infolist():  # nothing of the files' times, owner or mode on disk
            assert (entry.date_time, entry.extra, entry.external_attr >> 16) == \
                ((1980, 1, 1, 0, 0, 0), b"", 0o100644), entry.filename
        files = {name: zipped.read(name) for name in SHIPPED}
    exe = pefile.PE(data=files["carryover.exe"])
    assert resource(exe, RT_VERSION) is not None, "the shipped exe lost its version"
    assert exe.FILE_HEADER.TimeDateStamp == 0, "stripping gave the shipped exe a time stamp"
    sums = dict(reversed(line.split("  ", 1)) for line in files["SHA256SUMS"].decode().splitlines())
    assert sums == {name: hashlib.sha256(files[name]).hexdigest() for name in SHIPPED[:-1]}
    assert "winpthreads" in files["THIRD-PARTY-NOTICES.txt"].decode()
    for name, source in [("DbgLog.ini", "package/DbgLog.ini"),
                         ("DbgLog-recommended.ini", "installers/DbgLog.ini"),
                         *((doc, doc) for doc in ["README.md", *DOCS, *SAMPLES])]:
        assert files[name] == (ROOT / source).read_bytes(), name
    service = pefile.PE(data=files[SERVICE])
    assert service.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    # Every link of the shipped docs to a file of the zip finds it there.
    for doc in ["README.md", *DOCS, "installers/README.md"]:
        folder = os.path.dirname(doc)
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", files[doc].decode()):
            linked = os.path.normpath(os.path.join(folder, target))
            assert linked in files or any(n.startswith(linked + "/") for n in files), \
                f"{doc} links to {target}, which the zip lacks"
    defaults, recommended = (settings(files[name]) for name in SHIPPED[1:3])
    assert set(defaults["LOG"]) == LOG_KEYS
    # A drop-in upgrade of the exe with the zip's DbgLog.ini keeps every exit code 0, and
    # RestoreData's copy back.
    assert defaults["Result"]["ExitCode"] == "0" and recommended["Result"]["ExitCode"] == "1"
    assert defaults["Restore"]["Move"] == "0" and recommended["Restore"]["Move"] == "1"


def settings(data):
    parsed = configparser.ConfigParser(interpolation=None)
    parsed.read_string(data.decode())
    return parsed


# The settings file and the docs -----------------------------------------------------------------

def listed_settings(text):
    """Each key of a settings file, with the values its comment lists one a line ("  3  everything")."""
    keys, listed = {}, []
    for line in text.splitlines():
        if value := re.match(r";\s+(\d+)\s{2}", line):
            listed.append(value[1])
        elif key := re.match(r"(\w+)=", line):
            keys[key[1]], listed = listed, []
    return keys


def named_exit_codes(text):
    """The exit codes the settings file's comment names after "The exit codes", up to ExitCode."""
    comment = re.search(r"The (?:exit )?codes.*?^ExitCode=", text, re.M | re.S)
    return set(re.findall(r"(?:: |; )(\d+) ", comment[0].replace("\n;", ""))) if comment else set()


def documented(table_head, row):
    """The rows of every docs table under table_head, by the first cell's match of row."""
    rows = {}
    for name in ["README.md", *DOCS]:
        text = (ROOT / name).read_text()
        for body in re.findall(rf"^{re.escape(table_head)}\n\|[-|]+\|\n((?:\|.*\n)+)", text, re.M):
            rows.update(re.findall(row, body, re.M))
    return rows


def test_the_settings_file_and_the_docs_agree():
    text = (ROOT / "package/DbgLog.ini").read_text()
    in_file = listed_settings(text)
    in_docs = documented("| key | values | default |", r"^\| `(\w+)`[^|]*\| ([^|]*) \|")
    codes_in_docs = set(documented("| exit code | `BackupData` | `RestoreData` |", r"^\| (\d+) \|()")) | \
        set(documented("| code | `BackupData` | `RestoreData` |", r"^\| (\d+) \|()"))
    cases = [
        ("keys of DbgLog.ini that the docs' settings table lacks", set(in_file) - set(in_docs)),
        ("keys of the docs' settings table that DbgLog.ini lacks", set(in_docs) - set(in_file)),
        *((f"values of {key} listed in DbgLog.ini that its row in the docs does not describe",
           {v for v in values if not re.search(rf"(?:^|[,;] ){v} ", in_docs.get(key, ""))})
          for key, values in in_file.items()),
        ("exit codes named by only one of DbgLog.ini and the docs' tables",
         codes_in_docs ^ named_exit_codes(text)),
    ]
    assert [(what, sorted(left)) for what, left in cases if left] == []
