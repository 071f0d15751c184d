"""Walking archives: end markers, damaged input, record handling, totals."""
import os
import re
import shutil
import subprocess
import tarfile
import io

import pytest

from conftest import TAR, run, tar
from tarcraft import archive, header, member, pad

PROG = TAR  # diagnostics name the program as invoked
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"

GOOD = archive(member("a", b"hello"), member("b", b"x" * 1000))
ZERO = b"\0" * 512


def err(text):
    return f"{PROG}: {text}\n"


CASES = [
    # id, archive bytes, extra args, stdout, stderr, status
    ("plain", GOOD, [], "a\nb\n", "", 0),
    ("empty file", b"", [], "", "", 0),
    ("random bytes", bytes(range(256)) * 12, [], "",
     err("This does not look like a tar archive") + err("Skipping to next header") + EXITING, 2),
    ("truncated member", member("a", b"x" * 5000)[:2048], [], "a\n",
     err("Unexpected EOF in archive") + FATAL, 2),
    ("lone zero block", member("a", b"hi") + ZERO, [], "a\n",
     err("A lone zero block at 3"), 0),
    ("lone zero block quiet", member("a", b"hi") + ZERO, ["--warning=no-alone-zero-block"],
     "a\n", "", 0),
    ("zero block then data", member("a") + ZERO + member("b"), [], "a\n",
     err("A lone zero block at 2"), 0),
    ("garbage after end", member("a") + ZERO * 2 + b"garbage" * 100, [], "a\n", "", 0),
    ("bad block run reported once", member("a") + b"\1" * 1536 + archive(member("b")), [],
     "a\nb\n", err("Skipping to next header") + EXITING, 2),
    ("bad first block, good member after", b"\1" * 512 + archive(member("b")), [], "b\n",
     err("This does not look like a tar archive") + err("Skipping to next header") + EXITING, 2),
    ("block numbers", member("a", b"hi") + ZERO * 2, ["-R"],
     "block 0: a\nblock 2: ** Block of NULs **\n", "", 0),
    ("block number of bad block", member("a") + b"\1" * 512 + archive(member("b")), ["-R"],
     "block 0: a\nblock 2: block 2: b\nblock 3: ** Block of NULs **\n",
     err("Skipping to next header") + EXITING, 2),
    ("end of file line", member("a"), ["-R"], "block 0: a\nblock 1: ** End of File **\n", "", 0),
    ("ignore zeros over joined archives", GOOD + GOOD, ["-i"], "a\nb\n" * 2, "", 0),
]


@pytest.mark.parametrize("name,data,args,out,errtext,status", CASES, ids=[c[0] for c in CASES])
def test_walk(work, name, data, args, out, errtext, status):
    (work / "a.tar").write_bytes(data)
    r = tar("-tf", "a.tar", *args)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, errtext, status)


def test_block_numbers_with_ignore_zeros_on_joined_archives(work):
    one = archive(member("a"), record_size=2048)  # header, 2 zero blocks, one pad block
    (work / "a.tar").write_bytes(one + one)
    r = tar("-tiRf", "a.tar")
    assert r.stdout.decode().splitlines() == [
        "block 0: a", "block 1: ** Block of NULs **", "block 2: ** Block of NULs **",
        "block 3: ** Block of NULs **", "block 4: a", "block 5: ** Block of NULs **",
        "block 6: ** Block of NULs **", "block 7: ** Block of NULs **",
        "block 8: ** End of File **"]
    assert r.returncode == 0


@pytest.mark.parametrize("how", ["-f -", "no -f"])
def test_standard_input(work, how):
    args = ["-tf", "-"] if how == "-f -" else ["-t"]
    r = tar(*args, input=GOOD)  # the pinned environment has no TAPE
    assert (r.stdout, r.returncode) == (b"a\nb\n", 0)


def test_tape_variable_names_the_default_archive(work):
    (work / "t.tar").write_bytes(GOOD)
    r = tar("-t", env={"TAPE": "t.tar"})
    assert (r.stdout, r.returncode) == (b"a\nb\n", 0)


def test_empty_standard_input_is_not_an_archive(work):
    r = tar("-tf", "-", input=b"")
    assert r.stderr.decode() == err("This does not look like a tar archive") + EXITING
    assert r.returncode == 2


def test_many_members_across_record_groups(work):
    # Enough members to span many records and several read groups, with
    # sizes that put headers at every block offset of a record.
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for i in range(3000):
            data = b"%d" % i * (i % 37 * 13)
            info = tarfile.TarInfo("d/f%05d" % i)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    (work / "a.tar").write_bytes(buf.getvalue())
    want = "".join("d/f%05d\n" % i for i in range(3000))
    for args in (["-tf", "a.tar"], ["-tf", "a.tar", "--no-seek"], ["-tf", "a.tar", "-b", "1"],
                 ["-tf", "a.tar", "-b", "64"], ["-tf", "-"]):
        r = tar(*args, input=buf.getvalue() if "-" in args else None)
        assert (r.stdout.decode(), r.stderr, r.returncode) == (want, b"", 0), args


def test_seek_skips_member_data(work):
    # A 1 GiB member whose data is a hole: listing seeks over it.
    path = work / "big.tar"
    size = 1 << 30
    with open(path, "wb") as f:
        f.write(header("big", size=size))
        f.truncate(512 + size)
        f.seek(0, 2)
        f.write(archive(member("after"))[:10240 - 512])
    if shutil.which("strace") is None:
        pytest.skip("strace not installed")
    trace = work / "trace"
    r = run(["strace", "-f", "-e", "trace=read,pread64", "-o", str(trace), TAR, "-tf", "big.tar"])
    assert (r.stdout, r.returncode) == (b"big\nafter\n", 0)
    archive_reads = [l for l in trace.read_text().splitlines() if re.search(r"read\(3,", l)]
    assert len(archive_reads) < 10, archive_reads


def test_totals_line(work):
    (work / "a.tar").write_bytes(GOOD)
    r = tar("-tf", "a.tar", "--totals")
    assert r.returncode == 0
    assert re.fullmatch(r"Total bytes read: 10240 \(10KiB, [^)]+/s\)\n", r.stderr.decode())


def many_members(count=60, size=37000):
    """Members of assorted sizes over many records: enough to span several
    read groups and to be skipped by seeking."""
    return [member("f%02d" % i, bytes([i]) * (size * (i % 7) + i)) for i in range(count)]


def bytes_read(r):
    m = re.search(r"Total bytes read: (\d+) ", r.stderr.decode())
    assert m, r.stderr
    return int(m.group(1))


# Each archive is read from the file and from a pipe; both count the records
# read up to where reading stopped.
@pytest.mark.parametrize("data,args", [
    pytest.param(archive(*many_members()), [], id="whole archive"),
    pytest.param(archive(*many_members()) + b"\0" * 500000, [], id="zeros after the end"),
    pytest.param(archive(*many_members()), ["--occurrence", "f09"], id="stopped early"),
    pytest.param(archive(*many_members()), ["-b", "7"], id="other record size"),
    pytest.param(archive(*many_members(), eot=False, record_size=0), [], id="no end marker"),
    pytest.param(archive(*many_members(), eot=False, record_size=0) + b"\0" * 100, [],
                 id="short last record"),
])
def test_totals_of_a_file_match_a_pipe(work, data, args):
    (work / "a.tar").write_bytes(data)
    from_file = tar("-tf", "a.tar", "--totals", *args)
    from_pipe = tar("-tf", "-", "--totals", *args, input=data)
    assert (from_file.stdout, from_file.returncode) == (from_pipe.stdout, from_pipe.returncode)
    assert bytes_read(from_file) == bytes_read(from_pipe)


def test_truncated_member_skipped_by_seeking(work):
    # The data of the last member runs past the end of a file whose length
    # is no whole number of records.
    data = archive(*many_members())
    cut = len(data) - 40000 - 100
    (work / "a.tar").write_bytes(data[:cut])
    # Every header before the cut is listed, the last one's data is cut.
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        whole = [m for m in t if m.offset + 512 <= cut]
    assert whole[-1].offset_data + whole[-1].size > cut
    r = tar("-tf", "a.tar")
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (
        "".join(m.name + "\n" for m in whole), err("Unexpected EOF in archive") + FATAL, 2)


def huge_size_member(size):
    """A member whose base-256 size field claims SIZE bytes; three blocks follow."""
    field = b"\x80" + size.to_bytes(11, "big")
    return archive(header("huge", size=field) + b"x" * 1536)


# Skipping the claimed data runs past the end of the file and past the
# largest offset; it must end at the end of the data, never at a wrapped
# or refused offset.
@pytest.mark.parametrize("size", [2**63 - 1, 2**63 - 10240, 2**62], ids=["max", "near max", "2^62"])
@pytest.mark.parametrize("args", [[], ["-b", "1"], ["-b", "7"], ["--no-seek"]],
                         ids=["default", "b1", "b7", "no-seek"])
def test_skipping_a_size_past_every_offset(work, size, args):
    (work / "a.tar").write_bytes(huge_size_member(size))
    r = tar("-tf", "a.tar", *args)
    assert (r.stdout, r.stderr.decode(), r.returncode) == (
        b"huge\n", err("Unexpected EOF in archive") + FATAL, 2)


def test_write_error_on_standard_output(work):
    (work / "a.tar").write_bytes(GOOD)
    with open("/dev/full", "wb") as full:
        r = subprocess.run([TAR, "-tf", "a.tar"], stdout=full, stderr=subprocess.PIPE)
    assert r.stderr.decode() == err("write error: " + os.strerror(28))
    assert r.returncode == 2


def test_unaligned_pipe_reads(work):
    # A pipe that delivers the second record in pieces of 1000 bytes (the
    # first is read whole by the compression probe): without -B the archive
    # is not aligned; with -B the pieces are joined into one record. The
    # writer puts the next piece in only once the pipe is empty, so that
    # each read finds exactly one piece, however the two are scheduled.
    feeder = ("import fcntl, os, select, struct, termios, time\n"
              "data = open('a.tar', 'rb').read()\n"
              "pieces = [data[:10240]] + [data[i:i + 1000] for i in range(10240, len(data), 1000)]\n"
              "gone = select.poll()\n"
              "gone.register(1, 0)  # reports only the reader's end closed\n"
              "def unread():\n"
              "    return struct.unpack('i', fcntl.ioctl(1, termios.FIONREAD, b'\\0' * 4))[0]\n"
              "for piece in pieces:\n"
              "    try:\n"
              "        os.write(1, piece)\n"
              "    except BrokenPipeError:\n"
              "        break\n"
              "    while unread() and not gone.poll(1):\n"
              "        pass\n")
    (work / "a.tar").write_bytes(archive(member("a", b"x" * 12000), member("b")))
    for extra, out, errtext, status in [
            ([], b"", err("Unaligned block (1000 bytes) in archive") + FATAL, 2),
            (["-B"], b"a\nb\n", "", 0)]:
        if not extra:
            out = b"a\n"
        p = subprocess.Popen(["python3", "-c", feeder], stdout=subprocess.PIPE, cwd=work)
        # Only the archiver holds the reading end, so that the writer sees
        # it go when the archiver stops reading.
        r = subprocess.Popen([TAR, "-tf", "/dev/stdin", *extra], stdin=p.stdout,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
        p.stdout.close()
        got, errs = r.communicate(timeout=60)
        assert p.wait(timeout=60) == 0
        assert (got, errs.decode(), r.returncode) == (out, errtext, status), extra


def test_archive_that_cannot_be_opened(work):
    r = tar("-tf", "missing.tar")
    assert r.stderr.decode() == (err("missing.tar: Cannot open: " + os.strerror(2)) + FATAL)
    assert r.returncode == 2


def test_no_subcommand(work):
    r = tar("-f", "a.tar")
    assert r.stderr.decode().startswith(
        err("You must specify one of the `-Acdtrux' or `--test-label'  options"))
    assert r.returncode == 2


READ_ERROR = "a.tar: Cannot read: " + os.strerror(5)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs fault injection")
@pytest.mark.parametrize("when,tail,complete", [
    # In the first record the run cannot go on.
    ("1", [READ_ERROR, "At beginning of tape, quitting now",
           "Error is not recoverable: exiting now"], False),
    # Eleven errors within one transfer are survived, each reported.
    ("2..12", [READ_ERROR] * 11 + ["Exiting with failure status due to previous errors"], True),
    # The twelfth ends the run.
    ("2..13", [READ_ERROR] * 12 + ["Too many errors, quitting",
                                   "Error is not recoverable: exiting now"], False),
])
def test_read_errors(work, when, tail, complete):
    members = [member("f%d" % i, b"x" * 100000) for i in range(15)]
    (work / "a.tar").write_bytes(archive(*members))
    r = run(["strace", "-f", "-o", "/dev/null", "-P", "a.tar", "-e", "trace=read",
             "-e", "inject=read:error=EIO:when=" + when, TAR, "-tf", "a.tar"], cwd=work)
    lines = [l for l in r.stderr.decode().splitlines() if not l.startswith("strace:")]
    assert lines == [f"{PROG}: {t}" for t in tail]
    assert r.returncode == 2
    if complete:
        assert r.stdout.decode() == "".join("f%d\n" % i for i in range(15))
