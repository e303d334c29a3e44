#!/usr/bin/python3
"""A pass-through FUSE file system whose calls can be made to hang.

    hang_fs.py BACKING MOUNTPOINT GATE

Every call on MOUNTPOINT goes to the same path under BACKING. While the file
GATE exists, each call that arrives waits until GATE is removed, as on a
network file system whose server stopped answering; the number of calls
waiting is kept in GATE + ".waiting" (written through a rename). Prints
"ready" once mounted. Caches are off, so every call reaches this process.
Needs Debian's python3-fusepy (module fusepy) and /dev/fuse.
"""

import errno
import os
import sys
import threading
import time

import fusepy


class HangFs(fusepy.Operations):
    use_ns = True

    def __init__(self, backing, gate):
        self.backing = backing
        self.gate = gate
        self.lock = threading.Lock()
        self.waiting = 0

    def _note_waiting(self, delta):
        with self.lock:
            self.waiting += delta
            tmp = self.gate + ".waiting.tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % self.waiting)
            os.rename(tmp, self.gate + ".waiting")

    def _pass_gate(self):
        if not os.path.exists(self.gate):
            return
        self._note_waiting(1)
        try:
            while os.path.exists(self.gate):
                time.sleep(0.02)
        finally:
            self._note_waiting(-1)

    def __call__(self, op, *args):
        if op not in ("init", "destroy"):
            self._pass_gate()
        if not hasattr(self, op):
            raise fusepy.FuseOSError(errno.ENOSYS)
        try:
            return getattr(self, op)(*args)
        except OSError as e:
            raise fusepy.FuseOSError(e.errno or errno.EIO)

    def _full(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def init(self, path):
        print("ready", flush=True)

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self._full(path))
        out = {k: getattr(st, k) for k in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_ino")}
        for k in ("st_atime", "st_mtime", "st_ctime"):
            out[k] = getattr(st, k + "_ns")
        return out

    def access(self, path, amode):
        if not os.access(self._full(path), amode):
            raise fusepy.FuseOSError(errno.EACCES)
        return 0

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def mkdir(self, path, mode):
        return os.mkdir(self._full(path), mode)

    def rmdir(self, path):
        return os.rmdir(self._full(path))

    def unlink(self, path):
        return os.unlink(self._full(path))

    def rename(self, old, new):
        return os.rename(self._full(old), self._full(new))

    def chmod(self, path, mode):
        return os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self._full(path), uid, gid)

    def utimens(self, path, times=None):
        return os.utime(self._full(path), ns=times) if times else os.utime(self._full(path))

    def truncate(self, path, length, fh=None):
        if fh is not None:
            return os.ftruncate(fh, length)
        return os.truncate(self._full(path), length)

    def statfs(self, path):
        st = os.statvfs(self._full(path))
        return {k: getattr(st, k) for k in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._full(path), flags & ~os.O_APPEND)

    def create(self, path, mode, fi=None):
        return os.open(self._full(path), os.O_RDWR | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return os.close(fh)

    def fsync(self, path, datasync, fh):
        return os.fdatasync(fh) if datasync else os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        return 0


def main():
    backing, mountpoint, gate = sys.argv[1:4]
    fusepy.FUSE(HangFs(backing, gate), mountpoint, foreground=True, nothreads=False,
                entry_timeout=0, attr_timeout=0, negative_timeout=0, direct_io=True)


if __name__ == "__main__":
    main()
