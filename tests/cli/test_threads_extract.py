"""--threads: extraction by workers leaves the same tree, says the same
things in the same order and ends with the same status as one thread."""
import gzip
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BASE_ENV, TAR, contents, snapshot
from tarcraft import MAY_2010, archive, dir_, hard, header, member, reg, sym

IS_ROOT = os.geteuid() == 0
LATER = MAY_2010 + 86400


def files(top, count, size=300, mode=0o644, mtime=MAY_2010, **kw):
    return [member(f"{top}/f{i:03}", bytes([65 + i % 26]) * (i * size % 5000), mode=mode,
                   mtime=mtime + i, **kw) for i in range(count)]


def tree():
    """Directories of files one after another, as a walk stores them, with
    owners, set-id bits and modes that wait for the end."""
    out = []
    for d in range(6):
        out.append(dir_(f"d{d}", mode=[0o755, 0o555, 0o700, 0o2775, 0o1777, 0o750][d]))
        out += files(f"d{d}", 40, mode=[0o644, 0o4755, 0o600, 0o640][d % 4],
                     uid=1234 * (d % 2), gid=4321 * (d % 3 == 0))
        out.append(dir_(f"d{d}/sub", mode=0o711))
        out += files(f"d{d}/sub", 5)
    # Files first, their directory after them: it is made on the way.
    out += files("late", 20) + [dir_("late", mode=0o500)]
    return archive(*out)


def siblings_first():
    """A directory's subdirectories stored before the files of any, as some
    walks store them: more of them than are kept open at once."""
    subdirs = [f"top/s{i:02}" for i in range(40)]
    return archive(dir_("top"), *[dir_(d, mode=0o750) for d in subdirs],
                   *[m for d in subdirs for m in files(d, 3)])


def listed_first():
    """At every depth, the subdirectories stored before the files of any,
    each then filled in turn: the members come back into directories whose
    attributes wait, while others are in flight."""
    out = []

    def level(top, depth):
        subdirs = [f"{top}/s{i}" for i in range(4)]
        out.extend(header(d, typeflag=b"5", mode=[0o555, 0o750, 0o2755, 0o700][i],
                          mtime=MAY_2010 + depth)
                   for i, d in enumerate(subdirs))
        for d in reversed(subdirs):
            out.extend(files(d, 6))
            if depth < 3:
                level(d, depth + 1)
    out.append(dir_("top", mode=0o755))
    level("top", 0)
    return archive(*out)


def links():
    return archive(
        dir_("d"), *files("d", 30),
        hard("d/h1", "d/f005"),            # a target just handed to a worker
        hard("d/h2", "d/f029"),
        dir_("e"), *files("e", 10), hard("e/h3", "d/f001"),
        sym("e/rel", "f002"), sym("e/up", "../d/f003"), sym("e/abs", "/etc/passwd"),
        *files("e/after", 10),
        hard("e/nothing", "missing"),      # fails in the middle
        reg("e/last"))


def interleaved():
    """A read-only directory entered twice, with another between."""
    return archive(dir_("ro", mode=0o555), *files("ro", 15), dir_("other"), *files("other", 15),
                   *[reg(f"ro/again{i}", b"again") for i in range(5)],
                   dir_("ro/sub", mode=0o555), reg("ro/sub/x"), *files("other", 3, size=7))


def troubles():
    """Errors and warnings of the loop and of the workers between each other."""
    return archive(
        *files("a", 20),
        reg("a/f003/under"),                       # below a regular file
        member("a/dup", b"first"), member("a/dup", b"second, longer"),
        header("a/odd", typeflag=b"Z", mtime=MAY_2010),   # unknown type
        member("a/future", b"f", mtime=4102444800),       # a time stamp ahead
        *files("b", 20, mtime=4102444800),               # ahead, from the workers
        header("b/cont", typeflag=b"M", mtime=MAY_2010),
        b"\x01" * 512,                                    # a damaged header
        *files("c", 20))


def ahead():
    """Warnings of several workers at once, each filling its own directory."""
    return archive(*[m for d in range(8) for m in [dir_(f"p{d}")] + files(f"p{d}", 12, mtime=4102444800)])


def replaced_dir():
    """A file in place of a directory made earlier, then files below its
    name, while the workers still have much in hand."""
    busy = [m for d in range(8) for m in [dir_(f"x{d}")] + files(f"x{d}", 30)]
    return archive(dir_("c"), *busy, reg("c"), *files("c", 20))


def cut_short():
    body = b"".join(files("t", 30)) + header("t/cut", size=50000, mtime=MAY_2010) + b"x" * 9000
    return body


def existing(top):
    """What the archive meets: older and newer files, a directory where a
    file goes, a file where a directory goes, a link where a file goes."""
    (top / "d0").mkdir()
    for i in range(0, 40, 3):
        p = top / "d0" / f"f{i:03}"
        p.write_bytes(b"old")
        t = MAY_2010 - 10 if i % 2 else LATER
        os.utime(p, (t, t))
    (top / "d0" / "f004").mkdir()
    (top / "d0" / "f007").mkdir()
    (top / "d0" / "f007" / "keep").write_bytes(b"k")
    (top / "d1").write_bytes(b"a file where a directory goes")
    os.symlink("elsewhere", top / "d0" / "f010")
    for p in [top / "d0" / "f004", top / "d0"]:
        os.utime(p, (LATER, LATER))


def backups():
    """Members whose backups the loop makes while the workers have others in
    hand: a member in place of a link to a file in flight, one name several
    times in a row, a member at the name a backup took before it, one at
    the name a backup takes after it, one at the name of a numbered backup
    before the member whose backups count it, members too large for FSIZE
    (one that needed no backup just after one that did), and one cut short
    by the end of the archive. Each race is set behind a crowd of files,
    which the worker of the directory is still making when the loop gets
    there. Nothing that fails is longer than a record: one thread skips
    the rest of a longer one, and then reads the archive in other pieces."""
    def m(name, data):
        return member(name, data, mtime=MAY_2010)
    big = b"B" * 9000

    def crowd(tag):
        return [m(f"b/{tag}{i:03}", b"c" * 100) for i in range(200)]
    return b"".join([
        dir_("b"), *files("b", 20),
        *crowd("s"), m("b/l", b"in place of a link to b/s199"),
        m("b/dup", b"one"), m("b/dup", big), m("b/dup", b"three"), m("b/fresh", big),
        m("b/x", big), m("b/x~", b"named as the backup of b/x"),
        *crowd("t"), m("b/z~", b"named as the backup of b/z"), m("b/z", b"new z"),
        *crowd("u"), m("b/y.~4~", b"named as a numbered backup of b/y"),
        m("b/y", b"new y"),
        *files("c", 10),
        header("b/last", size=50000, mtime=MAY_2010), b"x" * 9000])


def backed_up(top):
    """What the backups rename away, among names the archive brings anew."""
    (top / "b").mkdir()
    for n in ["f000", "f003", "f007", "f012", "dup", "x", "y", "z", "last"]:
        (top / "b" / n).write_bytes(b"old " + n.encode())
    os.symlink("s199", top / "b" / "l")


# Runs with no file larger than 8 KiB: writes past it fail, as on a full
# file system, and the signal that would end the run is ignored.
FSIZE = ("sh", "-c", 'trap "" XFSZ; ulimit -f 16; exec "$0" "$@"')


CASES = [
    # id, archive, setup, arguments, exit status[, command the run goes through]
    ("tree", tree, None, [], 0),
    ("tree, verbose", tree, None, ["-v"], 0),
    ("subdirectories before their files", siblings_first, None, [], 0),
    ("subdirectories before their files, at every depth", listed_first, None, [], 0),
    ("tree, same owner kept off", tree, None, ["--no-same-owner", "--no-same-permissions"], 0),
    ("tree, compressed on standard input", lambda: gzip.compress(tree(), mtime=0), None,
     ["-z", "-f", "-"], 0),
    ("links and deferred links", links, None, [], 2),
    ("read-only directory entered twice", interleaved, None, [], 0),
    ("directory attributes delayed", interleaved, None, ["--delay-directory-restore"], 0),
    ("errors in the middle", troubles, None, [], 2),
    ("warnings of the workers", ahead, None, [], 0),
    ("a file in place of a directory", replaced_dir, None, [], 2),
    ("archive cut short", cut_short, None, [], 2),
    ("default policy", tree, existing, [], 2),
    ("--keep-old-files", tree, existing, ["-k"], 2),
    ("--keep-newer-files", tree, existing, ["--keep-newer-files"], 2),
    ("--overwrite", tree, existing, ["--overwrite"], 2),
    ("--unlink-first", tree, existing, ["-U"], 2),
    ("--recursive-unlink", tree, existing, ["-U", "--recursive-unlink"], 0),
    ("--no-overwrite-dir", tree, existing, ["--no-overwrite-dir"], 2),
    ("--backup", tree, existing, ["--backup=numbered"], 2),
    *[(f"--backup={c}, members in flight", backups, backed_up, [f"--backup={c}"], 2)
      for c in ["numbered", "existing", "simple", "off"]],
    ("--suffix", backups, backed_up, ["--suffix=.old"], 2),
    ("--backup, verbose", backups, backed_up, ["-v", "--backup=numbered"], 2),
    ("writes cut short", backups, backed_up, [], 2, FSIZE),
    *[(f"--backup={c}, writes cut short", backups, backed_up, [f"--backup={c}"], 2, FSIZE)
      for c in ["numbered", "existing", "simple"]],
    ("--backup, verbose, writes cut short", backups, backed_up, ["-v", "--backup"], 2, FSIZE),
]


def extract(base, threads, data, setup, args, prefix=()):
    dest = base / f"threads{threads}"
    dest.mkdir()
    if setup:
        setup(dest)
    (base / "a.tar").write_bytes(data)
    with open(base / "a.tar", "rb") as archive_file:
        argv = [*prefix, TAR, f"--threads={threads}", "-x", *args]
        if "-f" not in args:
            argv += ["-f", str(base / "a.tar")]
        r = subprocess.run(argv, cwd=dest, env=BASE_ENV, stdin=archive_file,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return dest, r


def outcome(dest, r, started):
    # What this run dated itself (directories it filled, made on the way)
    # shows as "now".
    tree_now = {name: info[:5] + ("now" if info[5] >= started * 10**9 else info[5],) + info[6:]
                for name, info in snapshot(str(dest)).items()}
    # How far ahead a time stamp is depends on the moment it is set, and so
    # does the rate of the totals; the messages may be joined to the output.
    def steady(text):
        text = re.sub(r"is [0-9.]+ s in the future", "is N s in the future", text)
        return re.sub(r", [0-9.]+[KMGTPE]?i?B/s\)", ", N/s)", text)
    stdout, stderr = (steady(s.decode()) for s in (r.stdout, r.stderr))
    return tree_now, r.returncode, stdout, stderr


def compare(tmp_path, data, setup, args, status, prefix=()):
    runs = []
    for threads in (1, 8):
        base = tmp_path / f"t{threads}"
        base.mkdir(parents=True)
        base.chmod(0o777)
        started = int(time.time()) - 1
        dest, r = extract(base, threads, data, setup, args, prefix)
        runs.append(outcome(dest, r, started))
    one, eight = runs
    assert one[1] == status, one[3]
    assert eight[3] == one[3]
    assert eight[2] == one[2]
    assert eight[1] == one[1]
    assert eight[0] == one[0]
    return one


@pytest.mark.parametrize("make, setup, args, status, prefix",
                         [(*c[1:5], c[5] if len(c) > 5 else ()) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_same_as_one_thread(tmp_path, make, setup, args, status, prefix):
    compare(tmp_path, make(), setup, args, status, prefix)


# Standard error joined to the output, as on a terminal.
JOINED = ("sh", "-c", 'exec "$0" "$@" 2>&1')


@pytest.mark.parametrize("make, setup, args, status, prefix",
                         [(*c[1:5], c[5] if len(c) > 5 else ()) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_listed_among_the_messages(tmp_path, make, setup, args, status, prefix):
    """Each case with its listing in the file of its messages: every line
    comes where one thread puts it."""
    compare(tmp_path, make(), setup, [*args, "-v"], status, prefix=(*prefix, *JOINED))


@pytest.mark.parametrize("threads", ["2", "3", "64"])
def test_any_number_of_threads(tmp_path, threads):
    one = compare(tmp_path / "one", tree(), None, [], 0)
    dest, r = extract(tmp_path, threads, tree(), None, [])
    assert outcome(dest, r, int(time.time()) - 100)[1:] == one[1:]


# Checkpoints come between the pieces of a file's data, and before or
# after its errors.
WITH_CHECKPOINTS = pytest.mark.parametrize("args", [[], ["--checkpoint=1"]],
                                           ids=["", "checkpoints"])


FULL = {
    "one directory": archive(dir_("a"), *files("a", 60, size=2000), reg("a/z", b"z")),
    # Workers would fill them at once: which file found the space gone
    # would depend on how their writes meet.
    "several directories": archive(
        *[m for d in "abcdef" for m in [dir_(d)] + files(d, 12, size=2000)], reg("a/z", b"z")),
}


@pytest.mark.skipif(not IS_ROOT or not shutil.which("mount"), reason="mounts a small file system")
@WITH_CHECKPOINTS
@pytest.mark.parametrize("data", FULL.values(), ids=FULL.keys())
@pytest.mark.parametrize("limits, backup", [("size=64k,nr_inodes=200", []),
                                            ("size=64k,nr_inodes=200", ["--backup=numbered"]),
                                            ("size=1m,nr_inodes=40", ["--backup=numbered"])],
                         ids=["space", "space, backups", "inodes, backups"])
def test_full_file_system(tmp_path, data, args, limits, backup):
    """Files that stop fitting, some in the middle of their data, and the
    same messages for the same files at any number of threads. With
    backups, the files there before are renamed away first, and put back
    where a member failed."""
    results = []
    for threads in (1, 8):
        top = tmp_path / f"m{threads}"
        top.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", limits, "tmpfs",
                           str(top)], stderr=subprocess.DEVNULL).returncode != 0:
            pytest.skip("cannot mount a file system here")
        try:
            if backup:
                (top / "a").mkdir()
                for i in range(0, 60, 4):
                    (top / "a" / f"f{i:03}").write_bytes(b"old")
                (top / "a" / "z").write_bytes(b"old")
            (tmp_path / "a.tar").write_bytes(data)
            r = subprocess.run([TAR, f"--threads={threads}", "-xf", str(tmp_path / "a.tar"),
                                *args, *backup], cwd=top, env=BASE_ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            results.append((contents(top), r.returncode, r.stderr.decode()))
        finally:
            subprocess.run(["umount", str(top)])
    assert results[0][1] == 2 and "No space left on device" in results[0][2]
    assert results[1] == results[0]


UNWRITABLE = {
    # archive, exit status
    "not in the archive": (archive(*files("locked", 10), dir_("ro", mode=0o555),
                                   *files("ro", 10), *files("free", 10)), 2),
    # Its member records it: write permission is given back for its files,
    # made again by the loop once the slow files before them are in, long
    # after the directory was left.
    "in the archive": (archive(*[member(f"slow/f{i}", b"s" * 900000) for i in range(8)],
                               dir_("locked", mode=0o555), *files("locked", 10),
                               dir_("after"), *files("after", 30), *files("free", 10)), 0),
}


@pytest.mark.skipif(not IS_ROOT or not shutil.which("setpriv"),
                    reason="runs as an ordinary user, which the super-user can become")
@WITH_CHECKPOINTS
@pytest.mark.parametrize("data, status", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_unwritable_directory(data, status, args):
    """An ordinary user meets a directory it may not write to, and one the
    archive makes read-only while it fills it."""
    top = Path(tempfile.mkdtemp(dir="/tmp"))
    top.chmod(0o777)

    def setup(top):
        (top / "locked").mkdir(mode=0o555)
        os.chown(top, 65534, 65534)
        os.chown(top / "locked", 65534, 65534)

    try:
        compare(top, data, setup, args, status,
                prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
    finally:
        shutil.rmtree(top)


def test_no_threads_to_be_had():
    """A user who may start no more threads still gets every member, from
    the loop alone, with what one thread says."""
    def as_user(nproc):
        def limit():
            if IS_ROOT:
                os.setgid(65534)
                os.setuid(65534)
            if nproc:
                resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        return limit

    top = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        top.chmod(0o777)
        (top / "a.tar").write_bytes(tree())
        results = []
        for threads, nproc in (("1", 0), ("8", 1)):
            dest = top / f"t{threads}"
            dest.mkdir()
            dest.chmod(0o777)
            started = int(time.time()) - 1
            r = subprocess.run([TAR, f"--threads={threads}", "-xf", str(top / "a.tar")],
                               cwd=dest, env=BASE_ENV, preexec_fn=as_user(nproc),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            results.append(outcome(dest, r, started))
        assert results[1] == results[0]
        assert results[0][1:] == (0, "", "")
    finally:
        for root, dirs, _ in os.walk(top):
            for n in dirs:
                os.chmod(os.path.join(root, n), 0o755)
        shutil.rmtree(top)


# Small files in two directories, each a worker's run.
SMALL = {f"{d}/f{i:03}": bytes([65 + i % 26]) * (1 + i * 300 % 5000) for d in "de"
         for i in range(30)}
SLOW = "d/f010"


def interrupted(tmp_path, threads, slow):
    """Extraction stopped by SIGINT while a file is being written: "big",
    which the loop writes itself, fed through a pipe that stops in its
    middle, or SLOW, a small file whose write is held up. Gives the status,
    what was said and what is left."""
    small = [dir_("d"), dir_("e"), *[member(n, b, mtime=MAY_2010) for n, b in SMALL.items()]]
    dest = tmp_path / f"t{threads}"
    dest.mkdir()
    argv = [TAR, f"--threads={threads}", "-xf", "-"]
    if slow == "big":
        feed = archive(*small, eot=False, record_size=0) + \
            header("big", size=10**7, mtime=MAY_2010) + b"x" * 10240 * 4
        stdin = subprocess.PIPE
        watched = dest / "big"
    else:
        # From a file: a pipe would make the test wait for the loop.
        feed = None
        (tmp_path / "a.tar").write_bytes(archive(*small))
        stdin = open(tmp_path / "a.tar", "rb")
        watched = dest / SLOW
        argv = ["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-P", str(watched),
                "-e", "trace=write", "-e", "inject=write:delay_enter=3000000", *argv]
    proc = subprocess.Popen(argv, cwd=dest, env=BASE_ENV, stdin=stdin, stderr=subprocess.PIPE)
    if feed:
        proc.stdin.write(feed)
        proc.stdin.flush()
    deadline = time.time() + 20
    while not watched.exists() and time.time() < deadline:
        time.sleep(0.01)
    assert watched.exists()
    pid = proc.pid
    if slow != "big":
        # The archiver runs under the tracer, which takes no signal itself.
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            pid = int(f.read().split()[0])
    os.kill(pid, signal.SIGINT)
    proc.wait(timeout=20)
    (proc.stdin or stdin).close()
    said = [l for l in proc.stderr.read().decode().splitlines() if not l.startswith("strace:")]
    proc.stderr.close()
    return proc.returncode, said, contents(dest)


@pytest.mark.parametrize("slow", ["big",
    pytest.param(SLOW, marks=pytest.mark.skipif(not shutil.which("strace"),
                                                reason="holds a write up"))])
def test_interruption_leaves_no_partial_file(tmp_path, slow):
    """What a worker was writing when the signal came is removed, as what
    the loop was writing is: every file left is whole, and the run ends as
    on one thread."""
    runs = [interrupted(tmp_path, threads, slow) for threads in (1, 8)]
    for status, said, left in runs:
        assert (status, said) == (-signal.SIGINT, [])
        files_left = {n: b for n, b in left.items() if b != "/"}
        assert files_left == {n: SMALL.get(n) for n in files_left}
        if slow == "big":
            # The members before it were in before the loop began it.
            assert files_left == SMALL
