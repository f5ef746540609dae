"""The two machines the real executables run on: the native build over a stand-in machine folder,
and the Windows build under Wine. Both offer the same calls, so one table of scenarios runs on
both."""

import contextlib
import json
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PRODUCT_KEY = r"SOFTWARE\NORVAKE\DAXO"
BACKUP_KEY = r"SOFTWARE\NORVAKE\CreateKey"
INSTALL_FOLDER = r"C:\Program Files\NORVAKE\DAXO"
BACKUP_ROOT = r"C:\ProgramData"
# The tool's record of its own folders, one sub-key a serial number.
RECORD_KEY = r"SOFTWARE\NORVAKE\Carryover"
# The native executables under test; CARRYOVER_NATIVE_BUILD=build/asan runs the sanitizer build.
NATIVE_BUILD = ROOT / os.environ.get("CARRYOVER_NATIVE_BUILD", "build/native")
NOBODY = 65534  # the account an unelevated run stands for on the native build
# Wine's 64-bit loader. With the 32-bit one installed too, "wine" runs Wine's own programs (reg,
# msiexec, cmd, sc) as 32-bit ones, whose registry calls land in the 32-bit view: the tests run
# them as Windows does, 64-bit, and a 32-bit program of theirs still starts in its own loader.
WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine"
TRACE_LINE = re.compile(r"^(?:[0-9:. -]+: )?(\S+)\((\d+)\): (.*?) \[(ERR|WRN|INF|TRC)\] \((\w+)\): (.*)$")


def reg_file(keys):
    """Registry export text: {sub-key: {name: value}}; a value is a str (REG_SZ with its
    terminator), ("hex", type, bytes) or ("dword", n)."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, values in keys.items():
        lines.append(f"[HKEY_LOCAL_MACHINE\\{key}]")
        for name, value in values.items():
            lines.append(f'"{name}"={reg_data(value)}')
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


def reg_data(value):
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if value[0] == "dword":
        return f"dword:{value[1]:08x}"
    _, kind, data = value
    return f"hex({kind}):" + ",".join(f"{b:02x}" for b in data)


def parse_trace(text):
    """(level, operation, message) of each line; the stamp and source position are dropped."""
    records = []
    for line in text.splitlines():
        match = TRACE_LINE.match(line)
        assert match, f"not a trace line: {line!r}"
        records.append((match.group(4), match.group(5), match.group(6)))
    return records


# Wine's ReportEventW writes nothing to a log: it prints the event's type and ID on the advapi
# channel and each string on the eventlog channel, at the class of the event's type.
WINE_EVENT_CHANNELS = "-all,fixme+advapi,err+eventlog,warn+eventlog,trace+eventlog"
WINE_EVENT_CALL = re.compile(rb"fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]+),0x[0-9a-f]+,"
                             rb"0x([0-9a-f]+),")
WINE_EVENT_STRING = re.compile(rb':eventlog:ReportEventW L"(.*)"(\.\.\.)?$')
WINE_ESCAPE = re.compile(r"\\([0-9a-f]{4}|x[0-9a-f]{2}|.)")
WINE_ESCAPED = {"r": "\r", "n": "\n", "t": "\t"}


def wine_string(text):
    """A string as Wine's debug output shows it; one cut short ends in an ellipsis."""
    def plain(match):
        code = match.group(1)
        if len(code) == 4:
            return chr(int(code, 16))
        if code.startswith("x") and len(code) == 3:
            return chr(int(code[1:], 16))
        return WINE_ESCAPED.get(code, code)
    return WINE_ESCAPE.sub(plain, text)


def wine_events(stderr):
    """(id, type, strings) of each event a Wine run reported, from its debug output."""
    events = []
    for line in stderr.splitlines():
        call = WINE_EVENT_CALL.search(line)
        if call:
            events.append((int(call.group(2), 16), int(call.group(1), 16), []))
            continue
        string = WINE_EVENT_STRING.search(line)
        if string and events:
            text = wine_string(string.group(1).decode("ascii"))
            events[-1][2].append(text + ("..." if string.group(2) else ""))
    return events


class Machine:
    """What a scenario needs of a machine; subclasses say where things live."""

    build = None

    def __init__(self, work):
        self.work = pathlib.Path(work)
        self.bin = self.work / "bin"

    # paths -------------------------------------------------------------
    def path(self, windows_path):
        drive, rest = windows_path[0].upper(), windows_path[3:]
        return self.drive_root(drive).joinpath(*[p for p in rest.split("\\") if p])

    def data_folder(self, serial):
        return self.path(INSTALL_FOLDER + "\\" + serial)

    def backup_folder(self, serial):
        return self.path(BACKUP_ROOT + "\\" + serial)

    # settings and log ----------------------------------------------------
    def settings(self, text):
        ini = self.bin / "DbgLog.ini"
        if text is None:
            ini.unlink(missing_ok=True)
        else:
            ini.write_text("[LOG]\r\n" + text)

    def read_log(self, windows_path):
        raw = self.path(windows_path).read_bytes().decode("latin-1")
        return raw.replace(self.line_end, "\n")


class NativeMachine(Machine):
    build = "native"
    line_end = "\n"

    def __init__(self, work):
        super().__init__(work)
        self.root = self.work / "machine"
        self.settings_env = {}  # the stand-in machine's own settings, e.g. its known folders
        self.bin.mkdir(parents=True)
        shutil.copy(NATIVE_BUILD / "carryover", self.bin)
        self.reset()

    def drive_root(self, drive):
        return self.root / drive

    def reset(self):
        shutil.rmtree(self.root, ignore_errors=True)
        (self.root / "C").mkdir(parents=True)
        # The run lock's folder, open to every account as Windows' object namespace is, on
        # every machine: an unelevated run takes the lock where it could not make the folder.
        (self.root / "locks").mkdir()
        os.chmod(self.root / "locks", 0o1777)

    def seed_registry(self, keys):
        """Sets the keys given; the tool's record stays, as Wine's "reg import" leaves it."""
        (self.root / "registry.reg").write_text(reg_file(keys) + self.record_text(), encoding="utf-8")

    def record_text(self):
        registry = self.root / "registry.reg"
        if not registry.exists():
            return ""
        blocks = registry.read_text(encoding="utf-8").replace("\r\n", "\n").split("\n\n")
        head = f"[HKEY_LOCAL_MACHINE\\{RECORD_KEY}".lower()
        return "".join(b.strip("\n") + "\r\n\r\n" for b in blocks if b.lower().startswith(head))

    def env(self):
        env = dict(os.environ, CARRYOVER_ROOT=str(self.root), HOME=str(self.work))
        for name in ("LocalAppData", "LOCALAPPDATA"):
            env.pop(name, None)
        env.update(self.settings_env)
        return env

    def run(self, *args, preexec_fn=None, timeout=60):
        """preexec_fn runs in the child before the tool starts, e.g. to set a resource limit."""
        (self.root / "events.jsonl").unlink(missing_ok=True)
        return subprocess.run([str(self.bin / "carryover"), *args], env=self.env(),
                              capture_output=True, timeout=timeout, preexec_fn=preexec_fn,
                              cwd=self.work)  # a relative log path lands in the scenario's folder

    def events(self, result):
        """(id, type, strings) of each event the run wrote to the stand-in's Application log."""
        log = self.root / "events.jsonl"
        lines = log.read_text(encoding="utf-8").splitlines() if log.exists() else []
        return [(e["id"], e["type"], e["strings"]) for e in map(json.loads, lines)]

    def probe(self, key, name):
        out = subprocess.run([str(NATIVE_BUILD / "regprobe"), key, name], env=self.env(),
                             capture_output=True, text=True, check=True, timeout=60).stdout
        return parse_probe(out)

    def record(self, serial, role, windows_path, lists=False):
        """Records the folder as the tool's own under `role`, as a run cut short leaves it; with
        `lists`, its access saved with it, as BackupData saves the data folder's."""
        return subprocess.run([str(NATIVE_BUILD / "recordprobe"), serial, role, windows_path,
                               *(["lists"] if lists else [])],
                              env=self.env(), capture_output=True, text=True, check=True,
                              timeout=60).stdout.strip()

    def start(self, *args):
        """A Windows program of the test's own, left running beside the tool; its output goes to
        a file for the same reason as in wine_once."""
        out = tempfile.TemporaryFile()
        return subprocess.Popen([WINE, *args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.DEVNULL, cwd=self.work), out

    def local_app_data(self):
        """Every folder the default log path may expand to for the running user."""
        names = {pwd.getpwuid(os.geteuid()).pw_name, os.environ.get("USER", "")}
        try:
            names.add(os.getlogin())
        except OSError:
            pass
        return [self.path(rf"C:\Users\{n}\AppData\Local") for n in names if n]


PRISTINE = {}


class WineMachine(Machine):
    build = "windows"
    line_end = "\r\n"

    def __init__(self, work, prefix):
        super().__init__(work)
        self.prefix = pathlib.Path(prefix)
        self.bin = self.prefix / "drive_c" / "carryover-test"
        self.bin.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / "build/windows/carryover.exe", self.bin)
        shutil.copy(ROOT / "build/windows/regprobe.exe", self.bin)
        shutil.copy(ROOT / "build/windows/fileprobe.exe", self.bin)
        shutil.copy(ROOT / "build/windows/recordprobe.exe", self.bin)
        # What ProgramData held when the prefix was new, taken once per prefix: whatever a
        # scenario leaves there is not the prefix's own.
        self.pristine = PRISTINE.setdefault(self.prefix,
                                            set((self.prefix / "drive_c/ProgramData").iterdir()))
        self.reset()

    def drive_root(self, drive):
        return self.prefix / f"drive_{drive.lower()}"

    display = None  # an X display for programs that make windows even when silent

    def env(self, debug="-all"):
        env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG=debug)
        if self.display:
            env["DISPLAY"] = self.display
        return env

    def wine(self, *args, check=True, debug="-all", timeout=120):
        # Now and then Wine's launcher fails to start a program at all ("ShellExecuteEx failed")
        # before any code of it runs; that is no outcome of the program, so it is tried again.
        for _ in range(3):
            result = self.wine_once(*args, debug=debug, timeout=timeout)
            if b"ShellExecuteEx failed" not in result.stdout + result.stderr:
                break
        if check:
            result.check_returncode()
        return result

    def wine_once(self, *args, debug="-all", timeout=120):
        # Wine's own helper processes inherit the standard handles and outlive the program, so
        # its output goes to files: a pipe would not reach its end until they exit.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run([WINE, *args], env=self.env(debug), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout, cwd=self.work)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(),
                                               err.read())

    def reset(self):
        shutil.rmtree(self.path(r"C:\Program Files\NORVAKE"), ignore_errors=True)
        logs = self.path(r"C:\logs")
        if logs.exists() or logs.is_symlink():  # a test may have put a file there
            remove(logs)
        for entry in (self.prefix / "drive_c/ProgramData").iterdir():
            if entry not in self.pristine:
                remove(entry)
        self.wine("reg", "delete", r"HKLM\SOFTWARE\NORVAKE", "/f", check=False)
        (self.bin / "DbgLog.ini").unlink(missing_ok=True)

    def seed_registry(self, keys):
        seed = self.work / "seed.reg"
        seed.write_bytes(b"\xff\xfe" + reg_file(keys).encode("utf-16-le"))
        # Under a heavy load Wine's "reg" now and then exits 1 without a word; an import only sets
        # values, so trying it again is safe.
        for _ in range(3):
            result = self.wine("reg", "import", str(seed), check=False)
            if result.returncode == 0 or result.stdout or result.stderr:
                break
        result.check_returncode()

    def run(self, *args, timeout=120):
        return self.wine(str(self.bin / "carryover.exe"), *args, check=False,
                         debug=WINE_EVENT_CHANNELS, timeout=timeout)

    def events(self, result):
        return wine_events(result.stderr)

    def probe(self, key, name):
        out = self.wine(str(self.bin / "regprobe.exe"), key, name).stdout.decode()
        return parse_probe(out)

    def record(self, serial, role, windows_path, lists=False):
        """Records the folder as the tool's own under `role`, as a run cut short leaves it; with
        `lists`, its access saved with it, as BackupData saves the data folder's."""
        return self.wine(str(self.bin / "recordprobe.exe"), serial, role, windows_path,
                         *(["lists"] if lists else [])).stdout.decode().strip()

    def start(self, *args):
        """A Windows program of the test's own, left running beside the tool; its output goes to
        a file for the same reason as in wine_once."""
        out = tempfile.TemporaryFile()
        return subprocess.Popen([WINE, *args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.DEVNULL, cwd=self.work), out

    @contextlib.contextmanager
    def held(self, windows_path, milliseconds):
        """Another process holds the entry open without delete sharing (fileprobe hold) while
        the block runs."""
        holder, out = self.start(str(self.bin / "fileprobe.exe"), "hold", windows_path,
                                 str(milliseconds))
        try:
            deadline = time.monotonic() + 60
            while True:
                out.seek(0)
                if b"holding" in out.read():
                    break
                assert time.monotonic() < deadline, "the helper never held " + windows_path
                time.sleep(0.1)
            yield
        finally:
            holder.kill()
            holder.wait()

    def local_app_data(self):
        return list((self.prefix / "drive_c/users").glob("*/AppData/Local"))


def remove(path):
    if path.is_symlink() or path.is_file():
        path.unlink()
    else:
        shutil.rmtree(path)


def recorded(machine, serial, role):
    """The Windows path the tool's record holds under `role`, or None."""
    value = machine.probe(RECORD_KEY + "\\" + serial, role)
    if value is None:
        return None
    return value[1].decode("utf-16-le").rstrip("\0").split(" ", 1)[1]


def parse_probe(out):
    """(type, bytes) of a value, or None when it cannot be read."""
    out = out.strip()
    if out.startswith("error="):
        return None
    fields = dict(part.split("=", 1) for part in out.split())
    return int(fields["type"]), bytes.fromhex(fields["hex"])


def new_prefix(display=None):
    """A Wine prefix of our own; stop only its wineserver when done. With `display`, every
    program of the prefix, its desktop among them, draws on that X display from the start."""
    prefix = pathlib.Path(tempfile.mkdtemp(prefix="carryover-wine-")) / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
    if display:
        env["DISPLAY"] = display
    subprocess.run(["wineboot", "-i"], env=env, capture_output=True, check=True, timeout=300)
    # A prefix's first boot leaves two service managers running, each with a database of its own,
    # so that a service made through one is unknown to the other; one restart leaves one.
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, check=False)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, check=False, timeout=60)
    # Kept up for the whole session; the daemon must not hold our pipes open.
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["wineboot"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=300)
    return prefix


def stop_prefix(prefix):
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, check=False)
    # -k only asks: the prefix goes once its server has.
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, check=False, timeout=60)
    shutil.rmtree(prefix.parent, ignore_errors=True)


def become_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


@contextlib.contextmanager
def nobody_machine(builds):
    """A native machine in a folder of its own that nobody can reach, for a run as nobody: root
    reads and flushes everything, as an elevated run does."""
    if "native" not in builds:
        pytest.skip("a native run only: Wine runs every program as an administrator")
    if os.geteuid() != 0:
        pytest.skip("needs root to run the tool as another user")
    work = tempfile.mkdtemp(prefix="carryover-nobody-")
    try:
        os.chmod(work, 0o755)
        yield NativeMachine(os.path.join(work, "w"))
    finally:
        shutil.rmtree(work)


def give_to_nobody(machine, keep=()):
    """Makes everything of the machine nobody's, but the paths in keep."""
    for path in [machine.work, *machine.work.rglob("*")]:
        if path not in keep:
            os.lchown(path, NOBODY, NOBODY)
