#!/usr/bin/env python3
"""An in-memory FUSE file system that loses, at a power cut, everything that was not synced.

File contents last only once the file was synced (fsync or fdatasync); a name (a new file, a
rename, a removal, a new folder) lasts only once its folder was synced. The file system "cuts
power" when told to, or at the n-th operation of a chosen kind: it kills the process that made
the operation before the operation returns, and from then on answers every other request with
EIO until it is told to "restore", which puts the surviving image in place of what was live.

It is steered through the file ".powercut" at its root (one command per write):
    arm KIND N     cut at the N-th operation of KIND from now on (kinds: see CUT_KINDS)
    pid PID        the process to kill for "now"
    now            cut at once (the process given by "pid" is killed)
    syncall        makes everything live durable (for the test's own set-up)
    restore        after a cut: the surviving image becomes the live file system
Reading ".powercut" gives "idle", "armed KIND N" or "cut KIND".

Run: power_cut_fs.py MOUNTPOINT (stays in the foreground until unmounted).
"""
import errno
import os
import signal
import stat
import sys
import threading
import time

try:
    import fusepy as fuse
except ImportError:
    # Debian's python3-fusepy, from an interpreter that is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
    import fusepy as fuse

CONTROL = "/.powercut"

# What each kind of cut matches: (operation, test of its paths).
CUT_KINDS = {
    # An entry appended to a forward state journal.
    "journal_append": lambda op, a, b: op == "write" and a.endswith(".journal"),
    # The rename that puts a rewritten forward state in place (the journal folded in).
    "fold": lambda op, a, b: op == "rename" and a.endswith(".json.tmp")
    and os.path.basename(b).startswith("varnock_forwarded"),
    # A forward state moved to another folder.
    "rename": lambda op, a, b: op == "rename"
    and os.path.basename(a).startswith("varnock_forwarded")
    and a.endswith(".json") and os.path.dirname(a) != os.path.dirname(b),
    # The record of where the states lie, synced into its folder.
    "path_record": lambda op, a, b: op == "fsyncdir" and a == "record-synced",
    # The agent log moved aside for a new day (a rename, or a link and an unlink).
    "log_rotation": lambda op, a, b: op in ("rename", "link")
    and os.path.basename(a) == "varnock.log",
}


class Node:
    def __init__(self, mode, ino):
        self.ino = ino
        self.mode = mode
        self.live = {} if stat.S_ISDIR(mode) else bytearray()
        self.durable = {} if stat.S_ISDIR(mode) else b""
        now = time.time()
        self.mtime = self.ctime = self.atime = now
        self.durable_mtime = now
        self.nlink = 2 if stat.S_ISDIR(mode) else 1

    def is_dir(self):
        return stat.S_ISDIR(self.mode)


class PowerCutFs(fuse.Operations):
    def __init__(self):
        self.lock = threading.RLock()
        self.next_ino = 2
        self.root = Node(stat.S_IFDIR | 0o755, 1)
        self.handles = {}
        self.next_fh = 10
        self.armed = None  # [kind, remaining]
        self.cut = None
        self.pid = None
        self.record_renamed_in = set()

    # --- the model -------------------------------------------------------------------------
    def new_node(self, mode):
        node = Node(mode, self.next_ino)
        self.next_ino += 1
        return node

    def lookup(self, path):
        node = self.root
        for part in [p for p in path.split("/") if p]:
            if not node.is_dir() or part not in node.live:
                raise fuse.FuseOSError(errno.ENOENT)
            node = node.live[part]
        return node

    def parent_of(self, path):
        folder, name = os.path.split(path.rstrip("/"))
        parent = self.lookup(folder or "/")
        if not parent.is_dir():
            raise fuse.FuseOSError(errno.ENOTDIR)
        return parent, name

    def sync_all(self, node=None):
        node = node or self.root
        if node.is_dir():
            node.durable = dict(node.live)
            for child in node.live.values():
                self.sync_all(child)
        else:
            node.durable = bytes(node.live)
            node.durable_mtime = node.mtime

    def restore(self):
        """What survived: folders as last synced, files as last synced, reachable from the root."""
        seen = {}

        def rebuild(node):
            if node.ino in seen:
                return seen[node.ino]
            seen[node.ino] = node
            if node.is_dir():
                node.live = dict(node.durable)
                node.nlink = 2
                for child in node.live.values():
                    rebuild(child)
            else:
                node.live = bytearray(node.durable)
                node.mtime = node.durable_mtime
            return node

        rebuild(self.root)
        self.handles = {}
        self.cut = None
        self.armed = None
        self.record_renamed_in = set()

    def power_cut(self, kind, pid):
        self.cut = kind
        self.armed = None
        target = pid or self.pid
        if target:
            try:
                os.kill(target, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def check(self, op, a="", b=""):
        """Fails every request once the power is cut. At the armed operation: its kind (the caller
        does the operation, then calls cut_now), else None."""
        if self.cut is not None:
            raise fuse.FuseOSError(errno.EIO)
        if self.armed and CUT_KINDS[self.armed[0]](op, a, b):
            self.armed[1] -= 1
            if self.armed[1] <= 0:
                return self.armed[0]
        return None

    def cut_now(self, kind):
        _, _, pid = fuse.fuse_get_context()
        self.power_cut(kind, pid)
        raise fuse.FuseOSError(errno.EIO)

    # --- the control file ------------------------------------------------------------------
    def control_text(self):
        if self.cut is not None:
            return "cut %s\n" % self.cut
        if self.armed:
            return "armed %s %d\n" % (self.armed[0], self.armed[1])
        return "idle\n"

    def control(self, text):
        words = text.decode().split()
        if not words:
            return
        if words[0] == "arm":
            self.armed = [words[1], int(words[2])]
        elif words[0] == "pid":
            self.pid = int(words[1])
        elif words[0] == "now":
            self.power_cut("now", None)
        elif words[0] == "syncall":
            self.sync_all()
        elif words[0] == "restore":
            self.restore()

    # --- operations ------------------------------------------------------------------------
    def attrs(self, node):
        size = len(node.live) if not node.is_dir() else 4096
        return {
            "st_mode": node.mode,
            "st_ino": node.ino,
            "st_nlink": node.nlink,
            "st_size": size,
            "st_mtime": node.mtime,
            "st_ctime": node.ctime,
            "st_atime": node.atime,
            "st_uid": os.getuid(),
            "st_gid": os.getgid(),
            "st_blocks": (size + 511) // 512,
        }

    def getattr(self, path, fh=None):
        with self.lock:
            if path == CONTROL:
                return {"st_mode": stat.S_IFREG | 0o666, "st_nlink": 1, "st_size": 4096,
                        "st_ino": 999999999}
            if self.cut is not None:
                raise fuse.FuseOSError(errno.EIO)
            return self.attrs(self.lookup(path))

    def readdir(self, path, fh):
        with self.lock:
            self.check("readdir", path)
            node = self.lookup(path)
            return [".", ".."] + list(node.live.keys())

    def opendir(self, path):
        with self.lock:
            self.check("opendir", path)
            self.lookup(path)
            return 0

    def fsyncdir(self, path, datasync, fh):
        with self.lock:
            node = self.lookup(path)
            recorded = path in self.record_renamed_in
            cut = self.check("fsyncdir", "record-synced" if recorded else path)
            if cut:
                node.durable = dict(node.live)
                self.cut_now(cut)
            node.durable = dict(node.live)
            self.record_renamed_in.discard(path)
            return 0

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 20, "f_bfree": 1 << 19,
                "f_bavail": 1 << 19, "f_files": 1 << 16, "f_ffree": 1 << 15, "f_namemax": 255}

    def access(self, path, amode):
        with self.lock:
            if path == CONTROL:
                return 0
            self.check("access", path)
            self.lookup(path)
            return 0

    def mkdir(self, path, mode):
        with self.lock:
            self.check("mkdir", path)
            parent, name = self.parent_of(path)
            if name in parent.live:
                raise fuse.FuseOSError(errno.EEXIST)
            parent.live[name] = self.new_node(stat.S_IFDIR | (mode & 0o7777))
            parent.mtime = time.time()

    def rmdir(self, path):
        with self.lock:
            self.check("rmdir", path)
            parent, name = self.parent_of(path)
            node = self.lookup(path)
            if node.live:
                raise fuse.FuseOSError(errno.ENOTEMPTY)
            del parent.live[name]

    def create(self, path, mode, fi=None):
        with self.lock:
            self.check("create", path)
            parent, name = self.parent_of(path)
            node = parent.live.get(name)
            if node is None:
                node = self.new_node(stat.S_IFREG | (mode & 0o7777))
                parent.live[name] = node
                parent.mtime = time.time()
            else:
                node.live = bytearray()
            return self.open_node(node)

    def open_node(self, node):
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = node
        return fh

    def open(self, path, flags):
        with self.lock:
            if path == CONTROL:
                return 1
            self.check("open", path)
            node = self.lookup(path)
            if flags & os.O_TRUNC:
                node.live = bytearray()
            return self.open_node(node)

    def node_of(self, path, fh):
        node = self.handles.get(fh)
        return node if node is not None else self.lookup(path)

    def read(self, path, size, offset, fh):
        with self.lock:
            if path == CONTROL:
                return self.control_text().encode()[offset:offset + size]
            self.check("read", path)
            node = self.node_of(path, fh)
            return bytes(node.live[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.lock:
            if path == CONTROL:
                self.control(data)
                return len(data)
            cut = self.check("write", path)
            node = self.node_of(path, fh)
            if offset > len(node.live):
                node.live.extend(b"\0" * (offset - len(node.live)))
            node.live[offset:offset + len(data)] = data
            node.mtime = node.ctime = time.time()
            if cut:
                self.cut_now(cut)
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.lock:
            if path == CONTROL:
                return 0
            self.check("truncate", path)
            node = self.node_of(path, fh) if fh else self.lookup(path)
            del node.live[length:]
            if length > len(node.live):
                node.live.extend(b"\0" * (length - len(node.live)))
            node.mtime = node.ctime = time.time()

    def fsync(self, path, datasync, fh):
        with self.lock:
            if path == CONTROL:
                return 0
            self.check("fsync", path)
            node = self.node_of(path, fh)
            node.durable = bytes(node.live)
            node.durable_mtime = node.mtime
            return 0

    def flush(self, path, fh):
        with self.lock:
            if path != CONTROL and self.cut is not None:
                raise fuse.FuseOSError(errno.EIO)
            return 0

    def release(self, path, fh):
        with self.lock:
            self.handles.pop(fh, None)
            return 0

    def releasedir(self, path, fh):
        return 0

    def unlink(self, path):
        with self.lock:
            self.check("unlink", path)
            parent, name = self.parent_of(path)
            node = self.lookup(path)
            if node.is_dir():
                raise fuse.FuseOSError(errno.EISDIR)
            del parent.live[name]
            node.nlink -= 1
            parent.mtime = time.time()

    def rename(self, old, new):
        with self.lock:
            cut = self.check("rename", old, new)
            old_parent, old_name = self.parent_of(old)
            new_parent, new_name = self.parent_of(new)
            node = self.lookup(old)
            existing = new_parent.live.get(new_name)
            if existing is not None and existing.is_dir() and existing.live:
                raise fuse.FuseOSError(errno.ENOTEMPTY)
            del old_parent.live[old_name]
            new_parent.live[new_name] = node
            node.ctime = time.time()
            if os.path.basename(new) == "forward_state_paths.json":
                self.record_renamed_in.add(os.path.dirname(new) or "/")
            if cut:
                self.cut_now(cut)

    def link(self, target, source):
        with self.lock:
            cut = self.check("link", source, target)
            node = self.lookup(source)
            parent, name = self.parent_of(target)
            if name in parent.live:
                raise fuse.FuseOSError(errno.EEXIST)
            parent.live[name] = node
            node.nlink += 1
            if cut:
                self.cut_now(cut)

    def chmod(self, path, mode):
        with self.lock:
            self.check("chmod", path)
            node = self.lookup(path)
            node.mode = (node.mode & ~0o7777) | (mode & 0o7777)
            return 0

    def chown(self, path, uid, gid):
        with self.lock:
            self.check("chown", path)
            self.lookup(path)
            return 0

    def utimens(self, path, times=None):
        with self.lock:
            if path == CONTROL:
                return 0
            self.check("utimens", path)
            node = self.lookup(path)
            atime, mtime = times if times else (time.time(), time.time())
            node.atime, node.mtime = atime, mtime
            return 0

    def getxattr(self, path, name, position=0):
        raise fuse.FuseOSError(errno.ENODATA)

    def listxattr(self, path):
        return []


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: power_cut_fs.py MOUNTPOINT\n")
        return 2
    fuse.FUSE(PowerCutFs(), sys.argv[1], foreground=True, nothreads=True, direct_io=True,
              attr_timeout=0, entry_timeout=0, negative_timeout=0, use_ino=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
