"""The emulated tape drive of the tape tests (tests/tape/tape_drive.cc),
built next to the tar under test and preloaded into the programs a test
runs. The device names lie in a directory that does not exist, so a program
that runs without the drive fails to open them instead of writing there."""
import os
import struct
from pathlib import Path

import pytest

from conftest import TAR, VELIN, run

BUILD = Path(TAR).resolve().parent
LIBRARY = BUILD / "libtape_drive.so"
TAPE_OPS = BUILD / "tape_ops"

# Tape operation codes and status bits of the system's tape interface.
MTFSF, MTBSF, MTFSR, MTBSR, MTWEOF, MTREW, MTOFFL, MTNOP, MTEOM = 1, 2, 3, 4, 5, 6, 7, 8, 12
# struct mtget of this platform: five longs, then the file and block numbers.
MTGET = struct.Struct("=5q2i")


class Drive:
    """One drive with tapes named by the test; the first, "1", is loaded."""

    def __init__(self, root):
        if not LIBRARY.exists():
            pytest.fail(f"{LIBRARY} is missing: configure the build with the tests "
                        "or with -DTAR_TAPE_EMULATION=ON")
        self.root = root
        self.nst = str(root / "dev" / "nst0")
        self.st = str(root / "dev" / "st0")
        self.slot = root / "drive"
        self.log = root / "drive.log"
        self.capacity = None
        self.load("1")

    def tape(self, name):
        path = self.root / "tapes" / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def load(self, name):
        """Puts tape NAME (new and empty if it was never used) into the drive."""
        target = self.tape(name)
        if self.slot.is_symlink():
            self.slot.unlink()
        self.slot.symlink_to(target)

    def env(self, **extra):
        env = {"LD_PRELOAD": str(LIBRARY), "TAPE_EMU_DEVICE": self.nst,
               "TAPE_EMU_REWIND": self.st, "TAPE_EMU_DIR": str(self.slot),
               "TAPE_EMU_LOG": str(self.log)}
        if self.capacity is not None:
            env["TAPE_EMU_CAPACITY"] = str(self.capacity)
        # A sanitized tar has its runtime linked in; the drive is a plain library.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")
        env.update(extra)
        return env

    def tar(self, *args, **kw):
        return run([TAR, *map(str, args)], env=self.env(), **kw)

    def velin(self, requests):
        return run([VELIN], input=requests, env=self.env())

    def ops(self, device, *ops):
        """Runs tape_ops on DEVICE; the answers, one per operation."""
        r = run([str(TAPE_OPS), device, *ops], env=self.env())
        assert r.returncode == 0, r.stderr
        return [line.split(" -> ", 1)[1] for line in r.stdout.decode().splitlines()]

    def files(self, name=None):
        """The record sizes of each tape file of tape NAME (the loaded one by
        default), and whether a file mark ends it."""
        index = (self.tape(name) if name else self.slot) / "index"
        if not index.exists():
            return []
        out = []
        for line in index.read_text().splitlines()[1:]:
            words = line.split()
            out.append(([int(w) for w in words[2:]], words[1] == "1"))
        return out

    def position(self):
        """(file, record) where the tape of the drive stands."""
        words = (self.slot / "index").read_text().split()
        return int(words[1]), int(words[2])

    def take_log(self):
        """The operations logged since the last call."""
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        self.log.unlink(missing_ok=True)
        return lines


# A small tree whose archive spans several records.
FILES = {
    "src/a": b"alpha\n",
    "src/big": bytes(range(256)) * 150,   # 38400 bytes: several records
    "src/sub/c": b"gamma\n" * 100,
}


def make_tree(root, files=FILES):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (1000000000, 1000000000))


def names(files=FILES):
    return sorted(files)


def listed(r):
    return sorted(line for line in r.stdout.decode().splitlines() if not line.endswith("/"))


def same_tree(root, files=FILES):
    return all((root / name).read_bytes() == data for name, data in files.items())


@pytest.fixture
def drive(work):
    return Drive(work)
