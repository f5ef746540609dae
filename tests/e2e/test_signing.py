"""scripts/sign.sh with a throwaway code-signing certificate made here: a signature that verifies,
replaces any earlier one and leaves a program that still runs; every failure leaves the file as it
was; and the package script signs the exe it zips, in a folder of the test's own."""

import hashlib
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from machines import ROOT, WineMachine
from test_deliverable import BUILD, project_version

pytestmark = pytest.mark.skipif("windows" not in os.environ.get("CARRYOVER_BUILDS", "windows"),
                                reason="signs the Windows build")

SIGN = ROOT / "scripts/sign.sh"
PASSWORD = "throwaway"


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    """A self-signed code-signing certificate: its PEM file and the PKCS#12 file with its key."""
    folder = tmp_path_factory.mktemp("signer")
    key, cert, pfx = folder / "key.pem", folder / "cert.pem", folder / "signer.pfx"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=carryover test signer", "-keyout", key, "-out", cert,
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=critical,digitalSignature"],
                   check=True, capture_output=True, timeout=120)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                    "-passout", f"pass:{PASSWORD}"], check=True, capture_output=True, timeout=120)
    return cert, pfx


def sign_env(pfx, **changes):
    env = dict(os.environ, CARRYOVER_SIGN_PFX=str(pfx), CARRYOVER_SIGN_PASSWORD=PASSWORD)
    env.pop("CARRYOVER_SIGN_TIMESTAMP_URL", None)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def sign(path, env):
    return subprocess.run([str(SIGN), str(path)], env=env, capture_output=True, text=True,
                          timeout=120)


def verified_signatures(cert, path):
    """How many signatures of the file verify against the certificate; fails if any does not."""
    out = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(path)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    counts = [line for line in out.stdout.splitlines() if "Number of verified signatures" in line]
    return int(counts[0].split(":")[1])


@pytest.fixture
def exe(tmp_path):
    copy = tmp_path / "carryover.exe"
    shutil.copy(BUILD / "carryover.exe", copy)
    return copy


def test_signature_verifies_replaces_the_last_one_and_the_program_still_runs(
        signer, exe, tmp_path, wine_prefix):
    cert, pfx = signer
    for _ in range(2):
        result = sign(exe, sign_env(pfx))
        assert result.returncode == 0, result.stderr
        assert verified_signatures(cert, exe) == 1
    machine = WineMachine(tmp_path, wine_prefix)
    shutil.copy(exe, machine.bin / "carryover.exe")
    machine.settings("Level=0\r\nDestination=4\r\n")
    result = machine.run("BackupData")  # no product key: the run reports that and ends
    assert result.returncode == 0
    assert b"[ERR] (GetPCSerialNumber): Error Code: 0x1" in result.stderr


@pytest.mark.parametrize("changes, message", [
    ({"CARRYOVER_SIGN_PFX": None}, "CARRYOVER_SIGN_PFX is not set"),
    ({"CARRYOVER_SIGN_PASSWORD": None}, "CARRYOVER_SIGN_PASSWORD is not set"),
    ({"CARRYOVER_SIGN_PASSWORD": "not it"}, "wrong password"),
    ({"CARRYOVER_SIGN_PFX": "/nonexistent/signer.pfx"}, "cannot read"),
])
def test_a_failed_signing_says_why_and_changes_nothing(signer, exe, changes, message):
    before = exe.read_bytes()
    result = sign(exe, sign_env(signer[1], **changes))
    assert result.returncode != 0
    assert message in result.stderr
    assert exe.read_bytes() == before


def test_a_file_that_cannot_be_signed_leaves_every_file_as_it_was(signer, exe, tmp_path):
    # The exe comes first and would sign; the text file after it cannot.
    text = tmp_path / "notes.txt"
    text.write_text("not a program")
    before = exe.read_bytes()
    result = subprocess.run([str(SIGN), str(exe), str(text)], env=sign_env(signer[1]),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode != 0
    assert "no file was changed" in result.stderr
    assert exe.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["carryover.exe", "notes.txt"]


def test_package_signs_the_exe_it_zips(signer, tmp_path):
    # The package target's own script, into a folder of the test's: the build's zip is never
    # left with an exe signed by this throwaway certificate.
    cert, pfx = signer
    zip_path = tmp_path / "signed.zip"
    subprocess.run(["cmake", f"-DBUILD={BUILD}", f"-DSTAGE={tmp_path / 'stage'}",
                    f"-DZIP={zip_path}", f"-DSIGN={SIGN}", f"-DPYTHON={sys.executable}",
                    f"-DZIP_SCRIPT={ROOT / 'cmake/reproducible_zip.py'}",
                    "-P", str(ROOT / "cmake/package.cmake")],
                   env=sign_env(pfx), check=True, capture_output=True, timeout=600)
    with zipfile.ZipFile(zip_path) as zipped:
        (tmp_path / "carryover.exe").write_bytes(zipped.read("carryover.exe"))
        sums = zipped.read("SHA256SUMS").decode()
    assert verified_signatures(cert, tmp_path / "carryover.exe") == 1
    digest = hashlib.sha256((tmp_path / "carryover.exe").read_bytes()).hexdigest()
    assert f"{digest}  carryover.exe" in sums.splitlines(), "the sums are of the signed exe"
    # The build's own exe stays as the link made it; only the zipped copy is signed.
    assert subprocess.run(["osslsigncode", "verify", "-in", str(BUILD / "carryover.exe")],
                          capture_output=True, timeout=120).returncode != 0
