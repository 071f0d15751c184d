"""The remote tape server, driven through its standard input and output.

Each row feeds a request stream to the built server in a fresh directory
holding the file "f" (DATA), and checks the exact reply bytes, the exit
status and the files left behind.  There is no tape drive here: the tape
requests on a regular file answer with the system's error.
"""
import errno
import os
import re
import select
import shutil
import subprocess

import pytest

from conftest import BASE_ENV, VELIN, run, velin

DATA = bytes(range(100))


def ok(number, data=b""):
    return b"A%d\n" % number + data


def err(code, text=None):
    return b"E%d\n%s\n" % (code, (text or os.strerror(code)).encode())


def inval(text):
    return err(errno.EINVAL, text)


EBADF = err(errno.EBADF)
ENOTTY = err(errno.ENOTTY)
OPEN_F = b"Of\nO_RDONLY\n"
OWN_STREAM = err(errno.EBUSY, "Device is the server's own request or reply stream")

# id, request stream, replies, exit status, files left (None: only "f" as it was)
CASES = [
    # open
    ("open-rdonly", OPEN_F, ok(0) + ok(0), 0, None),
    ("open-digit", b"Of\n0\n", ok(0) + ok(0), 0, None),
    ("open-name", b"Of\nRDONLY\n", ok(0) + ok(0), 0, None),
    ("open-empty-mode", b"Of\n\nR2\n", ok(0) + ok(2, DATA[:2]) + ok(0), 0, None),
    ("open-rdwr-creat", b"Onew\nO_RDWR | O_CREAT\n", ok(0) + ok(0), 0,
     {"f": DATA, "new": b""}),
    ("open-number-mode", b"Onew\n%d\n" % (os.O_WRONLY | os.O_CREAT), ok(0) + ok(0), 0,
     {"f": DATA, "new": b""}),
    ("open-comma", b"Onew\nO_RDWR,O_CREAT\n", inval("invalid open mode"), 0, None),
    ("open-number-blank-names", b"Onew\n66 O_RDWR|O_CREAT\n", inval("invalid open mode"), 0,
     None),
    ("open-missing", b"Omissing\nO_RDONLY\n", err(errno.ENOENT), 0, None),
    ("open-nul-in-name", b"Of\0x\nO_RDONLY\nR1\n", inval("Invalid device name") + EBADF, 0,
     None),
    ("open-eof-in-mode", b"Of\n", b"", 1, None),
    ("open-trunc-write", b"Of\nO_WRONLY|O_TRUNC\nW5\nhello", ok(0) + ok(5) + ok(0), 0,
     {"f": b"hello"}),
    # the server's own streams (pipes here) are refused, whatever the mode
    ("open-own-requests", b"O/dev/stdin\nO_RDONLY\nR5\n", OWN_STREAM + EBADF, 0, None),
    ("open-own-replies", b"O/dev/stdout\nO_RDWR\nW1\nx", OWN_STREAM + EBADF, 0, None),
    # a bad mode leaves the open device alone; a good one replaces it
    ("reopen-bad-mode", OPEN_F + b"Og\nbad\nR3\n",
     ok(0) + inval("invalid open mode") + ok(3, DATA[:3]) + ok(0), 0, None),
    ("reopen", OPEN_F + b"Og\nO_RDWR|O_CREAT\nR3\n", ok(0) + ok(0) + ok(0) + ok(0), 0,
     {"f": DATA, "g": b""}),
    # read
    ("read-short", OPEN_F + b"R10240\nR10240\n", ok(0) + ok(100, DATA) + ok(0) + ok(0), 0,
     None),
    ("read-no-device", b"R10\n", EBADF, 0, None),
    ("read-empty-count", OPEN_F + b"R\n", ok(0) + ok(0) + ok(0), 0, None),
    ("read-bad-count", b"R12x\n", inval("Invalid byte count"), 0, None),
    ("read-negative-count", b"R-1\n", inval("Byte count out of range"), 0, None),
    ("read-count-overflow", b"R18446744073709551616\n", inval("Byte count out of range"), 0,
     None),
    # write
    ("write", b"Of\nO_WRONLY|O_APPEND\nW3\nabcC\n", ok(0) + ok(3) + ok(0), 0,
     {"f": DATA + b"abc"}),
    ("write-premature-eof", b"Of\nO_WRONLY\nW512\n" + b"x" * 100,
     ok(0) + err(errno.EIO, "Premature eof") + ok(0), 0, None),
    ("write-premature-eof-no-device", b"W512\n" + b"x" * 100, err(errno.EIO, "Premature eof"),
     0, None),
    ("write-read-only", OPEN_F + b"W3\nabcR2\n", ok(0) + EBADF + ok(2, DATA[:2]) + ok(0), 0,
     None),
    ("write-no-device", b"W3\nabcS\n", EBADF + EBADF, 0, None),
    ("write-bad-count", b"W0x10\n", inval("Invalid byte count"), 0, None),
    ("write-count-overflow", b"W99999999999999999999\n", inval("Byte count out of range"), 0,
     None),
    # seek
    ("seek-current", OPEN_F + b"R10\nL1\n0\n", ok(0) + ok(10, DATA[:10]) + ok(10) + ok(0), 0,
     None),
    ("seek-cur-name", OPEN_F + b"R10\nLCUR\n0\n", ok(0) + ok(10, DATA[:10]) + ok(10) + ok(0),
     0, None),
    ("seek-end-name", OPEN_F + b"LSEEK_END\n0\n", ok(0) + ok(100) + ok(0), 0, None),
    ("seek-negative", OPEN_F + b"L2\n-10\nR100\n", ok(0) + ok(90) + ok(10, DATA[90:]) + ok(0),
     0, None),
    ("seek-set", OPEN_F + b"LSET\n42\nR1\n", ok(0) + ok(42) + ok(1, DATA[42:43]) + ok(0), 0,
     None),
    ("seek-before-start", OPEN_F + b"L0\n-1\n", ok(0) + err(errno.EINVAL) + ok(0), 0, None),
    ("seek-direction-range", OPEN_F + b"L9\n0\nL1\n0\n",
     ok(0) + inval("Seek direction out of range") + ok(0) + ok(0), 0, None),
    ("seek-direction-invalid", b"LXY\n0\n", inval("Invalid seek direction"), 0, None),
    ("seek-offset-invalid", b"L0\n5x\n", inval("Invalid seek offset"), 0, None),
    ("seek-offset-empty-line", b"L0\n\n", inval("Invalid seek offset"), 0, None),
    ("seek-offset-range", b"L0\n18446744073709551616\n", inval("Seek offset out of range"), 0,
     None),
    ("seek-no-device", b"L0\n0\n", EBADF, 0, None),
    ("seek-eof-in-offset", b"L0\n", b"", 1, None),
    # tape operation and status
    ("tape-op-file", OPEN_F + b"I1\n1\n", ok(0) + ENOTTY + ok(0), 0, None),
    ("tape-op-no-device", b"I1\n1\n", EBADF, 0, None),
    ("tape-op-hex-count", b"I5\n0x1\n", inval("Invalid byte count"), 0, None),
    ("tape-op-bad-code", b"I5x\n1\n", inval("Invalid operation code"), 0, None),
    ("tape-op-code-range", OPEN_F + b"I65537\n1\n",
     ok(0) + inval("Operation code out of range") + ok(0), 0, None),
    ("tape-op-count-range", b"I1\n2147483648\n", inval("Byte count out of range"), 0, None),
    ("status-file", OPEN_F + b"S\n", ok(0) + ENOTTY + ok(0), 0, None),
    ("status-no-device", b"S\n", EBADF, 0, None),
    ("status-arguments", b"S1\n", inval("Unexpected arguments"), 0, None),
    # close and the end of the connection
    ("close", OPEN_F + b"Cwhatever\nR1\n", ok(0) + ok(0), 0, None),
    ("close-no-device", b"C\nS\n", EBADF, 0, None),
    ("empty-input", b"", b"", 0, None),
    ("garbage", b"X\nS\n", inval("Garbage command"), 1, None),
    ("garbage-empty-line", b"\n", inval("Garbage command"), 1, None),
    ("garbage-with-device", OPEN_F + b"X\nS\n", ok(0) + inval("Garbage command"), 1, None),
]


@pytest.mark.parametrize("stream,replies,status,files",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_requests(work, stream, replies, status, files):
    (work / "f").write_bytes(DATA)
    r = velin(input=stream, cwd=work)
    assert r.stdout == replies
    assert r.returncode == status
    assert r.stderr == b""
    left = {p.name: p.read_bytes() for p in work.iterdir()}
    assert left == (files if files is not None else {"f": DATA})


def test_lockstep_over_pipes(work):
    """Each reply arrives while the client still holds back its next request."""
    (work / "f").write_bytes(DATA)
    steps = [
        (b"Of\nO_RDWR\n", ok(0)),
        (b"R10\n", ok(10, DATA[:10])),
        (b"W4\nabcd", ok(4)),
        (b"LSEEK_SET\n10\n", ok(10)),
        (b"R4\n", ok(4, b"abcd")),
        (b"S\n", ENOTTY),
        (b"C\n", ok(0)),
    ]
    p = subprocess.Popen([VELIN], cwd=work, env=BASE_ENV, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for request, reply in steps:
            p.stdin.write(request)
            p.stdin.flush()
            got = b""
            while len(got) < len(reply):
                ready, _, _ = select.select([p.stdout], [], [], 10)
                assert ready, "no reply to %r after %r" % (request, got)
                chunk = os.read(p.stdout.fileno(), len(reply) - len(got))
                assert chunk, "server ended early"
                got += chunk
            assert got == reply
        assert p.wait(timeout=10) == 0
        assert p.stdout.read() == b""
    finally:
        p.kill()
        p.wait()
    assert (work / "f").read_bytes() == DATA[:10] + b"abcd" + DATA[14:]


def test_created_file_mode(work):
    r = velin(input=b"Onew\nO_WRONLY|O_CREAT|O_EXCL\nOnew\nO_WRONLY|O_CREAT|O_EXCL\n",
              cwd=work)
    assert r.stdout == ok(0) + err(errno.EEXIST)
    assert (work / "new").stat().st_mode & 0o777 == 0o666 & ~0o022


# ---- Bounded memory: the client's counts and lines never size an allocation.

def _sanitized():
    with open(VELIN, "rb") as f:
        return b"__asan_init" in f.read()


@pytest.mark.skipif(_sanitized(), reason="address limits break the sanitizer runtime")
# The streams are built when the case runs: held in the table, the large ones
# would sit in every test worker's memory from collection on.
@pytest.mark.parametrize("stream,replies", [
    (lambda: OPEN_F + b"R20000000000\n", ok(0) + ok(100, DATA) + ok(0)),
    (lambda: b"Onew\nO_WRONLY|O_CREAT\nW20000000000\n" + b"w" * (1 << 20),
     ok(0) + err(errno.EIO, "Premature eof") + ok(0)),
    (lambda: b"R" + b"0" * (256 << 20), inval("Invalid byte count")),
    (lambda: b"O" + b"n" * (256 << 20) + b"\nO_RDONLY\nS\n", err(errno.ENAMETOOLONG) + EBADF),
], ids=["read-20GB", "write-20GB", "line-256MiB", "name-256MiB"])
def test_memory_bounded(work, stream, replies):
    (work / "f").write_bytes(DATA)
    # 128 MiB of address space: far less than any of these requests asks for.
    r = run(["sh", "-c", 'ulimit -v 131072 && exec "$0"', VELIN], input=stream(), cwd=work,
            timeout=120)
    assert r.stdout == replies
    assert r.returncode == 0


@pytest.mark.skipif(shutil.which("valgrind") is None or _sanitized(),
                    reason="needs valgrind and a plain build")
@pytest.mark.parametrize("kind", ["read", "write"])
def test_streaming_allocates_once(work, kind):
    """The heap use of a session does not grow with its number of transfers."""
    def allocs(count):
        if kind == "read":
            stream = b"O/dev/zero\nO_RDONLY\n" + b"R10240\n" * count
        else:
            stream = b"O/dev/null\nO_WRONLY\n" + (b"W10240\n" + b"d" * 10240) * count
        r = run(["valgrind", "--error-exitcode=9", VELIN], input=stream, cwd=work,
                timeout=300)
        assert r.returncode == 0
        m = re.search(rb"total heap usage: ([\d,]+) allocs", r.stderr)
        return int(m.group(1).replace(b",", b""))
    assert allocs(2) == allocs(2000)


# ---- Trace and command line.

SESSION = OPEN_F + b"R5\nS1\nC\n"
TRACE_10 = (b"C: Of\nC: O_RDONLY\nS: A0\nC: R5\nS: A5\n"
            b"C: S1\nerror: Unexpected arguments\nS: E22\nS: Unexpected arguments\n"
            b"C: C\nS: A0\n")


@pytest.mark.parametrize("args,trace", [
    (["-d", "10", "--debug-file", "t"], TRACE_10),
    (["--debug=0xa", "--debug-file=t"], TRACE_10),
    (["-d", "012", "t"], TRACE_10),
    (["--debug-file", "t"], b"error: Unexpected arguments\n"),
    (["t"], b"error: Unexpected arguments\n"),
    (["-d", "0", "--debug-file", "t"], b""),
])
def test_trace_file(work, args, trace):
    (work / "f").write_bytes(DATA)
    r = velin(*args, input=SESSION, cwd=work)
    assert r.returncode == 0
    assert r.stdout == ok(0) + ok(5, DATA[:5]) + inval("Unexpected arguments") + ok(0)
    assert (work / "t").read_bytes() == trace
    assert r.stderr == b""


def test_trace_end_of_input_and_garbage(work):
    r = velin("-d", "10", "--debug-file", "t", input=b"S\n", cwd=work)
    assert (work / "t").read_bytes() == (
        b"C: S\nerror: Bad file descriptor\nS: E9\nS: Bad file descriptor\nreached EOF")
    velin("-d", "1", "--debug-file", "t", input=b"Of\n", cwd=work)
    assert (work / "t").read_bytes() == b"unexpected EOF"
    r = velin("--debug-file", "t", input=b"Zap\n", cwd=work)
    assert r.returncode == 1
    assert (work / "t").read_bytes() == b"garbage input Zap\nerror: Garbage command\n"


def test_trace_to_stderr(work):
    r = velin("-d", "1", input=b"S1\n", cwd=work)
    assert r.stdout == inval("Unexpected arguments")
    assert r.stderr == b"error: Unexpected arguments\n"


@pytest.mark.parametrize("args,message", [
    (["--debug-file", "nodir/t"], "cannot open nodir/t: " + os.strerror(errno.ENOENT)),
    (["a", "b"], "too many arguments"),
    (["--bogus"], "unrecognized option"),
    (["-d", "ten"], "invalid debug level"),
])
def test_command_line_errors(work, args, message):
    r = velin(*args, input=b"", cwd=work)
    assert r.returncode == 1
    assert r.stdout == b""
    assert message.encode() in r.stderr


def test_help_usage_version():
    r = velin("--help")
    assert r.returncode == 0
    assert r.stdout.startswith(b"Usage: velin [OPTION...]")
    assert b"Manipulate a tape drive, accepting commands from a remote process" in r.stdout
    assert b"--debug-file=FILE" in r.stdout and b"--debug=NUMBER" in r.stdout
    r = velin("--usage")
    assert r.returncode == 0 and r.stdout.startswith(b"Usage: velin ")
    r = velin("--version")
    assert r.returncode == 0
    assert re.fullmatch(rb"velin \d+(\.\d+)*\n", r.stdout)


def test_own_reply_file_is_not_truncated(work):
    # Replies go to a regular file: opening it with O_TRUNC must not empty
    # what has been answered so far.
    replies = work / "replies"
    with open(replies, "wb") as out:
        subprocess.run([VELIN], input=b"S\nO/dev/stdout\nO_WRONLY|O_TRUNC\n", stdout=out,
                       env=BASE_ENV, cwd=work, timeout=20, check=True)
    assert replies.read_bytes() == EBADF + OWN_STREAM
