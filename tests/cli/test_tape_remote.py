"""A tape drive on the remote host: velin, preloaded with the emulated drive,
reached through a fake remote shell over pipes. The archiver's device
requests must reach the drive as they do locally, one at a time, and the
server's replies carry the driver's results and errors."""
import errno
import os

import pytest

from conftest import TAR, VELIN
from tapedrive import (MTBSF, MTBSR, MTFSF, MTFSR, MTGET, MTREW, drive,  # noqa: F401
                       listed, make_tree, names, same_tree)

PROG = TAR

FAKE_SHELL = """#!/bin/sh
for last; do :; done
exec sh -c "$last"
"""


@pytest.fixture
def remote(work, drive):
    shell = work / "fake-rsh"
    shell.write_text(FAKE_SHELL)
    shell.chmod(0o755)
    return [f"--rsh-command={shell}", f"--velin-command={VELIN}"]


def device_requests(log):
    """The drive's log without the status requests, which only the remote
    client makes to learn that the device is a tape."""
    return [line for line in log if "MTIOCGET" not in line]


@pytest.mark.parametrize("args", [["-cf", "{dev}", "src"], ["-tf", "{dev}"],
                                  ["-xf", "{dev}", "-C", "out"], ["-df", "{dev}"],
                                  ["-rf", "{dev}", "src/a"], ["-cWf", "{dev}", "src"]])
def test_same_device_requests_as_local(work, drive, remote, args):
    make_tree(work)
    (work / "out").mkdir()
    logs = []
    for dev in (drive.st, f"localhost:{drive.st}"):
        assert drive.tar("-cf", drive.st, "src").returncode == 0
        drive.take_log()
        r = drive.tar(*remote, *[a.format(dev=dev) for a in args])
        assert (r.returncode, r.stderr) == (0, b""), args
        logs.append(device_requests(drive.take_log()))
    assert logs[0] == logs[1]
    assert args[0] != "-xf" or same_tree(work / "out")


def test_remote_tape_operations(work, drive, remote):
    make_tree(work)
    dev = f"localhost:{drive.nst}"
    for k in range(2):
        assert drive.tar(*remote, "-cWf", dev, "src").returncode == 0
    r = drive.tar(*remote, "-cvWf", dev, "src")
    assert r.returncode == 0 and r.stdout.decode().count("Verify src/") == 5
    assert [marked for _, marked in drive.files()] == [True] * 3
    r = drive.tar(*remote, "--delete", "-f", dev, "src/a")
    assert (r.returncode, r.stderr.decode()) == (
        2, f"{PROG}: localhost\\:{drive.nst}: Cannot delete from a tape archive\n"
           f"{PROG}: Error is not recoverable: exiting now\n")
    drive.ops(drive.nst, "open:rdonly", "rewind", "skip-files:2")
    r = drive.tar(*remote, "-b", "64", "-tf", dev)
    assert (listed(r), r.returncode) == (names(), 0)


def reply(number, data=b""):
    return b"A%d\n" % number + data


def err(code):
    return b"E%d\n%s\n" % (code, os.strerror(code).encode())


def status(fileno, blkno):
    return lambda data: MTGET.unpack(data)[5:] == (fileno, blkno)


def op(code, count):
    return b"I%d\n%d\n" % (code, count)


def test_server_replies_carry_the_driver_results(drive):
    opened = b"O%s\nO_RDWR\n" % drive.nst.encode()
    requests = (opened + b"W1024\n" + b"a" * 1024 + b"W512\n" + b"b" * 512 + op(MTBSF, 1) +
                b"S\n" + b"R100\n" + op(MTBSR, 1) + op(MTREW, 0) + b"R100\n" + op(MTFSR, 5) +
                b"S\n" + op(MTFSF, 1) + b"L0\n0\n" + b"C\n")
    r = drive.velin(requests)
    size = MTGET.size
    want = [reply(0), reply(1024), reply(512),
            # back over the file mark the driver writes first
            reply(0), (reply(size), status(0, -1)), reply(0),
            # before the first file mark, the beginning of the tape
            err(errno.EIO), reply(0),
            # a record larger than the read; record spacing stops past a mark
            err(errno.ENOMEM), err(errno.EIO), (reply(size), status(1, 0)),
            # nothing after the last mark; no seeking on a tape
            err(errno.EIO), err(errno.ESPIPE), reply(0)]
    out = r.stdout
    for w in want:
        if isinstance(w, tuple):
            head, check = w
            assert out.startswith(head)
            assert check(out[len(head):len(head) + size]), MTGET.unpack(out[len(head):][:size])
            out = out[len(head) + size:]
        else:
            assert out.startswith(w), (w, out[:40])
            out = out[len(w):]
    assert (out, r.returncode) == (b"", 0)
