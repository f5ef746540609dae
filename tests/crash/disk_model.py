"""A model of what a disk holds after a crash, built from the journal of the stand-in's disk calls
(CARRYOVER_JOURNAL). It replays the calls over the tree the cycle started from and, at each call,
can tell what a kill, or a power loss under one of the models below, would leave behind.

Power loss: names (make, create, link, rename, remove) persist in the order they were made, or all
but one that no flush covered yet; a file's data that no flush covered since it last changed is
lost: the file reads as empty (what the last flush saw), as zeros of its size, or torn at a block
boundary. A flush is a sync of the file system (everything), of a file (its data) or of a folder
(the names changed in it). A rename is atomic. An entry's owner and extended attributes (its list,
its hidden and system marks) are kept from their call on, as NTFS logs its metadata.
"""

import hashlib
import os
import re
import stat
from dataclasses import dataclass, field

BLOCK = 4096
UMASK = 0o022
LOSSES = ("empty", "zeros", "torn")
ESCAPE = re.compile(rb"%([0-9A-F]{2})")


@dataclass
class Call:
    op: str
    ok: bool
    result: int
    fields: list
    crash_point: bool = True  # False for the installer's own steps, which are not the tool's


def read_journal(path):
    calls = []
    with open(path, "rb") as journal:
        for line in journal.read().splitlines():
            op, result, *fields = line.split(b"\t")
            fields = [ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), f) for f in fields]
            ok = not result.startswith(b"E")
            calls.append(Call(op.decode(), ok, int(result) if ok else -1, fields))
    return calls


@dataclass
class Inode:
    kind: str  # "d", "f" or "l"
    mode: int
    data: bytes = b""
    durable: bytes = b""  # what the last flush of this file saw
    target: bytes = b""
    entries: dict = field(default_factory=dict)
    owner: int = field(default_factory=os.geteuid)
    attrs: dict = field(default_factory=dict)  # extended attribute name: value

    def access(self):
        return self.owner, tuple(sorted(self.attrs.items()))


@dataclass
class Snapshot:
    """The disk right after one call: the names made so far and each file's data."""
    index: int  # calls replayed, this one included
    call: str  # what the last one was
    names: int  # name changes made so far
    files: dict  # inode id: (data now, data the last flush saw, mode, (owner, attributes))


def lose(data, durable, how):
    if data == durable:
        return data
    if how == "empty":
        return durable
    if how == "zeros":
        return bytes(len(data))
    kept = (len(data) // BLOCK // 2) * BLOCK  # "torn": the first half of the blocks made it
    return data[:kept] + bytes(len(data) - kept)


class Disk:
    def __init__(self, root):
        self.root = os.fsencode(os.path.realpath(root))
        self.inodes = {}
        self.names = []  # ("link", parent, name, inode) | ("unlink", parent, name) | ("rename", ...)
        self.parents = []  # per name change: folders whose flush covers it
        self.covered = []  # per name change: index of the call that flushed it, or None
        self.snapshots = []
        self.name_calls = []  # per name change: the call that made it
        self.calls = 0
        self.top = self.load(self.root)
        self.initial = {i: dict(n.entries) for i, n in self.inodes.items() if n.kind == "d"}

    # ---- the starting tree, all of it on the disk ----
    def new(self, inode):
        self.inodes[len(self.inodes)] = inode
        return len(self.inodes) - 1

    def load(self, path):
        st = os.lstat(path)
        mode = stat.S_IMODE(st.st_mode)
        owner, attrs = st.st_uid, dict(attributes(path))
        if stat.S_ISLNK(st.st_mode):
            return self.new(Inode("l", mode, target=os.readlink(path), owner=owner))
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                data = f.read()
            return self.new(Inode("f", mode, data, data, owner=owner, attrs=attrs))
        folder = self.new(Inode("d", mode, owner=owner, attrs=attrs))
        for name in sorted(os.listdir(path)):
            self.inodes[folder].entries[name] = self.load(os.path.join(path, name))
        return folder

    # ---- paths ----
    def split(self, path):
        """(parent inode, name) of a path in the machine, or None outside it."""
        if not path.startswith(self.root + b"/"):
            return None
        *folders, name = path[len(self.root) + 1:].split(b"/")
        parent = self.top
        for part in folders:
            parent = self.inodes[parent].entries.get(part) if parent is not None else None
        if parent is None or self.inodes[parent].kind != "d":
            return None
        return parent, name

    def find(self, path):
        if path.rstrip(b"/") == self.root:  # the machine's own folder, which holds the registry
            return self.top
        where = self.split(path)
        return self.inodes[where[0]].entries.get(where[1]) if where else None

    # ---- replaying the calls ----
    def name_change(self, change, *folders):
        self.names.append(change)
        self.name_calls.append(self.describe(self.current))
        self.parents.append(set(folders))
        self.covered.append(None)
        self.apply_name(self.inodes_entries(), change)

    def inodes_entries(self):
        return {i: n.entries for i, n in self.inodes.items() if n.kind == "d"}

    @staticmethod
    def apply_name(entries, change):
        """One name change on a namespace {folder: {name: inode}}; one whose parent or source
        is gone (a change before it was lost) is lost with it."""
        if change[0] == "link":
            _, parent, name, inode = change
            entries[parent][name] = inode
        elif change[0] == "unlink":
            _, parent, name = change
            entries[parent].pop(name, None)
        else:
            _, old_parent, old, new_parent, new, noreplace = change
            if old not in entries[old_parent] or (noreplace and new in entries[new_parent]):
                return
            entries[new_parent][new] = entries[old_parent].pop(old)

    def flush_names(self, folder=None):
        for j, parents in enumerate(self.parents):
            if self.covered[j] is None and (folder is None or parents == {folder}):
                self.covered[j] = self.calls
            elif self.covered[j] is None and folder in parents:
                parents.discard(folder)

    def write(self, inode, offset, data):
        node = self.inodes[inode]
        old = node.data
        if offset > len(old):
            old += bytes(offset - len(old))
        node.data = old[:offset] + data + old[offset + len(data):]

    def describe(self, call):
        paths = [f.removeprefix(self.root + b"/").decode(errors="replace") for f in call.fields
                 if f.startswith(self.root + b"/")]
        return " ".join([call.op + ("" if call.ok else " (failed)")] + paths)

    def replay(self, call):
        self.current = call
        self.calls += 1
        self.result = call.result
        if call.ok:
            getattr(self, "do_" + call.op)(*call.fields)
        if call.crash_point:
            self.snapshots.append(Snapshot(self.calls, self.describe(call), len(self.names), {
                i: (n.data, n.durable, n.mode, n.access()) for i, n in self.inodes.items()}))

    def create(self, path, inode):
        where = self.split(path)
        if where and where[1] not in self.inodes[where[0]].entries:
            self.name_change(("link", where[0], where[1], self.new(inode)), where[0])

    def do_mkdir(self, path, mode):
        self.create(path, Inode("d", int(mode, 8) & ~UMASK))

    def do_open(self, path, flags, mode):
        existing = self.find(path)
        if existing is None:
            self.create(path, Inode("f", int(mode, 8) & ~UMASK))
        elif int(flags) & os.O_TRUNC:
            self.inodes[existing].data = b""

    def do_symlink(self, path, target):
        self.create(path, Inode("l", 0o777, target=target))

    def do_write(self, path, offset, data):
        if (inode := self.find(path)) is not None:
            self.write(inode, int(offset), bytes.fromhex(data.decode()))

    def do_clone(self, source, path):
        if (inode := self.find(path)) is not None and (src := self.find(source)) is not None:
            self.inodes[inode].data = self.inodes[src].data

    def do_copyrange(self, source, source_offset, path, offset):
        count = self.result
        src, dst = self.find(source), self.find(path)
        if src is not None and dst is not None:
            start = int(source_offset)
            self.write(dst, int(offset), self.inodes[src].data[start:start + count])

    def do_truncate(self, path, length):
        if (inode := self.find(path)) is not None:
            data = self.inodes[inode].data[:int(length)]
            self.inodes[inode].data = data + bytes(int(length) - len(data))

    def do_rename(self, old, new, flags):
        a, b = self.split(old), self.split(new)
        if a and b:
            self.name_change(("rename", a[0], a[1], b[0], b[1], int(flags) & 1), a[0], b[0])

    def do_unlink(self, path):
        if where := self.split(path):
            self.name_change(("unlink", where[0], where[1]), where[0])

    do_rmdir = do_unlink

    def do_chmod(self, path, mode):
        if (inode := self.find(path)) is not None:
            self.inodes[inode].mode = int(mode, 8)

    def do_times(self, path):
        pass  # times are not checked

    def do_xattr(self, path, name, value):
        if (inode := self.find(path)) is not None:
            self.inodes[inode].attrs[name] = bytes.fromhex(value.decode())

    def do_chown(self, path, owner):
        if (inode := self.find(path)) is not None:
            self.inodes[inode].owner = int(owner)

    def do_noflush(self, path):
        pass  # the calibration run: a flush that did nothing

    def do_fsync(self, path):
        if (inode := self.find(path)) is None:
            return
        node = self.inodes[inode]
        node.durable = node.data
        if node.kind == "d":
            self.flush_names(inode)

    def do_syncfs(self, path):
        for node in self.inodes.values():
            node.durable = node.data
        self.flush_names()

    def run(self, calls):
        for call in calls:
            self.replay(call)

    def take_over(self, root):
        """Files the harness rewrote between two runs (a copied machine's record and lists name
        its new identities) are taken as the disk holds them, flushed: no crash lies between."""
        for path, (kind, _, data, _) in read_tree(root).items():
            inode = self.find(os.path.join(self.root, *path))
            if kind == "f" and inode is not None and self.inodes[inode].data != data:
                self.inodes[inode].data = self.inodes[inode].durable = data

    # ---- crash states ----
    def unflushed_names(self, snapshot):
        """Name changes made by this point that no flush had covered yet."""
        return [j for j in range(snapshot.names)
                if self.covered[j] is None or self.covered[j] > snapshot.index]

    def namespace(self, snapshot, dropped=None):
        entries = {i: dict(e) for i, e in self.initial.items()}
        for j in range(snapshot.names):
            change = self.names[j]
            if change[0] == "link" and self.inodes[change[3]].kind == "d":
                entries.setdefault(change[3], {})
            if j != dropped:
                self.apply_name(entries, change)
        return entries

    def state(self, snapshot, loss=None, dropped=None):
        """{relative path: (kind, mode, data or link target, (owner, attributes))} of the tree at
        the crash."""
        entries = self.namespace(snapshot, dropped)
        tree = {}

        def visit(folder, prefix):
            for name, inode in entries.get(folder, {}).items():
                path = prefix + (name,)
                node = self.inodes[inode]
                data, durable, mode, access = snapshot.files[inode]
                if node.kind == "d":
                    tree[path] = ("d", mode, b"", access)
                    visit(inode, path)
                elif node.kind == "l":
                    tree[path] = ("l", mode, node.target, access)
                else:
                    tree[path] = ("f", mode, lose(data, durable, loss) if loss else data, access)

        visit(self.top, ())
        return tree


def attributes(path):
    """(name, value) of the entry's own extended attributes; a link holds none."""
    if os.path.islink(path):
        return ()
    return tuple(sorted((os.fsencode(name), os.getxattr(path, name, follow_symlinks=False))
                        for name in os.listxattr(path, follow_symlinks=False)
                        if name.startswith("user.")))


def access_of(path):
    """The owner and extended attributes of one entry, as a tree holds them."""
    return os.lstat(path).st_uid, attributes(path)


def read_tree(root):
    """The same form as Disk.state, from a real folder."""
    tree = {}
    root = os.fsencode(root)
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            key = tuple(os.path.relpath(path, root).split(b"/"))
            mode = stat.S_IMODE(st.st_mode)
            access = access_of(path)
            if stat.S_ISLNK(st.st_mode):
                tree[key] = ("l", 0o777, os.readlink(path), access)
            elif stat.S_ISDIR(st.st_mode):
                tree[key] = ("d", mode, b"", access)
            else:
                with open(path, "rb") as f:
                    tree[key] = ("f", mode, f.read(), access)
    return tree


def signature(tree):
    digest = hashlib.sha256()
    for path in sorted(tree):
        kind, mode, data, (owner, attrs) = tree[path]
        digest.update(b"/".join(path) + f"\0{kind}{mode:o}\0{owner}\0".encode())
        digest.update(hashlib.sha256(data).digest())
        for name, value in attrs:
            digest.update(name + b"\0" + hashlib.sha256(value).digest())
    return digest.hexdigest()


def materialise(tree, root):
    """Writes the tree under root; folders get their modes last, deepest first."""
    root = os.fsencode(root)
    os.makedirs(root, exist_ok=True)
    folders = []
    for path in sorted(tree, key=len):
        kind, mode, data, (owner, attrs) = tree[path]
        where = os.path.join(root, *path)
        if kind == "d":
            os.mkdir(where)
            folders.append((where, mode))
        elif kind == "l":
            os.symlink(data, where)
        else:
            with open(where, "wb") as f:
                f.write(data)
            os.chmod(where, mode)
        for name, value in attrs:
            os.setxattr(where, name, value, follow_symlinks=False)
        os.lchown(where, owner, -1)
    for where, mode in sorted(folders, key=lambda f: -len(f[0])):
        os.chmod(where, mode)
