"""Shows with strace that the journal misses no call that changes the disk: in one `strace -f` run
of an installation cycle, every such system call of the tool must be followed by a write to the
journal before the tool makes the next one. The crash test can then trust that the journal, and
with it each crash point, covers all the tool does to the disk."""

import re
import subprocess

# System calls that change a file system whatever their arguments.
CHANGING = {
    "mkdir", "mkdirat", "mknod", "mknodat", "creat", "rename", "renameat", "renameat2", "unlink",
    "unlinkat", "rmdir", "symlink", "symlinkat", "link", "linkat", "chmod", "fchmod", "fchmodat",
    "fchmodat2", "chown", "fchown", "fchownat", "lchown", "utime", "utimes", "utimensat",
    "futimesat", "truncate", "ftruncate", "fallocate", "copy_file_range", "sendfile", "splice",
    "fsync", "fdatasync", "syncfs", "sync", "sync_file_range", "setxattr", "lsetxattr",
    "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
}
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
OPENS = {"open", "openat", "openat2"}
LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")
FD_PATH = re.compile(r"^\d+<([^>]*)>")
PATH = re.compile(r'"([^"]*)"')
WRITING = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")


def is_device(path):
    return path.startswith(("/dev/", "/proc/")) and not path.startswith("/dev/shm/")


def changes_disk(name, args, journal):
    if name in CHANGING:
        return True
    if name == "ioctl":
        return any(word in args for word in ("FICLONE", "BTRFS_IOC_CLONE", "FIDEDUPERANGE"))
    if name in WRITES:
        target = FD_PATH.match(args)
        return bool(target) and target.group(1).startswith("/") and not is_device(
            target.group(1)) and target.group(1) != journal
    if name in OPENS:
        path = PATH.search(args)
        return bool(WRITING.search(args)) and bool(path) and path.group(1) != journal and not (
            is_device(path.group(1)))
    return False


def is_journal_write(name, args, journal):
    target = FD_PATH.match(args)
    return name in WRITES and bool(target) and target.group(1) == journal


def check(log, binary, journal):
    """(calls that change the disk, calls not journalled right after) of the tool's processes."""
    tool = set()
    pending, calls, missed = {}, 0, []
    with open(log, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            match = LINE.match(line)
            if not match:
                continue  # a resumed call: its name and arguments were on its first line
            pid, name, args = match.groups()
            # Under load strace may split the call, its result on a later line: a failed exec
            # changes nothing anyway.
            if name == "execve" and args.startswith(f'"{binary}"'):
                tool.add(pid)
                continue
            if pid not in tool:
                continue
            if is_journal_write(name, args, journal):
                pending.pop(pid, None)
            elif changes_disk(name, args, journal):
                calls += 1
                if pid in pending:
                    missed.append(pending[pid])
                pending[pid] = line.strip()
    return calls, missed + list(pending.values())


def run(script, env, binary, journal, log):
    """Runs a shell script under strace -f and checks the tool's processes in it."""
    subprocess.run(["strace", "-f", "-y", "-qq", "-s", "0", "-o", str(log), "bash", "-c", script],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return check(log, str(binary), str(journal))
