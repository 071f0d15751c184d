"""Archives named [user@]host:file, reached through a remote shell.

There is no network here: the remote shell is a small script written by each
test, which records its arguments, ignores the host and "-l user", and runs
the server command (the built velin) on this machine.  The remote file is
therefore a file of the test directory, named by its absolute path.
"""
import errno
import gzip
import io
import os
import shutil
import subprocess
import tarfile
import zlib

import pytest

from conftest import TAR, VELIN, peer_bytes, tar

PROG = TAR  # diagnostics name the program as invoked

# Stands in for a remote shell: one line per argument, then "--".
FAKE_SHELL = """#!/bin/sh
printf '%s\\n' "$@" -- >> '{log}'
for last; do :; done
exec sh -c "$last"
"""

MEMBERS = {
    "small": b"hello\n",
    # Several records, so that the data crosses many read requests.
    "dir/big": bytes(range(256)) * 120,
}


class Remote:
    """The fake remote shell of one test and the log of its starts."""

    def __init__(self, root, body=None):
        self.log = root / "rsh.log"
        self.shell = root / "fake-rsh"
        self.shell.write_text(body if body is not None else FAKE_SHELL.format(log=self.log))
        self.shell.chmod(0o755)
        self.args = [f"--rsh-command={self.shell}", f"--velin-command={VELIN}"]

    def launches(self):
        """The argument lists of every start, host first."""
        if not self.log.exists():
            return []
        lines = self.log.read_text().split("\n")
        out, current = [], []
        for line in lines[:-1]:
            if line == "--":
                out.append(current)
                current = []
            else:
                current.append(line)
        return out


@pytest.fixture
def remote(work):
    return Remote(work)


def name_of(path, host="localhost"):
    return f"{host}:{path}"


def test_list_and_extract_remote_archive(work, remote):
    (work / "a.tar").write_bytes(peer_bytes(MEMBERS.items()))
    local = tar("-tvf", "a.tar")
    assert local.returncode == 0, local.stderr

    listed = tar(*remote.args, "-tvf", name_of(work / "a.tar"))
    assert (listed.returncode, listed.stderr) == (0, b"")
    assert listed.stdout == local.stdout
    assert remote.launches() == [["localhost", VELIN]]

    out = work / "out"
    out.mkdir()
    got = tar(*remote.args, "-xf", name_of(work / "a.tar"), cwd=out)
    assert (got.returncode, got.stderr) == (0, b"")
    for name, data in MEMBERS.items():
        assert (out / name).read_bytes() == data


@pytest.mark.parametrize("host, want", [
    ("operator@localhost", ["localhost", "-l", "operator", VELIN]),
    # An empty user part is no user.
    ("@localhost", ["localhost", VELIN]),
])
def test_remote_shell_arguments(work, remote, host, want):
    (work / "a.tar").write_bytes(peer_bytes(MEMBERS.items()))
    got = tar(*remote.args, "-tf", name_of(work / "a.tar", host))
    assert (got.returncode, got.stdout, got.stderr) == (0, b"small\ndir/big\n", b"")
    assert remote.launches() == [want]


def check_creation_works(work):
    (work / "probe").write_bytes(b"x")
    got = tar("-cf", work / "probe.tar", "probe", cwd=work)
    assert got.returncode == 0, got.stderr


def test_create_remote_archive(work, remote):
    check_creation_works(work)
    src = work / "src"
    (src / "dir").mkdir(parents=True)
    for name, data in MEMBERS.items():
        (src / name).write_bytes(data)
    got = tar(*remote.args, "-cf", name_of(work / "out.tar"), "small", "dir", cwd=src)
    assert (got.returncode, got.stderr) == (0, b"")
    with tarfile.open(work / "out.tar") as t:
        assert t.getnames() == ["small", "dir", "dir/big"]
        assert t.extractfile("dir/big").read() == MEMBERS["dir/big"]
    # A whole number of records reached the server.
    assert (work / "out.tar").stat().st_size % 10240 == 0


@pytest.mark.parametrize("where", ["local", "remote"])
def test_append_after_a_short_last_record(work, remote, where):
    # Written with 30 blocks a record, read with 20: the end marker lies in
    # the last record, which comes back with 10 blocks and is rewritten whole.
    (work / "a").write_bytes(bytes(range(256)) * 158)      # 79 blocks of data
    (work / "b").write_bytes(b"bee\n")
    assert tar("-b", "30", "-cf", "x.tar", "a", cwd=work).returncode == 0
    assert (work / "x.tar").stat().st_size == 90 * 512
    name = name_of(work / "x.tar") if where == "remote" else "x.tar"
    got = tar(*remote.args, "-rf", name, "b", cwd=work)
    assert (got.returncode, got.stderr) == (0, b"")
    assert (work / "x.tar").stat().st_size == 5 * 10240
    with tarfile.open(work / "x.tar") as t:
        assert t.getnames() == ["a", "b"]
        assert t.extractfile("b").read() == b"bee\n"


def old_long_file(work):
    """x.tar holds an archive of 300,000 bytes of data; the tests write over it."""
    (work / "old").write_bytes(bytes(range(256)) * 1172)
    (work / "b").write_bytes(b"bee\n")
    assert tar("-cf", "x.tar", "old", cwd=work).returncode == 0
    return (work / "x.tar").stat().st_size


@pytest.mark.parametrize("where", ["local", "remote"])
@pytest.mark.parametrize("args", [
    pytest.param(["-c"], id="create"),
    pytest.param(["-c", "--verify"], id="verify"),
    pytest.param(["-c", "-z"], id="compressed", marks=pytest.mark.skipif(
        not shutil.which("gzip"), reason="needs gzip")),
])
def test_creation_leaves_nothing_of_a_longer_file(work, remote, where, args):
    old_long_file(work)
    def name(file):
        return name_of(work / file) if where == "remote" else file
    fresh = tar(*remote.args, *args, "-f", name("fresh.tar"), "b", cwd=work)
    got = tar(*remote.args, *args, "-f", name("x.tar"), "b", cwd=work)
    assert (fresh.returncode, got.returncode, got.stderr) == (0, 0, b"")
    assert (work / "x.tar").read_bytes() == (work / "fresh.tar").read_bytes()


@pytest.mark.parametrize("where", ["local", "remote"])
@pytest.mark.parametrize("args,names", [
    (["-r", "--verify"], ["old", "b"]),
    (["-u"], ["old", "b"]),
    (["--delete"], []),
])
def test_update_keeps_the_archive(work, remote, where, args, names):
    size = old_long_file(work)
    name = name_of(work / "x.tar") if where == "remote" else "x.tar"
    got = tar(*remote.args, *args, "-f", name, "old" if "--delete" in args else "b", cwd=work)
    assert (got.returncode, got.stderr) == (0, b"")
    with tarfile.open(work / "x.tar") as t:
        assert t.getnames() == names
    if names:
        assert (work / "x.tar").stat().st_size == size


@pytest.mark.skipif(not shutil.which("gzip"), reason="needs gzip")
@pytest.mark.parametrize("option", ["-z", None], ids=["z", "detected"])
def test_list_compressed_remote_archive(work, remote, option):
    (work / "a.tar.gz").write_bytes(gzip.compress(peer_bytes(MEMBERS.items())))
    args = [option] if option else []
    got = tar(*remote.args, *args, "-tf", name_of(work / "a.tar.gz"))
    assert (got.returncode, got.stdout, got.stderr) == (0, b"small\ndir/big\n", b"")


def compressed_members(work):
    check_creation_works(work)
    src = work / "src"
    (src / "dir").mkdir(parents=True)
    for name, data in MEMBERS.items():
        (src / name).write_bytes(data)
    return src


# The filters, by the option that asks for each and its program. The
# signature probe knows all of them but the last. lzop stamps its header
# with the time of its input: there only the lengths can agree.
FILTERS = [("-z", "gzip"), ("-j", "bzip2"), ("-J", "xz"), ("--zstd", "zstd"),
           ("--lzip", "lzip"), ("--lzop", "lzop"), ("-Z", "compress"), ("-Ilz4", "lz4")]
STAMPED = {"lzop"}


@pytest.mark.parametrize("blocking", ["20", "3"])
@pytest.mark.parametrize("option, program", FILTERS, ids=[f[1] for f in FILTERS])
def test_compressed_remote_file_is_the_local_one(work, remote, option, program, blocking):
    if not shutil.which(program):
        pytest.skip(f"needs {program}")
    src = compressed_members(work)
    args = ["-b", blocking, "-c", option, "-f"]
    local = tar(*args, work / "local.tar.x", "small", "dir", cwd=src)
    far = tar(*remote.args, *args, name_of(work / "remote.tar.x"), "small", "dir", cwd=src)
    assert (local.returncode, far.returncode, far.stderr) == (0, 0, b"")
    far_bytes, local_bytes = (work / "remote.tar.x").read_bytes(), (work / "local.tar.x").read_bytes()
    if program in STAMPED:
        assert len(far_bytes) == len(local_bytes)
    else:
        assert far_bytes == local_bytes
    detected = [] if program == "lz4" else [[]]
    for read_args in [[option], *detected]:
        got = tar(*remote.args, "-b", blocking, *read_args, "-tf", name_of(work / "remote.tar.x"))
        assert (got.returncode, got.stdout, got.stderr) == (0, b"small\ndir/\ndir/big\n", b"")


@pytest.mark.skipif(not shutil.which("gzip"), reason="needs gzip")
@pytest.mark.parametrize("blocking", [20, 4])
def test_compressed_remote_tape_gets_whole_records(work, faulty_server, blocking):
    src = compressed_members(work)
    got = tar(*faulty_server("tape", 0), "-czf", name_of(work / "out.tar.gz"), "-b", blocking,
              "small", "dir", cwd=src, timeout=30)
    assert (got.returncode, got.stderr) == (0, b"")
    # A tape takes whole records: the stream is padded with zeros.
    data = (work / "out.tar.gz").read_bytes()
    assert len(data) % (blocking * 512) == 0
    inflate = zlib.decompressobj(wbits=31)
    unpacked = inflate.decompress(data)
    assert inflate.eof and inflate.unused_data.strip(b"\0") == b""
    assert inflate.unused_data != b""
    with tarfile.open(fileobj=io.BytesIO(unpacked)) as t:
        assert t.getnames() == ["small", "dir", "dir/big"]


@pytest.mark.parametrize("args, name", [
    (["--force-local"], "host:a.tar"),
    ([], "./host:a.tar"),
    ([], "sub/../host:a.tar"),
])
def test_local_names_with_colon(work, remote, args, name):
    (work / "sub").mkdir()
    (work / "host:a.tar").write_bytes(peer_bytes(MEMBERS.items()))
    got = tar(*remote.args, *args, "-tf", name)
    assert (got.returncode, got.stdout, got.stderr) == (0, b"small\ndir/big\n", b"")
    assert remote.launches() == []


def cannot_open(quoted, code):
    return f"{PROG}: {quoted}: Cannot open: {os.strerror(code)}\n"


# id, archive name (WORK stands for the test directory), exit status,
# standard error lines that must be there, starts of the remote shell
OPEN_FAILURES = [
    ("newline-in-name", "localhost:WORK/a\nb.tar", 2,
     [cannot_open("localhost\\:WORK/a\\nb.tar", errno.ENOENT)], 0),
    # The server's error number comes back as the reason.
    ("missing-remote-file", "localhost:WORK/missing.tar", 2,
     [cannot_open("localhost\\:WORK/missing.tar", errno.ENOENT)], 1),
    ("dash-user", "-oProxyCommand=x@localhost:WORK/a.tar", 2,
     [f"{PROG}: -oProxyCommand=x@localhost\\:WORK/a.tar: "
      "A remote host or user name may not begin with '-'\n",
      cannot_open("-oProxyCommand=x@localhost\\:WORK/a.tar", errno.EINVAL)], 0),
    ("dash-host", "-lroot:WORK/a.tar", 2,
     [f"{PROG}: -lroot\\:WORK/a.tar: A remote host or user name may not begin with '-'\n",
      cannot_open("-lroot\\:WORK/a.tar", errno.EINVAL)], 0),
    # The server refuses its own request and reply streams: reading
    # either would have it wait for itself.
    ("server-own-requests", "localhost:/dev/stdin", 2,
     [cannot_open("localhost\\:/dev/stdin", errno.EBUSY)], 1),
    ("server-own-replies", "localhost:/dev/stdout", 2,
     [cannot_open("localhost\\:/dev/stdout", errno.EBUSY)], 1),
    ("unknown-host", "no-such-host.invalid:WORK/a.tar", 128,
     [f"{PROG}: Cannot connect to no-such-host.invalid: resolve failed\n"], 0),
]


@pytest.mark.parametrize("name, status, lines, starts",
                         [row[1:] for row in OPEN_FAILURES], ids=[row[0] for row in OPEN_FAILURES])
def test_open_failures(work, remote, name, status, lines, starts):
    (work / "a.tar").write_bytes(peer_bytes(MEMBERS.items()))
    name = name.replace("WORK", str(work))
    got = tar(*remote.args, "-t", "-f", name, timeout=20)
    stderr = got.stderr.decode()
    assert got.returncode == status, stderr
    for line in lines:
        assert line.replace("WORK", str(work)) in stderr
    assert got.stdout == b""
    assert len(remote.launches()) == starts


def test_server_error_while_reading(work, remote):
    # A directory opens, but reading it fails on the server.
    got = tar(*remote.args, "-tf", name_of(work))
    assert got.returncode == 2
    assert os.strerror(errno.EISDIR) in got.stderr.decode()


@pytest.mark.parametrize("body, mode, lines", [
    (None, 0o755, ["Cannot execute remote shell: " + os.strerror(errno.ENOENT)]),
    ("#!/bin/sh\nexit 0\n", 0o644,
     ["Cannot execute remote shell: " + os.strerror(errno.EACCES)]),
    # A shell that ends at once, or that answers with garbage, gives no reply.
    ("#!/bin/sh\nexit 0\n", 0o755, []),
    ("#!/bin/sh\nprintf 'hello there\\n'\ncat >/dev/null\n", 0o755, []),
    ("#!/bin/sh\nprintf 'A%070d\\n' 0\ncat >/dev/null\n", 0o755, []),
], ids=["missing", "not-executable", "exits", "garbage", "overlong-reply"])
def test_remote_shell_failures(work, body, mode, lines):
    (work / "a.tar").write_bytes(peer_bytes(MEMBERS.items()))
    shell = work / "rsh"
    if body is not None:
        shell.write_text(body)
        shell.chmod(mode)
    got = tar(f"--rsh-command={shell}", f"--velin-command={VELIN}", "-tf",
              name_of(work / "a.tar"))
    stderr = got.stderr.decode()
    assert got.returncode == 2, stderr
    for line in lines:
        assert f"{PROG}: {line}\n" in stderr
    assert cannot_open(f"localhost\\:{work}/a.tar", errno.EIO) in stderr


# Answers every request with success, and every write with 5 bytes taken.
SHORT_WRITER = """import sys
requests, replies = sys.stdin.buffer, sys.stdout.buffer
for line in requests:
    if line[:1] == b"O":
        requests.readline()
    if line[:1] == b"W":
        requests.read(int(line[1:]))
    replies.write(b"A5\\n" if line[:1] == b"W" else b"A0\\n")
    replies.flush()
"""


def test_short_remote_write_quotes_the_name(work):
    (work / "server.py").write_text(SHORT_WRITER)
    shell = work / "rsh"
    shell.write_text(f"#!/bin/sh\nexec python3 {work}/server.py\n")
    shell.chmod(0o755)
    (work / "small").write_bytes(b"hello\n")
    got = tar(f"--rsh-command={shell}", "-cf", name_of(work / "a.tar"), "small")
    assert got.returncode == 2
    assert got.stderr.decode() == (
        f"{PROG}: localhost\\:{work}/a.tar: Wrote only 5 of 10240 bytes\n"
        f"{PROG}: Error is not recoverable: exiting now\n")


def test_server_command_with_arguments(work, remote):
    # The remote side runs the server command as a command line.
    (work / "a.tar").write_bytes(peer_bytes(MEMBERS.items()))
    trace = work / "trace"
    command = f"{VELIN} -d 10 --debug-file={trace}"
    got = tar(f"--rsh-command={remote.shell}", f"--velin-command={command}",
              "-tf", name_of(work / "a.tar"))
    assert (got.returncode, got.stdout, got.stderr) == (0, b"small\ndir/big\n", b"")
    assert remote.launches() == [["localhost", command]]
    # The server took both options: it traced the requests into the file.
    text = trace.read_text()
    assert text.startswith(f"C: O{work}/a.tar\nC: O_RDONLY\nS: A0\n"), text
    assert "C: R10240\nS: A10240\n" in text and text.endswith("C: C\nS: A0\n"), text


# A server over a plain file that fails at one request, as a disk or a
# connection would: the archiver keeps several requests in flight there, so
# the failure lands in the middle of a window. Arguments: the fault and the
# number (from 1) of the read or write request it hits.
#   write-error: that write and every later one fail with ENOSPC (the disk is full)
#   short-write: that write takes 5000 bytes, every later one fails
#   read-error:  that read fails with EIO once; reading goes on
#   oversize:    that read is answered with more bytes than asked
#   die:         the server ends on reading that request, answering nothing
#   tape:        no fault, but the status request is answered as by a tape
FAULTY_SERVER = r"""import os, sys
fault, at = sys.argv[1], int(sys.argv[2])
requests, replies = sys.stdin.buffer, sys.stdout.buffer
fd, reads, writes, full = -1, 0, 0, False
def reply(text, data=b""):
    try:
        replies.write(text.encode() + data)
        replies.flush()
    except BrokenPipeError:  # the client has given up the connection
        os._exit(0)
def error(number):
    reply("E%d\n%s\n" % (number, os.strerror(number)))
for line in requests:
    kind = line[:1]
    if kind == b"O":
        mode = requests.readline().decode()
        flags = os.O_RDWR if "RDWR" in mode else os.O_WRONLY if "WRONLY" in mode else os.O_RDONLY
        flags |= (os.O_CREAT if "CREAT" in mode else 0) | (os.O_TRUNC if "TRUNC" in mode else 0)
        fd = os.open(line[1:-1], flags, 0o666)
        reply("A0\n")
    elif kind == b"S":
        if fault == "tape":
            reply("A8\n", bytes(8))
        else:
            error(25)
    elif kind == b"L":
        whence = int(line[1:])
        reply("A%d\n" % os.lseek(fd, int(requests.readline()), whence))
    elif kind == b"R":
        reads += 1
        size = int(line[1:])
        if fault == "die" and reads == at:
            sys.exit(0)
        if fault == "read-error" and reads == at:
            error(5)
            continue
        data = os.read(fd, size)
        if fault == "oversize" and reads == at:
            data += b"x" * 512
        reply("A%d\n" % len(data), data)
    elif kind == b"W":
        writes += 1
        size = int(line[1:])
        if fault == "die" and writes == at:
            sys.exit(0)
        data = requests.read(size)
        if full:
            error(28)
        elif fault == "write-error" and writes == at:
            full = True
            error(28)
        elif fault == "short-write" and writes == at:
            full = True
            reply("A%d\n" % os.write(fd, data[:5000]))
        else:
            reply("A%d\n" % os.write(fd, data))
    elif kind == b"C":
        os.close(fd)
        reply("A0\n")
        break
"""


@pytest.fixture
def faulty_server(work):
    """The remote shell options that reach FAULTY_SERVER with a fault."""
    (work / "server.py").write_text(FAULTY_SERVER)
    def start(fault, at):
        shell = work / f"rsh-{fault}"
        shell.write_text(f"#!/bin/sh\nexec python3 {work}/server.py {fault} {at}\n")
        shell.chmod(0o755)
        return [f"--rsh-command={shell}"]
    return start


def many_records(work):
    """A tree whose archive spans 61 records, far more than a window."""
    src = work / "src"
    src.mkdir()
    (src / "big").write_bytes(bytes(range(256)) * 2400)    # 60 records of data
    (src / "tail").write_bytes(b"tail\n")
    return src


def archive_name(work, file):
    return f"localhost\\:{work}/{file}"


@pytest.mark.parametrize("fault, at, status, lines, records, blocking", [
    # The first failure is reported; what was in flight behind it is not lost
    # silently: the archive ends where it failed.
    ("write-error", 5, 2, ["Cannot write: " + os.strerror(errno.ENOSPC)], 4, 20),
    ("write-error", 40, 2, ["Cannot write: " + os.strerror(errno.ENOSPC)], 39, 20),
    ("short-write", 7, 2, ["Wrote only 5000 of 10240 bytes"], 6, 20),
    ("die", 9, 2, ["Cannot write: " + os.strerror(errno.EIO)], 8, 20),
    # Records of one block go out many in one write.
    ("write-error", 5, 2, ["Cannot write: " + os.strerror(errno.ENOSPC)], 4, 1),
    ("write-error", 700, 2, ["Cannot write: " + os.strerror(errno.ENOSPC)], 699, 1),
    ("die", 900, 2, ["Cannot write: " + os.strerror(errno.EIO)], 899, 1),
])
def test_remote_write_failure_in_a_window(work, faulty_server, fault, at, status, lines, records,
                                          blocking):
    src = many_records(work)
    record = blocking * 512
    got = tar(*faulty_server(fault, at), "--totals", "-b", blocking, "-cf",
              name_of(work / "out.tar"), "big", "tail", cwd=src, timeout=30)
    name = archive_name(work, "out.tar")
    assert got.returncode == status
    # The totals count the records written before the failure, none behind it.
    totals, rest = got.stderr.decode().split("\n", 1)
    assert totals.startswith(f"Total bytes written: {records * record} (")
    assert rest == "".join(f"{PROG}: {name}: {line.replace('10240', str(record))}\n"
                           for line in lines) + f"{PROG}: Error is not recoverable: exiting now\n"
    whole = tar("-b", blocking, "-cf", work / "local.tar", "big", "tail", cwd=src)
    assert whole.returncode == 0
    want = (work / "local.tar").read_bytes()[:records * record + (5000 if fault == "short-write" else 0)]
    assert (work / "out.tar").read_bytes() == want


@pytest.mark.parametrize("fault, at, status, tail", [
    # One failed read is reported and reading goes on where it stood: every
    # member is still listed.
    ("read-error", 6, 2, "big\ntail\n"),
    ("read-error", 2, 2, "big\ntail\n"),
    # A lost stream cannot be read on: the retries fail until the limit.
    ("oversize", 6, 2, None),
    ("die", 6, 2, None),
])
def test_remote_read_failure_in_a_window(work, faulty_server, fault, at, status, tail):
    src = many_records(work)
    assert tar("-cf", work / "a.tar", "big", "tail", cwd=src).returncode == 0
    got = tar(*faulty_server(fault, at), "-tf", name_of(work / "a.tar"), timeout=30)
    name = archive_name(work, "a.tar")
    stderr = got.stderr.decode()
    assert got.returncode == status
    cannot_read = f"{PROG}: {name}: Cannot read: {os.strerror(errno.EIO)}\n"
    if tail:
        assert (got.stdout, stderr) == (tail.encode(), cannot_read + f"{PROG}: Exiting with failure status due to previous errors\n")
    else:
        assert got.stdout == b"big\n"
        assert stderr == cannot_read * 12 + f"{PROG}: Too many errors, quitting\n" \
            f"{PROG}: Error is not recoverable: exiting now\n"


def test_remote_read_failure_then_extract_is_whole(work, faulty_server):
    # The record after the failed read is the one handed out next, not one
    # of the read-ahead: the extracted data is the archived data.
    src = many_records(work)
    assert tar("-cf", work / "a.tar", "big", "tail", cwd=src).returncode == 0
    out = work / "out"
    out.mkdir()
    got = tar(*faulty_server("read-error", 10), "-xf", name_of(work / "a.tar"), cwd=out,
              timeout=30)
    assert got.returncode == 2
    assert (out / "big").read_bytes() == (src / "big").read_bytes()
    assert (out / "tail").read_bytes() == b"tail\n"


# Members spanning several records at every blocking factor below.
DELETE_MEMBERS = {"a": b"a" * 5000, "b": bytes(range(256)) * 40, "c": b"c" * 21000, "d": b"d\n"}


def shaped_archive(work, shape):
    """An archive of DELETE_MEMBERS whose length is no multiple of the
    record size: written with a small blocking factor, or cut short."""
    src = work / "src"
    src.mkdir(exist_ok=True)
    for name, data in DELETE_MEMBERS.items():
        (src / name).write_bytes(data)
    blocking = {"b1": "1", "b3": "3"}.get(shape, "20")
    assert tar("-b", blocking, "-cf", work / "orig.tar", *DELETE_MEMBERS, cwd=src).returncode == 0
    data = (work / "orig.tar").read_bytes()
    # Headers and data of a, b, c, d in blocks: 1+10, 1+20, 1+42, 1+1.
    end_of_d = 77 * 512
    cut = {"cut-after-last": end_of_d, "cut-in-data": 60 * 512, "cut-in-block": 60 * 512 + 100}
    return data[:cut[shape]] if shape in cut else data


# Starts the server the first time only, as a host that takes one
# connection: the delete then reads and writes through that one.
ONE_CONNECTION_SHELL = """#!/bin/sh
[ -e '{root}/started' ] && exit 0
: > '{root}/started'
for last; do :; done
exec sh -c "$last"
"""


@pytest.mark.parametrize("shape", ["b1", "b3", "cut-after-last", "cut-in-data", "cut-in-block"])
@pytest.mark.parametrize("blocking", ["20", "2", "1"])
@pytest.mark.parametrize("gone", ["a", "b"])
@pytest.mark.parametrize("connections", ["two", "one"])
def test_remote_delete_leaves_what_a_local_one_leaves(work, shape, blocking, gone, connections):
    remote = Remote(work, ONE_CONNECTION_SHELL.format(root=work) if connections == "one" else None)
    orig = shaped_archive(work, shape)
    (work / "local.tar").write_bytes(orig)
    (work / "remote.tar").write_bytes(orig)
    local = tar("-b", blocking, "--delete", "-f", "local.tar", gone)
    far = tar(*remote.args, "-b", blocking, "--delete", "-f", name_of(work / "remote.tar"), gone)
    assert (far.returncode, far.stdout, far.stderr) == (local.returncode, local.stdout, local.stderr)
    want = (work / "local.tar").read_bytes()
    # The protocol cannot cut a file: the old bytes past the new end stay.
    assert (work / "remote.tar").read_bytes() == want + orig[len(want):]


@pytest.fixture
def small_file_system(work):
    """A tmpfs of 64 KiB, mounted for the test where that is allowed."""
    mounted = work / "small"
    mounted.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mounted)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs (needs root)")
    try:
        yield mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=True)


@pytest.mark.parametrize("blocking", ["20", "3"])
def test_remote_volume_full_inside_a_record(work, remote, small_file_system, blocking):
    # The first volume fills within a record (a tmpfs takes whole pages):
    # the bytes it took are counted and the rest goes on the next volume.
    src = work / "src"
    src.mkdir()
    (src / "big").write_bytes(bytes(range(251)) * 700)
    (src / "small").write_bytes(b"small\n")
    first = name_of(small_file_system / "v1.tar")
    second = name_of(work / "v2.tar")
    got = tar(*remote.args, "-b", blocking, "-cMf", first, "-f", second, "big", "small", cwd=src)
    assert (got.returncode, got.stderr) == (0, b"")
    assert (small_file_system / "v1.tar").stat().st_size % 10240 != 0
    out = work / "out"
    out.mkdir()
    got = tar(*remote.args, "-b", blocking, "-xMf", first, "-f", second, cwd=out)
    assert (got.returncode, got.stderr) == (0, b"")
    for name in ("big", "small"):
        assert (out / name).read_bytes() == (src / name).read_bytes()


@pytest.mark.parametrize("args, at", [
    # Appending writes in flight, and so does the writer of a delete: a
    # failure among them is still the run's end.
    (["-rf", "ARCHIVE", "big"], 5),
    (["--delete", "-f", "ARCHIVE", "first"], 5),
    # The last record, whose reply only the close waits for.
    (["--delete", "-f", "ARCHIVE", "first"], 61),
])
def test_remote_update_write_failure_in_a_window(work, faulty_server, args, at):
    src = many_records(work)
    (src / "first").write_bytes(b"first\n")
    members = ["tail"] if "-rf" in args else ["first", "big", "tail"]
    assert tar("-cf", work / "a.tar", *members, cwd=src).returncode == 0
    args = [name_of(work / "a.tar") if a == "ARCHIVE" else a for a in args]
    got = tar(*faulty_server("write-error", at), *args, cwd=src, timeout=30)
    assert (got.returncode, got.stderr.decode()) == (
        2, f"{PROG}: {archive_name(work, 'a.tar')}: Cannot write: {os.strerror(errno.ENOSPC)}\n"
           f"{PROG}: Error is not recoverable: exiting now\n")


@pytest.mark.parametrize("args, members", [
    (["--delete", "-f", "ARCHIVE", "old"], ["old", "b"]),
    (["-rf", "ARCHIVE", "b"], ["old"]),
    (["-c", "--verify", "-f", "ARCHIVE", "b"], []),
], ids=["delete", "append", "verify"])
def test_remote_file_gets_no_tape_requests(work, remote, args, members):
    # The status request at open said it is no tape: spacing and rewinding
    # requests would only fail, a round trip each.
    old_long_file(work)
    if members:
        assert tar("-cf", "x.tar", *members, cwd=work).returncode == 0
    traces = work / "traces"
    traces.mkdir()
    server = f"{VELIN} --debug=10 --debug-file=$(mktemp -p {traces})"
    args = [name_of(work / "x.tar") if a == "ARCHIVE" else a for a in args]
    got = tar(f"--rsh-command={remote.shell}", f"--velin-command={server}", *args, cwd=work)
    assert (got.returncode, got.stderr) == (0, b"")
    requests = [line for t in traces.iterdir() for line in t.read_text().splitlines()
                if line.startswith("C: ")]
    assert "C: S" in requests
    assert not [r for r in requests if r.startswith("C: I")]
