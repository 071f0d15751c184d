"""--threads: creation read ahead by workers stores the same bytes, says the
same things in the same order and ends with the same status as one thread."""
import hashlib
import os
import re
import resource
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BASE_ENV, TAR, tar

PROG = TAR  # diagnostics name the program as invoked
HINT = Path(TAR).name  # the parser's hint names it without its directory
IS_ROOT = os.geteuid() == 0
SYSFS_DIR = "/sys/kernel/mm/transparent_hugepage"
SYSFS_FILES = ["enabled", "defrag", "hpage_pmd_size"]
# The same bytes each run: no process id in the extended header names, no
# access or change times, which the reads themselves move.
PAX = ["--format=pax", "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime"]


def write(path, data=b"", mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mode is not None:
        path.chmod(mode)


def many_files(top, count=300):
    """More entries in one directory than the workers may run ahead, with
    subdirectories between them, so the walk goes down while files of the
    level above are already in hand."""
    for i in range(count):
        write(top / "d" / f"f{i:03}", os.urandom(i * 37 % 3000))
        if i % 50 == 0:
            write(top / "d" / f"s{i:03}" / "inner", b"x" * i)


def links_and_kinds(top):
    write(top / "d" / "a", b"a" * 5000)
    os.link(top / "d" / "a", top / "d" / "b")
    (top / "d" / "sub").mkdir()
    os.link(top / "d" / "a", top / "d" / "sub" / "c")
    write(top / "d" / "empty")
    os.symlink("a", top / "d" / "sym")
    os.symlink("missing", top / "d" / "dangling")
    os.mkfifo(top / "d" / "fifo")
    with open(top / "d" / "sparse", "wb") as f:
        f.truncate(3 << 20)
        f.seek(1 << 20)
        f.write(b"data in the middle")


def with_xattrs(top):
    """Some files and a directory with attributes, most without."""
    many_files(top, count=60)
    for n in ["d/f003", "d/f040", "d/s000"]:
        os.setxattr(top / n, "user.note", n.encode())


def big_files(top):
    """More data than the window holds, in files larger than one file's share."""
    for i in range(9):
        with open(top / f"big{i}", "wb") as f:
            f.write(bytes([65 + i]) * 4096)
            f.truncate(9 << 20)


def deep_tree(top):
    """Deeper than the walk keeps directories open: the entries below are
    reached by their whole path."""
    p = top / "d"
    for i in range(300):
        p = p / "n"
    write(p / "leaf", b"leaf")
    write(top / "d" / "top", b"top")


def tagged(top):
    write(top / "d" / "keep", b"k")
    write(top / "d" / "cache" / "CACHEDIR.TAG", b"Signature: 8a477f597d28d172789f06886806bc55")
    write(top / "d" / "cache" / "junk", b"j")
    write(top / "d" / "tagged" / "NOTAG", b"")
    write(top / "d" / "tagged" / "x", b"x")
    write(top / "d" / "skipped.o", b"o")


def unreadable(top):
    write(top / "d" / "a", b"a" * 100)
    write(top / "d" / "secret", b"s" * 100, mode=0o000)
    (top / "d" / "closed").mkdir()
    write(top / "d" / "closed" / "x", b"x")
    (top / "d" / "closed").chmod(0o000)
    write(top / "d" / "z", b"z" * 100)


def with_archive_inside(top):
    write(top / "d" / "a", b"a")
    write(top / "d" / "z", b"z")
    # There before each run, so that making it does not date the directory
    # by the second the run happens in.
    write(top / "d" / "out.tar", b"")


def dated(top):
    write(top / "d" / "old", b"o")
    os.utime(top / "d" / "old", (1000000000, 1000000000))
    write(top / "d" / "new", b"n")


CASES = {
    "many files, verbose": (many_files, ["-cvf", "-", "d"]),
    "links and kinds, sparse": (links_and_kinds, ["-S", "-cf", "-", "d"]),
    "links, pax, dereferenced": (links_and_kinds, [*PAX, "-h", "-cf", "-", "d"]),
    "hard links dereferenced": (links_and_kinds, ["--hard-dereference", "-cf", "-", "d"]),
    "big files": (big_files, ["-cf", "-", "."]),
    "deep tree": (deep_tree, ["-cf", "-", "d"]),
    "sorted by name": (many_files, ["--sort=name", "-cf", "-", "d"]),
    "sorted by inode": (many_files, ["--sort=inode", "-cf", "-", "d"]),
    "exclusion tags": (tagged, ["--exclude-caches", "--exclude-tag-all=NOTAG", "--exclude=*.o",
                                "-cvvf", "-", "d"]),
    "no recursion, directory change": (many_files, ["--no-recursion", "-cf", "-", "d",
                                                    "-C", "d", "s000", "f001"]),
    "unreadable": (unreadable, ["-cf", "-", "d"]),
    "unreadable, ignored": (unreadable, ["--ignore-failed-read", "-cf", "-", "d"]),
    "archive inside the tree": (with_archive_inside, ["-cf", "d/out.tar", "d"]),
    "newer than a date": (dated, ["-N", "2020-01-01", "-cvf", "-", "d"]),
    "xattrs": (with_xattrs, [*PAX, "--xattrs", "-cf", "-", "d"]),
    "null device": (many_files, ["--totals", "-cf", "/dev/null", "d"]),
}


@pytest.fixture
def place():
    """A directory an unprivileged user can read, so that the files made
    unreadable stay unreadable to the run when the tests are root."""
    d = Path(tempfile.mkdtemp(prefix="threads-test-"))
    d.chmod(0o755)
    yield d
    for root, dirs, _ in os.walk(d):
        for n in dirs:
            os.chmod(os.path.join(root, n), 0o755)
    shutil.rmtree(d)


def run_tar(args, cwd, as_nobody=False):
    def drop():
        os.setgid(65534)
        os.setuid(65534)
    return subprocess.run([TAR, *args], cwd=cwd, env=BASE_ENV, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=drop if as_nobody else None,
                          timeout=120)


def outcome(args, cwd, as_nobody=False):
    """What a run leaves: status, messages, standard output and the archive
    file, if any, as a digest (the big cases make large archives)."""
    r = run_tar(args, cwd, as_nobody)
    out = hashlib.sha256(r.stdout).hexdigest()
    archive = cwd / "d" / "out.tar"
    stored = hashlib.sha256(archive.read_bytes()).hexdigest() if archive.exists() else None
    if archive.exists():
        archive.write_bytes(b"")
    # The rate in the totals is the only thing that may differ.
    messages = re.sub(r", [^,()]*/s\)", ")", r.stderr.decode())
    return r.returncode, messages, out, stored


def out_of_memory(top):
    """Drops the cached data of the files under TOP, so that the workers
    read them ahead, as they do not for files in memory."""
    os.sync()
    for root, _, names in os.walk(top):
        for n in names:
            path = os.path.join(root, n)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


@pytest.mark.parametrize("case", CASES)
def test_same_archive_for_one_and_many_threads(place, case):
    setup, args = CASES[case]
    setup(place)
    as_nobody = case.startswith("unreadable") and IS_ROOT
    one = outcome(["--threads=1", *args], place, as_nobody)
    many = outcome(["--threads=8", *args], place, as_nobody)
    assert many == one
    out_of_memory(place)
    assert outcome(["--threads=8", *args], place, as_nobody) == one
    assert one[0] in (0, 1, 2)
    if case.startswith("unreadable"):
        assert "secret: " in one[1] and "closed: " in one[1]


def at_one_and_eight(place, args, prefix=(), preexec=None):
    """Status, messages and archive of ARGS run (after PREFIX) at one thread,
    checked to be those of a run at eight."""
    results = {}
    for n in (1, 8):
        r = subprocess.run([*prefix, TAR, f"--threads={n}", *args], cwd=place, env=BASE_ENV,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        results[n] = (r.returncode, r.stderr, r.stdout)
    assert results[8] == results[1]
    return results[1]


@pytest.mark.skipif(not shutil.which("strace"), reason="needs fault injection")
def test_read_error(place):
    # A worker that meets the error leaves it to the writer, who meets it
    # again where one thread would.
    write(place / "d" / "a", b"a" * 3000)
    write(place / "d" / "bad", b"b" * 5000)
    write(place / "d" / "z", b"z" * 100)
    # Every call that reads its data fails: a worker first asks for what is
    # in memory.
    inject = ["strace", "-f", "-o", "/dev/null", "-P", "d/bad", "-e", "trace=read,preadv2",
              "-e", "inject=read,preadv2:error=EIO"]
    status, messages, _ = at_one_and_eight(place, ["-cf", "-", "d"], prefix=inject)
    assert status == 2 and b"d/bad: Read error at byte 0" in messages


def test_few_descriptors(place):
    # The walk holds 256 directories open on the way down; the workers must
    # leave it enough of the few descriptors allowed for the files below.
    p = place / "d"
    for _ in range(258):
        p = p / "n"
    for i in range(200):
        write(p / f"f{i:03}", b"x" * i)
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (330, 330))
    assert at_one_and_eight(place, ["-cf", "-", "d"], preexec=limit)[:2] == (0, b"")


def test_no_threads_to_be_had(place):
    # A user who may start no more threads still gets the archive, from
    # the writer alone.
    many_files(place, count=40)
    def limit():
        if IS_ROOT:
            os.setgid(65534)
            os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
    assert at_one_and_eight(place, ["-cf", "-", "d"], preexec=limit)[:2] == (0, b"")


@pytest.mark.skipif(not all(os.path.isfile(f"{SYSFS_DIR}/{n}") for n in SYSFS_FILES),
                    reason="needs files that read shorter than their size")
def test_files_that_shrink_while_read(place):
    # Attribute files say 4096 bytes and hold a line: each shrinks as read.
    # These few hold settings, not counters, so each run reads the same.
    (place / "d").mkdir()
    for n in SYSFS_FILES:
        os.symlink(f"{SYSFS_DIR}/{n}", place / "d" / n)
    args = ["-h", "-cf", "-", "d"]
    one = outcome(["--threads=1", *args], place)
    many = outcome(["--threads=8", *args], place)
    assert many == one
    assert one[0] == 1 and one[1].count("padding with zeros") == len(SYSFS_FILES)


def test_incremental_levels(place):
    many_files(place, count=60)
    os.mkdir(place / "snaps")
    # Reads must not move the access times an incremental header stores.
    args = ["--atime-preserve=system", "-cf", "-", "d"]
    level0 = {}
    for n in (1, 8):
        level0[n] = outcome([f"--threads={n}", f"--listed-incremental=snaps/{n}", *args], place)
    assert level0[8] == level0[1]
    write(place / "d" / "f007", b"changed")
    (place / "d" / "f008").unlink()
    write(place / "d" / "new" / "file", b"new")
    level1 = {}
    for n in (1, 8):
        level1[n] = outcome([f"--threads={n}", f"--listed-incremental=snaps/{n}", *args], place)
    assert level1[8] == level1[1]
    old = outcome(["--threads=8", "-G", *args], place)
    assert old == outcome(["--threads=1", "-G", *args], place)


@pytest.mark.parametrize("how", ["option", "environment"])
def test_threads_value(work, how):
    write(work / "f", b"f")
    def run(value):
        if how == "option":
            return tar(f"--threads={value}", "-cf", "-", "f")
        return tar("-cf", "-", "f", env={"TAR_OPTIONS": f"--threads={value}"})
    assert run(3).returncode == 0
    for bad in ["0", "x", "2x", "65", "-1"]:
        r = run(bad)
        assert (r.returncode, r.stdout) == (2, b"")
        assert r.stderr.decode().startswith(f"{PROG}: {bad}: Invalid number of threads\n"
                                            f"Try `{HINT} --help' or `{HINT} --usage'")


def test_extraction_takes_the_option(work):
    write(work / "d" / "f", b"f")
    assert tar("-cf", "a.tar", "d").returncode == 0
    r = tar("--threads=8", "-xf", "a.tar", "-C", str(work / "d"), "--strip-components=1")
    assert (r.returncode, r.stderr) == (0, b"")
