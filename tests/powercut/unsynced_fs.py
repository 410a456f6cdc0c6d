#!/usr/bin/python3
"""A filesystem that forgets what was never synced, for power-cut tests.

Everything lives in memory. Every file keeps the content it had at its last
fsync and the writes, truncations and mode changes made since; every directory
keeps the entries it had at its last fsync and the creations, unlinks and
renames made since. A cut stops the disk (every later change fails with EIO),
and applying it writes out the tree a machine would find after the power came
back: for each file and each directory, independently, either none of its
unsynced changes or a random prefix of them, drawn from a seeded generator so a
failing run can be replayed. Nothing else is promised: a new file that was
fsynced but whose directory was not can vanish, as POSIX allows.

The test drives it over a Unix socket, one JSON object a line each way:
  {"op": "cut"}                      stop the disk now
  {"op": "arm", "steps": [...], "when": "after"|"before"}
                                     stop it at a chosen point: each step is
                                     {"op": "create"|"write"|"fsync"|"rename"|
                                     "fsyncdir"|"unlink", "path": regex}, matched
                                     in order against the operations that follow
                                     (for a rename the regex is tried on the new
                                     name); the cut comes right after the last
                                     step is applied, or instead of it
  {"op": "sync-all"}                 make everything durable, as a clean shutdown
  {"op": "status"}                   whether the disk stopped, and where
  {"op": "apply", "out": DIR}        after a cut: write the surviving tree to DIR
Started with --image DIR it begins from the tree in DIR, every byte of it
synced, and mounts it at --mount.
"""
import argparse
import ctypes
import errno
import json
import os
import random
import re
import signal
import socket
import stat
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:  # upstream's module name
    from fuse import FUSE, FuseOSError, Operations


class Node:
    def __init__(self, ino, mode):
        self.ino = ino
        self.mode = mode
        self.mtime = time.time()
        self.nlink = 1
        if stat.S_ISDIR(mode):
            self.entries = {}
            self.synced_entries = {}
        else:
            self.data = bytearray()
            self.synced_data = b''
            self.synced_mode = mode
        self.pending = []  # changes since the last fsync, oldest first

    @property
    def is_dir(self):
        return stat.S_ISDIR(self.mode)


def apply_file_change(data, mode, change):
    kind = change[0]
    if kind == 'write':
        _, off, buf = change
        if off > len(data):
            data.extend(b'\0' * (off - len(data)))
        data[off:off + len(buf)] = buf
    elif kind == 'truncate':
        length = change[1]
        if length < len(data):
            del data[length:]
        else:
            data.extend(b'\0' * (length - len(data)))
    elif kind == 'chmod':
        mode = change[1]
    return mode


def apply_dir_change(entries, change):
    kind = change[0]
    if kind == 'link':
        entries[change[1]] = change[2]
    elif kind == 'unlink':
        entries.pop(change[1], None)
    elif kind == 'rename':  # within one directory: atomic, as a journal makes it
        _, old, new = change
        if old in entries:
            entries[new] = entries.pop(old)


class Cut(Exception):
    pass


class UnsyncedFS(Operations):
    use_ns = True

    def __init__(self, seed):
        self.mu = threading.RLock()
        self.rng = random.Random(seed)
        self.nodes = {}
        self.next_ino = 1
        self.root = self.new_node(stat.S_IFDIR | 0o755)
        self.root.synced_entries = {}
        self.stopped = None  # what stopped the disk, once it has
        self.armed = None  # {"steps": [(op, regex)], "at": index, "when": ...}
        self.counts = {}

    # -- the tree -----------------------------------------------------------
    def new_node(self, mode):
        n = Node(self.next_ino, mode)
        self.nodes[n.ino] = n
        self.next_ino += 1
        return n

    def lookup(self, path):
        node = self.root
        for part in [p for p in path.split('/') if p]:
            if not node.is_dir or part not in node.entries:
                raise FuseOSError(errno.ENOENT)
            node = self.nodes[node.entries[part]]
        return node

    def parent(self, path):
        head, name = os.path.split(path.rstrip('/'))
        d = self.lookup(head or '/')
        if not d.is_dir:
            raise FuseOSError(errno.ENOTDIR)
        return d, name

    def load(self, image):
        def walk(real, d):
            for name in sorted(os.listdir(real)):
                p = os.path.join(real, name)
                st = os.lstat(p)
                if stat.S_ISDIR(st.st_mode):
                    n = self.new_node(st.st_mode)
                    walk(p, n)
                elif stat.S_ISREG(st.st_mode):
                    n = self.new_node(st.st_mode)
                    with open(p, 'rb') as f:
                        n.data = bytearray(f.read())
                    n.synced_data = bytes(n.data)
                else:
                    continue
                n.mtime = st.st_mtime
                d.entries[name] = n.ino
            d.synced_entries = dict(d.entries)
        walk(image, self.root)

    # -- the disk stopping -----------------------------------------------------
    def change(self, op, path, apply):
        """Runs one change to the tree, unless the disk has stopped or stops at it."""
        with self.mu:
            if self.stopped is not None:
                raise FuseOSError(errno.EIO)
            self.counts[op] = self.counts.get(op, 0) + 1
            hit = False
            a = self.armed
            if a is not None:
                want_op, want_path = a['steps'][a['at']]
                if want_op == op and want_path.search(path):
                    a['at'] += 1
                    hit = a['at'] == len(a['steps'])
            if hit and a['when'] == 'before':
                self.stop(f'before {op} {path}')
                raise FuseOSError(errno.EIO)
            result = apply()
            if hit:
                self.stop(f'after {op} {path}')
            return result

    def stop(self, where):
        self.stopped = where
        self.armed = None

    def surviving_file(self, n):
        data = bytearray(n.synced_data)
        mode = n.synced_mode
        for c in n.pending[:self.prefix(len(n.pending))]:
            mode = apply_file_change(data, mode, c)
        return bytes(data), mode

    def surviving_entries(self, d):
        entries = dict(d.synced_entries)
        for c in d.pending[:self.prefix(len(d.pending))]:
            apply_dir_change(entries, c)
        return entries

    def prefix(self, n):
        # Half the time nothing unsynced reached the disk; otherwise some of it, in order.
        if n == 0 or self.rng.random() < 0.5:
            return 0
        return self.rng.randint(1, n)

    def write_image(self, out):
        kept = {'files': 0, 'dirs': 0, 'partial': 0}

        def walk(d, real):
            for name, ino in sorted(self.surviving_entries(d).items()):
                n = self.nodes.get(ino)
                if n is None:
                    continue
                p = os.path.join(real, name)
                if n.is_dir:
                    os.mkdir(p, stat.S_IMODE(n.mode))
                    kept['dirs'] += 1
                    walk(n, p)
                else:
                    data, mode = self.surviving_file(n)
                    if n.pending:
                        kept['partial'] += 1
                    with open(p, 'wb') as f:
                        f.write(data)
                    os.chmod(p, stat.S_IMODE(mode))
                    os.utime(p, (n.mtime, n.mtime))
                    kept['files'] += 1
        os.makedirs(out, exist_ok=True)
        walk(self.root, out)
        return kept

    # -- control ------------------------------------------------------------
    def control(self, msg):
        op = msg.get('op')
        with self.mu:
            if op == 'cut':
                if self.stopped is None:
                    self.stop('on request')
                return {'stopped': self.stopped}
            if op == 'arm':
                steps = [(s['op'], re.compile(s.get('path', ''))) for s in msg['steps']]
                self.armed = {'steps': steps, 'at': 0, 'when': msg.get('when', 'after')}
                return {'armed': len(steps)}
            if op == 'sync-all':
                for n in self.nodes.values():
                    if n.is_dir:
                        sync_dir(n)
                    else:
                        n.synced_data = bytes(n.data)
                        n.synced_mode = n.mode
                        n.pending.clear()
                return {}
            if op == 'disarm':
                self.armed = None
                return {}
            if op == 'status':
                return {'stopped': self.stopped, 'armed_at': self.armed and self.armed['at'], 'counts': self.counts}
            if op == 'apply':
                if self.stopped is None:
                    raise ValueError('apply before a cut')
                return {'stopped': self.stopped, 'kept': self.write_image(msg['out'])}
        raise ValueError(f'unknown op {op!r}')

    # -- filesystem operations ----------------------------------------------
    def getattr(self, path, fh=None):
        with self.mu:
            n = self.nodes.get(fh) if fh else None
            n = n or self.lookup(path)
            ns = int(n.mtime * 1e9)
            size = 4096 if n.is_dir else len(n.data)
            return {
                'st_mode': n.mode, 'st_nlink': 2 if n.is_dir else n.nlink, 'st_size': size,
                'st_blocks': (size + 511) // 512, 'st_mtime': ns, 'st_ctime': ns, 'st_atime': ns,
                'st_uid': os.getuid(), 'st_gid': os.getgid(), 'st_ino': n.ino,
            }

    def readdir(self, path, fh):
        with self.mu:
            return ['.', '..'] + list(self.lookup(path).entries)

    def statfs(self, path):
        return {'f_bsize': 4096, 'f_frsize': 4096, 'f_blocks': 1 << 22, 'f_bfree': 1 << 21,
                'f_bavail': 1 << 21, 'f_files': 1 << 20, 'f_ffree': 1 << 19, 'f_namemax': 255}

    def open(self, path, flags):
        with self.mu:
            n = self.lookup(path)
            if n.is_dir:
                raise FuseOSError(errno.EISDIR)
            return n.ino

    def opendir(self, path):
        with self.mu:
            return self.lookup(path).ino

    def create(self, path, mode, fi=None):
        def go():
            d, name = self.parent(path)
            if name in d.entries:
                return d.entries[name]
            n = self.new_node(stat.S_IFREG | stat.S_IMODE(mode))
            n.synced_mode = n.mode
            d.entries[name] = n.ino
            d.pending.append(('link', name, n.ino))
            return n.ino
        return self.change('create', path, go)

    def mkdir(self, path, mode):
        def go():
            d, name = self.parent(path)
            if name in d.entries:
                raise FuseOSError(errno.EEXIST)
            n = self.new_node(stat.S_IFDIR | stat.S_IMODE(mode))
            d.entries[name] = n.ino
            d.pending.append(('link', name, n.ino))
        self.change('mkdir', path, go)

    def read(self, path, size, offset, fh):
        with self.mu:
            n = self.nodes.get(fh) or self.lookup(path)
            return bytes(n.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        def go():
            n = self.nodes.get(fh) or self.lookup(path)
            buf = bytes(data)
            c = ('write', offset, buf)
            apply_file_change(n.data, n.mode, c)
            n.pending.append(c)
            n.mtime = time.time()
            return len(buf)
        return self.change('write', path or '', go)

    def truncate(self, path, length, fh=None):
        def go():
            n = (self.nodes.get(fh) if fh else None) or self.lookup(path)
            c = ('truncate', length)
            apply_file_change(n.data, n.mode, c)
            n.pending.append(c)
            n.mtime = time.time()
        self.change('truncate', path or '', go)

    def chmod(self, path, mode):
        def go():
            n = self.lookup(path)
            n.mode = (n.mode & ~0o7777) | stat.S_IMODE(mode)
            if not n.is_dir:
                n.pending.append(('chmod', n.mode))
        self.change('chmod', path, go)

    def chown(self, path, uid, gid):
        pass

    def utimens(self, path, times=None):
        with self.mu:
            n = self.lookup(path)
            n.mtime = (times[1] / 1e9) if times else time.time()

    def fsync(self, path, datasync, fh):
        def go():
            n = self.nodes.get(fh) or self.lookup(path)
            if n.is_dir:
                return sync_dir(n)
            n.synced_data = bytes(n.data)
            n.synced_mode = n.mode
            n.pending.clear()
        self.change('fsync', path or '', go)
        return 0

    def fsyncdir(self, path, datasync, fh):
        def go():
            sync_dir(self.nodes.get(fh) or self.lookup(path))
        self.change('fsyncdir', path or '', go)
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return 0

    def releasedir(self, path, fh):
        return 0

    def unlink(self, path):
        def go():
            d, name = self.parent(path)
            if name not in d.entries:
                raise FuseOSError(errno.ENOENT)
            del d.entries[name]
            d.pending.append(('unlink', name))
        self.change('unlink', path, go)

    def rmdir(self, path):
        def go():
            d, name = self.parent(path)
            n = self.nodes.get(d.entries.get(name))
            if n is None:
                raise FuseOSError(errno.ENOENT)
            if n.entries:
                raise FuseOSError(errno.ENOTEMPTY)
            del d.entries[name]
            d.pending.append(('unlink', name))
        self.change('rmdir', path, go)

    def rename(self, old, new):
        def go():
            od, oname = self.parent(old)
            nd, nname = self.parent(new)
            if oname not in od.entries:
                raise FuseOSError(errno.ENOENT)
            ino = od.entries.pop(oname)
            nd.entries[nname] = ino
            if od is nd:
                od.pending.append(('rename', oname, nname))
            else:
                od.pending.append(('unlink', oname))
                nd.pending.append(('link', nname, ino))
        self.change('rename', new, go)

    def symlink(self, target, source):
        raise FuseOSError(errno.EPERM)

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)


def sync_dir(d):
    d.synced_entries = dict(d.entries)
    d.pending.clear()


def serve_control(fs, sock_path):
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(8)

    def client(conn):
        with conn, conn.makefile('rwb') as f:
            for line in f:
                try:
                    reply = {'ok': True, 'result': fs.control(json.loads(line))}
                except Exception as err:  # the test reads the reason
                    reply = {'ok': False, 'error': f'{type(err).__name__}: {err}'}
                f.write((json.dumps(reply) + '\n').encode())
                f.flush()

    def accept():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=client, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--mount', required=True)
    ap.add_argument('--control', required=True)
    ap.add_argument('--image')
    ap.add_argument('--seed', default='0')
    args = ap.parse_args()
    # A test that dies without unmounting must not leave its disk mounted: the
    # SIGTERM this asks for makes libfuse unmount on its way out.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    fs = UnsyncedFS(args.seed)
    if args.image:
        fs.load(args.image)
    serve_control(fs, args.control)
    # hard_remove: an unlinked file that is still open is not kept under a
    # hidden name, which would otherwise survive into the next image.
    # nonempty: the disk goes over the directory it was seeded from.
    FUSE(fs, args.mount, foreground=True, nothreads=False, hard_remove=True, nonempty=True, fsname='unsynced')


if __name__ == '__main__':
    sys.exit(main())
