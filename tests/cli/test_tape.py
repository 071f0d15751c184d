"""Archives on a tape drive: the emulated drive of tapedrive.py, preloaded
into tar. Creation, reading with another blocking factor, append and
update, verification, deletion, multi-volume sets and successive archives
on one tape."""
import os

import pytest

from conftest import TAR
from tapedrive import FILES, drive, listed, make_tree, names, same_tree  # noqa: F401
from tarcraft import archive, member

PROG = TAR


@pytest.mark.parametrize("blocking", [1, 20, 64])
def test_create_list_extract_compare(work, drive, blocking):
    make_tree(work)
    r = drive.tar("-cf", drive.st, "-b", blocking, "src")
    assert (r.returncode, r.stderr) == (0, b"")
    [(records, marked)] = drive.files()
    assert marked and set(records) == {blocking * 512}
    r = drive.tar("-tf", drive.st, "-b", blocking)
    assert (listed(r), r.returncode) == (names(), 0)
    r = drive.tar("-df", drive.st, "-b", blocking)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    (work / "src" / "a").write_bytes(b"ALPHA\n")
    os.utime(work / "src" / "a", (1000000000, 1000000000))
    r = drive.tar("-df", drive.st, "-b", blocking)
    assert (r.returncode, r.stdout) == (1, b"src/a: Contents differ\n")
    out = work / "out"
    out.mkdir()
    r = drive.tar("-xf", drive.st, "-b", blocking, cwd=out)
    assert r.returncode == 0 and same_tree(out)


# Written with 20 blocks per record; read with ARGS: status, standard error.
NOMEM = os.strerror(12)
READ_CASES = [
    ("larger", ["-b", "64"], 0, ""),
    ("larger-full-records", ["-b", "64", "-B"], 0, ""),
    ("same-full-records", ["-B"], 0, ""),
    ("larger-verbose", ["-v", "-b", "64"], 0, f"{PROG}: Record size = 20 blocks\n"),
    ("smaller", ["-b", "10"], 2,
     f"{PROG}: {{st}}: Cannot read: {NOMEM}\n{PROG}: At beginning of tape, quitting now\n"
     f"{PROG}: Error is not recoverable: exiting now\n"),
]


@pytest.mark.parametrize("args,status,err", [c[1:] for c in READ_CASES],
                         ids=[c[0] for c in READ_CASES])
def test_read_with_another_blocking_factor(work, drive, args, status, err):
    make_tree(work)
    assert drive.tar("-cf", drive.st, "src").returncode == 0
    drive.take_log()
    out = work / "out"
    out.mkdir()
    r = drive.tar("-xf", drive.st, *args, cwd=out)
    assert (r.returncode, r.stderr.decode()) == (status, err.format(st=drive.st))
    if status == 0:
        assert same_tree(out)
        # One read per record: none asks for the rest of a record.
        reads = [line for line in drive.take_log() if line.startswith("read")]
        assert all(line.endswith("-> 10240") for line in reads[:-1]) and len(reads) >= 5


@pytest.mark.parametrize("blocking", [1, 20])
@pytest.mark.parametrize("option", ["-r", "-u"])
def test_append_and_update(work, drive, option, blocking):
    make_tree(work)
    assert drive.tar("-cf", drive.st, "-b", blocking, "src").returncode == 0
    (work / "new").write_bytes(b"new\n")
    drive.take_log()
    r = drive.tar(option, "-f", drive.st, "-b", blocking, "new", "src")
    assert (r.returncode, r.stderr) == (0, b"")
    # The record holding the end marker was spaced back over and written again.
    assert "ioctl MTBSR 1 -> ok" in drive.take_log()
    assert len(drive.files()) == 1
    r = drive.tar("-tf", drive.st, "-b", blocking)
    want = names() + ["new"] if option == "-u" else names() + names() + ["new"]
    assert (listed(r), r.returncode) == (sorted(want), 0)
    out = work / "out"
    out.mkdir()
    assert drive.tar("-xf", drive.st, "-b", blocking, cwd=out).returncode == 0
    assert same_tree(out, {**FILES, "new": b"new\n"})


@pytest.mark.parametrize("option", ["-r", "-u"])
def test_append_to_a_tape_file_without_end_marker(work, drive, option):
    # Seven blocks, one record of a peer that wrote no end marker, then
    # the file mark: the new member goes before that mark.
    (work / "old.tar").write_bytes(archive(member("old", b"x" * 3000), eot=False, record_size=0))
    assert drive.ops(drive.st, "open:wronly", f"put:{work / 'old.tar'}", "close") == [
        "0", "3584", "0"]
    (work / "new").write_bytes(b"new\n")
    r = drive.tar(option, "-b", "7", "-f", drive.st, "new")
    assert (r.returncode, r.stderr) == (0, b"")
    assert drive.files() == [([3584, 3584], True)]
    r = drive.tar("-tf", drive.st, "-b", "7")
    assert (r.stdout, r.returncode) == (b"old\nnew\n", 0)


@pytest.mark.parametrize("before", [0, 1, 2])
def test_verify_each_tape_file(work, drive, before):
    make_tree(work)
    for k in range(before):
        (work / f"old{k}").write_bytes(b"old\n")
        assert drive.tar("-cf", drive.nst, f"old{k}").returncode == 0
    r = drive.tar("-cvWf", drive.nst, "src")
    assert (r.returncode, r.stderr) == (0, b"")
    verified = sorted(line[len("Verify "):] for line in r.stdout.decode().splitlines()
                      if line.startswith("Verify ") and not line.endswith("/"))
    assert verified == names()
    # The tape stands after the verified archive, where the next one goes.
    (work / "next").write_bytes(b"next\n")
    assert drive.tar("-cf", drive.nst, "next").returncode == 0
    assert [marked for _, marked in drive.files()] == [True] * (before + 2)
    for k, want in [(before, names()), (before + 1, ["next"])]:
        assert drive.ops(drive.nst, "open:rdonly", "rewind", f"skip-files:{k}", "close") == ["0"] * 4
        assert listed(drive.tar("-tf", drive.nst)) == want


@pytest.mark.parametrize("device", ["st", "nst"])
def test_delete_is_refused(work, drive, device):
    make_tree(work)
    name = getattr(drive, device)
    assert drive.tar("-cf", name, "src").returncode == 0
    if device == "nst":
        drive.ops(name, "open:rdonly", "rewind")
    before = (drive.tape("1") / "file0").read_bytes(), drive.files()
    drive.take_log()
    r = drive.tar("--delete", "-f", name, "src/a")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        2, b"", f"{PROG}: {name}: Cannot delete from a tape archive\n"
                f"{PROG}: Error is not recoverable: exiting now\n")
    assert not [line for line in drive.take_log()
                if line.startswith(("write", "ioctl MT")) and "MTIOCGET" not in line]
    assert ((drive.tape("1") / "file0").read_bytes(), drive.files()) == before


VOLUME_SCRIPT = """#!/bin/sh
# The next tape of the set goes into the drive.
n=$(basename "$(readlink '{slot}')")
ln -sfn '{tapes}'/$((n + 1)) '{slot}'
echo "$TAR_VOLUME" >> '{root}/volumes'
"""


# The second set's tapes end inside a record, which goes on the next tape.
@pytest.mark.parametrize("tapes,capacity", [(2, 3 * 10240), (3, 2 * 10240 + 5000)])
def test_multi_volume_set(work, drive, tapes, capacity):
    make_tree(work)
    for k in range(1, 5):
        drive.tape(str(k))
    script = work / "next-tape"
    script.write_text(VOLUME_SCRIPT.format(slot=drive.slot, tapes=work / "tapes", root=work))
    script.chmod(0o755)
    drive.capacity = capacity
    r = drive.tar("-cM", "-F", script, "-V", "set", "-f", drive.st, "src")
    assert (r.returncode, r.stderr) == (0, b"")
    used = [k for k in range(1, 5) if drive.files(str(k))]
    assert used == list(range(1, tapes + 1))
    assert all(sum(map(sum, (rec for rec, _ in drive.files(str(k))))) <= capacity for k in used)

    drive.load("1")
    r = drive.tar("-tvM", "-F", script, "-V", "set", "-f", drive.st)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert "set Volume 1--Volume Header--" in lines[0]
    assert sorted(line.split()[-1] for line in lines[1:] if not line.endswith("/")) == names()
    drive.load("1")
    out = work / "out"
    out.mkdir()
    r = drive.tar("-xM", "-F", script, "-f", drive.st, cwd=out)
    assert r.returncode == 0, r.stderr
    assert same_tree(out)


def test_successive_archives_on_one_tape(work, drive):
    sets = [{f"f{k}": b"%d\n" % k, f"g{k}": bytes([k]) * 30000} for k in range(3)]
    for files in sets:
        make_tree(work, files)
        assert drive.tar("-cf", drive.nst, *files).returncode == 0
    assert [marked for _, marked in drive.files()] == [True] * 3
    drive.ops(drive.nst, "open:rdonly", "rewind")
    for k, files in enumerate(sets):
        r = drive.tar("-tf", drive.nst)
        assert (listed(r), r.returncode) == (names(files), 0)
        # The reading stopped at the end marker, before the file mark.
        assert drive.ops(drive.nst, "open:rdonly", "skip-files:1") == ["0", "0"]
    assert drive.ops(drive.nst, "open:rdonly", "read:10240", "read:10240") == ["0", "0", "EIO"]


@pytest.mark.parametrize("args", [["-tf"], ["-tzf"]])
def test_compressed_archive_on_a_tape(work, drive, args):
    make_tree(work)
    assert drive.tar("-czf", drive.st, "src").returncode == 0
    # Found by its signature, the archive is read from its first record on,
    # also where the tape stays where the probe left it.
    for device in (drive.st, drive.nst):
        r = drive.tar(*args, device)
        assert (listed(r), r.returncode, r.stderr) == (names(), 0, b"")
