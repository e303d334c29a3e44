#!/usr/bin/python3
"""An empty, read-only FUSE file system for tests: one directory, nothing in it.

    still_fs.py MOUNTPOINT

Prints "ready" once mounted and serves until SIGTERM or SIGINT, which unmount
it. Every call reaches this process (no caching), so a test that stops the
process with SIGSTOP has a file system whose server does not answer, as a
network file system's does when its server hangs; SIGCONT lets it answer
again. Needs Debian's python3-fusepy and /dev/fuse.
"""

import errno
import stat
import sys
import time

import fusepy


class StillFs(fusepy.Operations):
    def __init__(self):
        self.start = time.time()

    def init(self, path):
        print("ready", flush=True)

    def getattr(self, path, fh=None):
        if path != "/":
            raise fusepy.FuseOSError(errno.ENOENT)
        t = self.start
        return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_size": 0,
                "st_atime": t, "st_mtime": t, "st_ctime": t}

    def readdir(self, path, fh):
        return [".", ".."]

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1, "f_bfree": 0,
                "f_bavail": 0, "f_files": 1, "f_ffree": 0, "f_namemax": 255}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    fusepy.FUSE(StillFs(), sys.argv[1], foreground=True, nothreads=True, ro=True,
                attr_timeout=0, entry_timeout=0, negative_timeout=0, direct_io=True)


if __name__ == "__main__":
    main()
