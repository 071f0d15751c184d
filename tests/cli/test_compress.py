"""Compressed archives: every filter in both directions and both process
arrangements, recognition by signature and by suffix, commands with
arguments, and how failing filters and their processes end."""
import ctypes
import errno
import io
import os
import subprocess
import tarfile
import threading
import time

import pytest

from conftest import TAR, VELIN, peer_bytes, tar
from tarcraft import archive, header

PROG = TAR  # diagnostics name the program as invoked
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
CHILD_FATAL = "tar (child): Error is not recoverable: exiting now\n"
GRANDCHILD_FATAL = "tar (grandchild): Error is not recoverable: exiting now\n"


def err(text):
    return f"{PROG}: {text}\n"


# program, option, suffix, the first bytes the program writes
FILTERS = [
    ("gzip", "-z", "gz", b"\x1f\x8b"),
    ("bzip2", "-j", "bz2", b"BZh"),
    ("xz", "-J", "xz", b"\xfd7zXZ\0"),
    ("lzip", "--lzip", "lz", b"LZIP"),
    ("lzma", "--lzma", "lzma", b"\x5d\0\0"),
    ("lzop", "--lzop", "lzo", b"\x89LZO"),
    ("compress", "-Z", "Z", b"\x1f\x9d"),
    ("zstd", "--zstd", "zst", b"\x28\xb5\x2f\xfd"),
]
FILTER_IDS = [f[0] for f in FILTERS]

MEMBERS = {"a": b"hello\n", "dir/b": bytes(range(256)) * 40}
LISTING = b"a\ndir/b\n"
# Data after the end-of-archive marker that no filter can shrink, so that
# the processes are still busy when tar stops reading.
NOISE = os.urandom(1 << 20)


def ustar(members=MEMBERS, tail=b""):
    """A ustar archive written by the peer, with TAIL after it."""
    return peer_bytes(members.items()) + tail


def squeeze(program, data, *args):
    if program == "compress" and not args:
        args = ("-f",)  # else it gives up on data that does not shrink
    return subprocess.run([program, *args], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def members_of(tar_bytes):
    """Names and contents of an uncompressed archive, as the peer reads it."""
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as t:
        return {m.name: t.extractfile(m).read() if m.isfile() else None for m in t}


TREE = {"d/f": b"file data\n" * 100, "d/g": bytes(range(256)) * 64,
        # More than a pipe holds, so that tar writes while the filter runs.
        "d/h": b"".join(b"line %d\n" % i for i in range(40000))}


TREE_LISTING = [b"d/", b"d/f", b"d/g", b"d/h"]


def make_tree(work):
    (work / "d").mkdir()
    for name, data in TREE.items():
        (work / name).write_bytes(data)


def create(*args, **kw):
    return tar(*args, **kw)


def script(work, name, body):
    """An executable shell script in WORK, by its absolute path."""
    path = work / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


class FifoReader:
    """Collects what is written into a FIFO, in a thread."""

    def __init__(self, path, limit=None):
        os.mkfifo(path)
        self.data = b""
        self.thread = threading.Thread(target=self._read, args=(path, limit), daemon=True)
        self.thread.start()

    def _read(self, path, limit):
        with open(path, "rb") as f:
            self.data = f.read(limit) if limit else f.read()

    def join(self):
        self.thread.join(30)
        return self.data


# Ways of reading: (id, how the archive reaches tar, whether to pass the
# option, whether much data follows the end-of-archive marker).
READS = [
    ("file with option", "file", True, False),
    ("file by signature", "file", False, False),
    ("stdin with option", "stdin", True, False),
    ("file, stops before the filter ends", "file", True, True),
    ("stdin, stops before the filter ends", "stdin", True, True),
]


@pytest.mark.parametrize("how,with_option,tail", [r[1:] for r in READS], ids=[r[0] for r in READS])
@pytest.mark.parametrize("program,option,suffix,magic", FILTERS, ids=FILTER_IDS)
def test_read_archive_made_by_the_program(work, program, option, suffix, magic, how,
                                          with_option, tail):
    data = squeeze(program, ustar(tail=NOISE if tail else b""))
    assert data.startswith(magic)
    (work / "arch").write_bytes(data)
    opts = [option] if with_option else []
    if how == "file":
        r = tar("-t", *opts, "-f", "arch")
    else:
        r = tar("-t", *opts, "-f", "-", input=data)
    assert (r.stdout, r.stderr.decode(), r.returncode) == (LISTING, "", 0)


REFUSED = [(p, squeeze(p, ustar()), o) for p, o, _, _ in FILTERS] + [
    ("lzma magic", b"\xffLZMA\0" + b"\1" * 600, "--lzma"),
    ("xz magic", b"\xfd7zXZ\0" + b"\1" * 600, "-J"),
]


@pytest.mark.parametrize("data,option", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_compressed_stdin_needs_the_option(work, data, option):
    r = tar("-tf", "-", input=data)
    assert r.stderr.decode() == err(f"Archive is compressed. Use {option} option") + FATAL
    assert (r.stdout, r.returncode) == (b"", 2)


def test_recognition_by_signature_and_suffix(work):
    plain = ustar()
    cases = [
        # name, contents, stdout, start of stderr, end of stderr, status
        ("plain.tar.gz", plain, LISTING, "", "", 0),           # a header beats the suffix
        ("bz.tar.gz", squeeze("bzip2", plain), LISTING, "", "", 0),  # the signature beats it
        ("xz.tgz", squeeze("xz", plain), LISTING, "", "", 0),
        ("empty.tar.gz", b"", b"", "", err("Child returned status 1") + FATAL, 2),
        ("junk.tar.gz", b"\1" * 100, b"", err("This does not look like a tar archive"),
         err("Child returned status 1") + FATAL, 2),
        ("junk.tar", b"\1" * 100, b"", err("This does not look like a tar archive"), "", 2),
    ]
    for name, data, out, head, tail, status in cases:
        (work / name).write_bytes(data)
        r = tar("-tf", name)
        text = r.stderr.decode()
        assert (name, r.stdout, r.returncode) == (name, out, status)
        assert text.startswith(head) and text.endswith(tail), (name, text)
        if not head:
            assert "does not look like" not in text, (name, text)


@pytest.mark.parametrize("program,option,suffix,magic", FILTERS, ids=FILTER_IDS)
def test_write_archive_the_program_reads(work, program, option, suffix, magic):
    make_tree(work)
    r = create("-c", option, "-f", "out", "d")
    assert (r.stderr, r.returncode) == (b"", 0)
    data = (work / "out").read_bytes()
    assert data.startswith(magic)
    got = members_of(squeeze(program, data, "-d"))
    assert got == {"d": None, **TREE}
    r = tar("-tf", "out")
    assert (sorted(r.stdout.split()), r.stderr, r.returncode) == (TREE_LISTING, b"", 0)


def test_write_arrangements_give_the_same_stream(work):
    # The filter writes a regular file or standard output itself; any other
    # archive gets the same bytes re-blocked into full records, the last
    # one filled with zeros.
    make_tree(work)
    r = create("-czf", "direct.tgz", "-b", "3", "d")
    assert r.returncode == 0, r.stderr
    direct = (work / "direct.tgz").read_bytes()
    assert len(direct) % 1536 != 0, "pick a tree whose stream is not a whole record"

    r = create("-czf", "-", "-b", "3", "d")
    assert (r.stdout, r.stderr, r.returncode) == (direct, b"", 0)

    reader = FifoReader(work / "fifo")
    r = create("-czf", "fifo", "-b", "3", "d")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert reader.join() == direct + b"\0" * (-len(direct) % 1536)


def test_remote_archive_goes_through_the_reblocking_child(work):
    # The remote shell is a script that runs the server here, in this
    # directory, so the "remote" file can be looked at.
    rsh = script(work, "rsh", 'shift; [ "$1" = -l ] && shift 2; exec "$@"')
    remote = ["--rsh-command", rsh, "--velin-command", VELIN]
    make_tree(work)
    r = create("-czf", "direct.tgz", "d")
    assert r.returncode == 0, r.stderr
    direct = (work / "direct.tgz").read_bytes()
    r = create("-czf", "localhost:remote.tgz", *remote, "d")
    assert (r.stderr, r.returncode) == (b"", 0)
    # A remote file gets the stream as the local one does, unpadded.
    assert (work / "remote.tgz").read_bytes() == direct
    for opts in (["-z"], []):  # with the option, and by the signature
        r = tar("-t", *opts, "-f", "localhost:remote.tgz", *remote)
        assert (opts, sorted(r.stdout.split()), r.stderr, r.returncode) == (
            opts, TREE_LISTING, b"", 0)


def test_command_with_arguments(work):
    # The words of -I reach the program, and "-d" is added when reading.
    make_tree(work)
    r = create("-c", "-I", "xz --format=lzma -1", "-f", "out", "d")
    assert (r.stderr, r.returncode) == (b"", 0)
    data = (work / "out").read_bytes()
    assert data.startswith(b"\x5d\0\0")
    assert set(members_of(squeeze("lzma", data, "-d"))) == {"d", *TREE}
    for how in ("file", "stdin"):
        if how == "file":
            r = tar("-t", "-I", "xz --format=lzma", "-f", "out")
        else:
            r = tar("-t", "-I", "xz --format=lzma", "-f", "-", input=data)
        assert (how, sorted(r.stdout.split()), r.stderr, r.returncode) == (
            how, TREE_LISTING, b"", 0)


AUTO = [
    # name, other options, first bytes of the archive
    ("x.tar.bz2", ["-z"], b"BZh"),          # the suffix replaces -z
    ("x.tar.xz", [], b"\xfd7zXZ\0"),
    ("x.tlz", [], b"\x5d\0\0"),
    ("x.tar.zst", [], b"\x28\xb5\x2f\xfd"),
    ("x.tzst", ["-z"], b"\x28\xb5\x2f\xfd"),
    ("x.tar", ["-z"], b"\x1f\x8b"),         # no suffix: -z stays
    ("x.tar", [], b"d/\0"),                 # nothing at all: a plain archive
]


@pytest.mark.parametrize("name,opts,magic", AUTO, ids=[f"{a[0]} {' '.join(a[1])}" for a in AUTO])
def test_auto_compress_by_suffix(work, name, opts, magic):
    make_tree(work)
    r = create("-c", "-a", *opts, "-f", name, "d")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / name).read_bytes().startswith(magic)


def enoent():
    return os.strerror(errno.ENOENT)


def run_arrangement(work, how, program, extra=()):
    """Runs tar with the filter PROGRAM in one arrangement; returns the result."""
    if how == "read file":
        (work / "arch").write_bytes(squeeze("gzip", ustar()))
        return tar("-t", "-I", program, *extra, "-f", "arch")
    if how == "read stdin":
        return tar("-t", "-I", program, *extra, "-f", "-", input=squeeze("gzip", ustar()))
    make_tree(work)
    if how == "write file":
        return create("-c", "-I", program, *extra, "-f", "out", "d")
    reader = FifoReader(work / "fifo")
    r = create("-c", "-I", program, *extra, "-f", "fifo", "d")
    reader.join()
    return r


ARRANGEMENTS = ["read file", "read stdin", "write file", "write fifo"]
# Which process runs the filter in each arrangement.
FILTER_PROCESS = {"read file": "tar (child)", "read stdin": "tar (grandchild)",
                  "write file": "tar (child)", "write fifo": "tar (grandchild)"}


@pytest.mark.parametrize("how", ARRANGEMENTS)
@pytest.mark.parametrize("kind", ["missing", "exit 3", "killed", "not its format"])
def test_failing_filter(work, kind, how):
    if kind == "missing":
        program = "no-such-filter"
        proc = FILTER_PROCESS[how]
        want = (f"{proc}: {program}: Cannot exec: {enoent()}\n"
                f"{proc}: Error is not recoverable: exiting now\n"
                + err("Child returned status 2") + FATAL)
    elif kind == "exit 3":
        program = script(work, "fail3", "cat > /dev/null; exit 3")
        want = err("Child returned status 3") + FATAL
    elif kind == "killed":
        program = script(work, "killed", "cat > /dev/null; kill -TERM $$")
        want = err("Child died with signal 15") + FATAL
    else:
        if how.startswith("write"):
            pytest.skip("any input is the compressor's format")
        program = "bzip2"  # fed a gzip stream: it says so and exits 2
        want = err("Child returned status 2") + FATAL
    r = run_arrangement(work, how, program)
    text = r.stderr.decode()
    if kind == "not its format":
        assert text.endswith(want), text
    else:
        assert text == want
    assert (r.stdout, r.returncode) == (b"", 2)


def test_open_failure_in_the_child(work):
    r = tar("-tzf", "missing.tgz")
    assert r.stderr.decode() == (f"tar (child): missing.tgz: Cannot open: {enoent()}\n"
                                 + CHILD_FATAL + err("Child returned status 2") + FATAL)
    assert r.returncode == 2
    make_tree(work)
    r = create("-czf", "no/such/dir/x", "d")
    assert r.stderr.decode() == (f"tar (child): no/such/dir/x: Cannot open: {enoent()}\n"
                                 + CHILD_FATAL + err("Child returned status 2") + FATAL)
    assert r.returncode == 2


@pytest.fixture
def subreaper():
    """Makes this process the reaper of orphans, so that a process that tar
    leaves behind shows up as our child; yields a function listing them."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.skip("cannot become a child subreaper")
    me = os.getpid()

    def orphans():
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == me:
                found.append(int(entry))
        return found

    yield orphans
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    for pid in orphans():
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except OSError:
            pass


LEFT_BEHIND = [
    # id, arrangement, filter (None: gzip), expected status
    ("listing stops early, file", "read file", None, 0),
    ("listing stops early, stdin", "read stdin", None, 0),
    ("filter exits 3, stdin", "read stdin", "fail", 2),
    ("filter killed, stdin", "read stdin", "kill", 2),
    ("filter exits 3, fifo", "write fifo", "fail", 2),
    ("filter missing, fifo", "write fifo", "no-such-filter", 2),
    ("truncated member, file", "truncated file", None, 2),
    ("truncated member, stdin", "truncated stdin", None, 2),
    ("device full", "device full", None, 2),
]


@pytest.mark.parametrize("how,program,status", [c[1:] for c in LEFT_BEHIND],
                         ids=[c[0] for c in LEFT_BEHIND])
def test_no_process_left_behind(work, subreaper, how, program, status):
    scripts = {"fail": "cat > /dev/null; exit 3", "kill": "cat > /dev/null; kill -TERM $$"}
    if program in scripts:
        program = script(work, program, scripts[program])
    program = program or "gzip"
    if how.startswith("truncated"):
        # A member that claims more data than the stream holds: the parent
        # stops with a fatal error after the filter is done.
        data = squeeze("gzip", header("big", size=1 << 20) + b"x" * 4096)
        if how == "truncated file":
            (work / "arch").write_bytes(data)
            r = tar("-tzf", "arch")
        else:
            r = tar("-tzf", "-", input=data)
    elif how == "device full":
        make_tree(work)
        r = create("-czf", "/dev/full", "d")
    elif how.startswith("read"):
        data = squeeze("gzip", ustar(tail=NOISE))
        if how == "read file":
            (work / "arch").write_bytes(data)
            r = tar("-t", "-I", program, "-f", "arch")
        else:
            r = tar("-t", "-I", program, "-f", "-", input=data)
    else:
        r = run_arrangement(work, how, program)
    assert r.returncode == status, r.stderr
    time.sleep(0.3)  # a leaked process would be reparented to us by now
    assert subreaper() == []
