"""Extraction: every member type, the overwrite policies, backups,
attributes, deferred links, damaged input, and archives written by peers."""
import os
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import time

import pytest

from conftest import BASE_ENV, TAR, tar
from tarcraft import archive, header, member

PROG = os.path.basename(TAR)
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
MAY_2010 = 1272715200
ROOT = os.geteuid() == 0
NOBODY = 65534


def err(text):
    return f"{PROG}: {text}\n"


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def reg(name, data=b"", mode=0o644, **kw):
    kw.setdefault("mtime", MAY_2010)
    return member(name, data, mode=mode, **kw)


def dir_(name, mode=0o755, **kw):
    kw.setdefault("mtime", MAY_2010)
    return header(name, typeflag=b"5", mode=mode, **kw)


def sym(name, target, **kw):
    return header(name, typeflag=b"2", linkname=target, mode=0o777, mtime=MAY_2010, **kw)


def hard(name, target):
    return header(name, typeflag=b"1", linkname=target, mtime=MAY_2010)


def pax_member(name, records, data=b"", **kw):
    """A member preceded by a pax extended header holding RECORDS."""
    body = b""
    for key, value in records:
        text = b" %s=%s\n" % (key, value)
        length = len(text) + 1
        while len(str(length)) + len(text) != length:
            length = len(str(length)) + len(text)
        body += str(length).encode() + text
    return member("PaxHeaders/" + name, body, typeflag=b"x") + reg(name, data, **kw)


def tree(top):
    """The tree below TOP, one line per entry: type, permissions and what it
    holds, so that a whole extraction compares at once."""
    lines = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            mode = "%04o" % stat.S_IMODE(st.st_mode)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    desc = f"- {mode} {f.read()!r}"
            elif stat.S_ISDIR(st.st_mode):
                desc = f"d {mode}"
            elif stat.S_ISLNK(st.st_mode):
                desc = f"l {os.readlink(path)}"
            elif stat.S_ISFIFO(st.st_mode):
                desc = f"p {mode}"
            else:
                kind = "c" if stat.S_ISCHR(st.st_mode) else "b"
                desc = f"{kind} {mode} {os.major(st.st_rdev)},{os.minor(st.st_rdev)}"
            lines[os.path.relpath(path, top)] = desc
    return lines


def extract(work, members, *args, into="t", **kw):
    """Writes the archive of MEMBERS and extracts it into WORK/INTO."""
    (work / into).mkdir(exist_ok=True)
    (work / "a.tar").write_bytes(archive(*members))
    return tar("-xf", "a.tar", "-C", into, *args, **kw)


# ---- Member types ----

def test_every_member_type(work):
    members = [
        dir_("d/", 0o750), reg("d/f", b"data", 0o640), hard("d/h", "d/f"), sym("d/l", "f"),
        header("fifo", typeflag=b"6", mode=0o600, mtime=MAY_2010),
        reg("c1", b"one", typeflag=b"7"), reg("c2", b"two", typeflag=b"7"),
        reg("u", b"odd", typeflag=b"Z"), reg("empty"), reg("slash/", typeflag=b"0"),
        reg("a/b/c", b"deep"), reg("old", b"v7", magic=b""),
        header("label", typeflag=b"V", mtime=MAY_2010),
    ]
    want = {
        "d": "d 0750", "d/f": "- 0640 b'data'", "d/h": "- 0640 b'data'", "d/l": "l f",
        "fifo": "p 0600", "c1": "- 0644 b'one'", "c2": "- 0644 b'two'", "u": "- 0644 b'odd'",
        "empty": "- 0644 b''", "slash": "d 0644", "a": "d 0755", "a/b": "d 0755",
        "a/b/c": "- 0644 b'deep'", "old": "- 0644 b'v7'",
    }
    if ROOT:
        members += [header("chr", typeflag=b"3", devmajor=1, devminor=3, mtime=MAY_2010),
                    header("blk", typeflag=b"4", devmajor=7, devminor=200, mtime=MAY_2010)]
        want.update({"chr": "c 0644 1,3", "blk": "b 0644 7,200"})
    r = extract(work, members)
    assert errors(r) == (err("Extracting contiguous files as regular files")
                         + err("u: Unknown file type `Z', extracted as normal file"))
    assert r.returncode == 0
    assert tree(work / "t") == want
    assert os.stat(work / "t/d/f").st_ino == os.stat(work / "t/d/h").st_ino
    assert os.stat(work / "t/d/f").st_mtime == MAY_2010
    assert os.stat(work / "t/d").st_mtime == MAY_2010
    # Parents made on the way get neither the member's times nor its mode.
    assert os.stat(work / "t/a").st_mtime > MAY_2010


def test_warnings_can_be_switched_off(work):
    r = extract(work, [reg("c", typeflag=b"7"), reg("u", typeflag=b"Z")],
                "--warning=no-contiguous-cast", "--warning=no-unknown-cast")
    assert (errors(r), r.returncode) == ("", 0)


@pytest.mark.parametrize("args,out", [([], b""), (["-O"], b"ok")], ids=["to-files", "to-stdout"])
def test_volume_header_with_sparse_records_is_not_a_sparse_member(work, args, out):
    """A volume header is never data, whatever records come before it."""
    volume = pax_member("vol", [(b"KEB.sparse.numblocks", b"1"), (b"KEB.sparse.map", b"0,6"),
                                (b"KEB.sparse.realsize", b"6")],
                        b"VOLDAT", typeflag=b"V")
    (work / "t").mkdir()
    (work / "a.tar").write_bytes(archive(volume, reg("a.txt", b"ok")))
    r = tar("-xf", "../a.tar", *args, "a.txt", cwd=work / "t")
    assert (errors(r), r.returncode, r.stdout) == ("", 0, out)
    assert tree(work / "t") == ({} if args else {"a.txt": "- 0644 b'ok'"})


def test_missing_parents_are_reported_at_high_verbosity(work):
    r = extract(work, [reg("a/b/c", b"x")], "-vv")
    made = "Creating directory:".rjust(36)
    assert r.stdout.decode() == (
        f"-rw-r--r-- 0/0 {'1':>15} 2010-05-01 12:00 a/b/c\n"
        f"drwxr-xr-x {made} a\n"
        f"drwxr-xr-x {made} a/b\n")
    r = tar("-xvf", "a.tar", "-C", "t", "--overwrite")
    assert r.stdout.decode() == "a/b/c\n"


@pytest.mark.parametrize("continued", [
    header("part", typeflag=b"M", size=0, mtime=MAY_2010),
    # The data of a continued member is skipped, not read as headers.
    member("part", reg("smuggled", b"bad"), typeflag=b"M", mtime=MAY_2010),
], ids=["empty", "data-holding-a-header"])
def test_header_kinds_that_are_not_files(work, continued):
    r = extract(work, [continued, reg("after", b"ok")])
    assert errors(r) == err("part: Cannot extract -- file is continued from another volume") + EXITING
    assert r.returncode == 2
    assert tree(work / "t") == {"after": "- 0644 b'ok'"}


# ---- Peers and this system's own archives ----

def make_source(top, v7=False):
    """A tree with every kind of file the peers store; V7 leaves out what
    that format cannot hold."""
    top.mkdir()
    (top / "plain").write_bytes(b"plain data\n")
    (top / "empty").write_bytes(b"")
    (top / "exec").write_bytes(b"#!/bin/sh\n")
    os.chmod(top / "exec", 0o755)
    (top / "setid").write_bytes(b"s")
    os.chmod(top / "setid", 0o6755)
    (top / "été-ü.txt").write_bytes("non-ASCII".encode())
    os.link(top / "plain", top / "hardlink")
    os.symlink("plain", top / "symlink")
    os.symlink("/nowhere/at/all", top / "abslink")
    (top / "ro").mkdir()
    (top / "ro" / "inside").write_bytes(b"in a read-only directory")
    os.chmod(top / "ro", 0o555)
    if not v7:
        os.mkfifo(top / "fifo")
        deep = top / ("long-directory-name-" * 4) / ("another-long-component-" * 3)
        deep.mkdir(parents=True)
        (deep / "file-with-a-long-name.txt").write_bytes(b"long")
    stamp = (MAY_2010 * 10**9, MAY_2010 * 10**9 + 123456789)
    for dirpath, dirnames, filenames in os.walk(top, topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), ns=stamp, follow_symlinks=False)
    os.utime(top, ns=stamp)


def peer_archive(peer, fmt, src, out):
    if peer == "bsdtar":
        subprocess.run(["bsdtar", "--format", fmt, "-cf", str(out), "-C", str(src), "."],
                       check=True, stderr=subprocess.DEVNULL)
    elif peer == "tarfile":
        fmts = {"ustar": tarfile.USTAR_FORMAT, "pax": tarfile.PAX_FORMAT}
        with tarfile.open(out, "w", format=fmts[fmt]) as t:
            t.add(src, arcname=".")
    else:
        r = tar("-cf", out, "-C", src, ".")
        assert r.returncode == 0, r.stderr


PEERS = [("bsdtar", "ustar"), ("bsdtar", "pax"), ("bsdtar", "v7"),
         ("tarfile", "ustar"), ("tarfile", "pax"), ("self", "keb")]


@pytest.mark.skipif(shutil.which("bsdtar") is None, reason="bsdtar is not installed")
@pytest.mark.parametrize("peer,fmt", PEERS, ids=[f"{p}-{f}" for p, f in PEERS])
def test_round_trip(work, peer, fmt):
    src = work / "src"
    make_source(src, v7=fmt == "v7")
    if ROOT:
        os.chown(src / "plain", 1234, 5678)
    peer_archive(peer, fmt, src, work / "a.tar")
    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out")
    assert (errors(r), r.returncode) == ("", 0)

    want = tree(src)
    if not ROOT:
        want = {k: re.sub(r"^- 6755", "- 0755", v) for k, v in want.items()}
    assert tree(work / "out") == want
    out = work / "out"
    assert os.stat(out / "plain").st_ino == os.stat(out / "hardlink").st_ino
    if ROOT:
        st = os.stat(out / "plain")
        assert (st.st_uid, st.st_gid) == (1234, 5678)
    ns = os.stat(out / "ro" / "inside").st_mtime_ns
    if fmt == "pax" and peer == "bsdtar":
        assert ns == MAY_2010 * 10**9 + 123456789
    else:
        assert ns // 10**9 == MAY_2010
    # Directories keep their times, whatever order the writer chose (bsdtar
    # comes back to a directory after its siblings), also when their
    # attributes wait for the end.
    (work / "late").mkdir()
    r = tar("-xf", "a.tar", "-C", "late", "--delay-directory-restore")
    assert (errors(r), r.returncode) == ("", 0)
    assert tree(work / "late") == want
    for top in [work / "late", out]:
        for dirpath, _, _ in os.walk(top):
            assert os.stat(dirpath).st_mtime_ns // 10**9 == MAY_2010, dirpath


@pytest.fixture
def shared_dir():
    """A directory an ordinary user can work in."""
    top = tempfile.mkdtemp(prefix="extract", dir="/tmp")
    os.chmod(top, 0o777)
    yield top
    for dirpath, dirnames, _ in os.walk(top):
        for name in dirnames:
            os.chmod(os.path.join(dirpath, name), 0o700)
    shutil.rmtree(top)


def as_nobody(args, cwd, umask=0o022):
    """Runs the archiver as an ordinary user: nobody when the tests run as
    the super-user, else the user running them."""
    def become():
        os.umask(umask)
        if ROOT:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
    return subprocess.run([TAR, *args], cwd=cwd, env=BASE_ENV, preexec_fn=become,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


@pytest.mark.parametrize("opts,umask,want", [
    ([], 0o022, {"setid": "- 0755", "group": "- 0640", "ro": "d 0555", "ro/in": "- 0600"}),
    ([], 0o077, {"setid": "- 0700", "group": "- 0600", "ro": "d 0500", "ro/in": "- 0600"}),
    (["-p"], 0o077, {"setid": "- 6755", "group": "- 0640", "ro": "d 0555", "ro/in": "- 0600"}),
])
def test_permissions_of_an_ordinary_user(shared_dir, opts, umask, want):
    """Without -p the creation mask applies and set-id bits go; with -p the
    archive's modes are kept. A read-only directory is filled all the same."""
    data = archive(reg("setid", b"s", 0o6755), reg("group", b"g", 0o640),
                   dir_("ro/", 0o555), reg("ro/in", b"i", 0o600))
    with open(os.path.join(shared_dir, "a.tar"), "wb") as f:
        f.write(data)
    out = os.path.join(shared_dir, "out")
    os.mkdir(out)
    if ROOT:
        os.chown(out, NOBODY, NOBODY)
    r = as_nobody(["-xf", "../a.tar", *opts], cwd=out, umask=umask)
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    got = {k: " ".join(v.split()[:2]) for k, v in tree(out).items()}
    assert got == want
    assert os.stat(os.path.join(out, "group")).st_uid == (NOBODY if ROOT else os.getuid())


def test_same_owner_for_an_ordinary_user(shared_dir):
    """The owner cannot be changed, and the bits held back for the change
    are given back all the same."""
    with open(os.path.join(shared_dir, "a.tar"), "wb") as f:
        f.write(archive(reg("f", b"x", 0o640, uid=0, gid=0)))
    r = as_nobody(["-xf", "a.tar", "--same-owner"], cwd=shared_dir)
    assert r.returncode == 2
    assert errors(r) == (err("f: Cannot change ownership to uid 0, gid 0: "
                             + os.strerror(1)) + EXITING)
    assert stat.S_IMODE(os.stat(os.path.join(shared_dir, "f")).st_mode) == 0o640


# ---- Attributes ----

@pytest.mark.parametrize("delay", [[], ["--delay-directory-restore"]])
def test_late_member_of_a_read_only_directory(shared_dir, delay):
    """A member that comes back to a read-only directory after the archive
    has moved on past it is made all the same: an ordinary user gets the
    directory's write permission back for it, and the directory ends
    read-only with its time, as with --delay-directory-restore."""
    with open(os.path.join(shared_dir, "a.tar"), "wb") as f:
        f.write(archive(dir_("d/", 0o555), reg("d/f", b"f"), reg("e", b"e"), reg("d/g", b"g")))
    out = os.path.join(shared_dir, "out")
    os.mkdir(out)
    if ROOT:
        os.chown(out, NOBODY, NOBODY)
    r = as_nobody(["-xf", "../a.tar", *delay], cwd=out)
    assert (errors(r), r.returncode) == ("", 0)
    want = {"d": "d 0555", "d/f": "- 0644 b'f'", "e": "- 0644 b'e'", "d/g": "- 0644 b'g'"}
    assert tree(out) == want
    assert os.stat(os.path.join(out, "d")).st_mtime == MAY_2010


@pytest.mark.skipif(not ROOT, reason="only the super-user gives files away")
@pytest.mark.parametrize("fields,opts,owner", [
    ({"uname": b"nobody", "uid": 1234}, [], NOBODY),
    ({"uname": b"nobody", "uid": 1234}, ["--numeric-owner"], 1234),
    ({"uname": b"nobody", "uid": 1234}, ["--no-same-owner"], 0),
    ({"uname": b"no-such-user-here", "uid": 1234}, [], 1234),
    ({"uname": b"nobody", "uid": 1234, "magic": b""}, [], 1234),
])
def test_owner(work, fields, opts, owner):
    r = extract(work, [reg("f", b"x", 0o4755, **fields)], *opts)
    assert (errors(r), r.returncode) == ("", 0)
    st = os.stat(work / "t/f")
    assert st.st_uid == owner
    # The set-id bit the owner change clears is given back afterwards.
    assert stat.S_IMODE(st.st_mode) == 0o4755


def test_times(work):
    before = time.time()
    r = extract(work, [reg("f", b"x"), dir_("d/")])
    assert (errors(r), r.returncode) == ("", 0)
    st = os.stat(work / "t/f")
    assert st.st_mtime == MAY_2010
    # The access time is when the run started.
    assert before - 1 <= st.st_atime <= time.time() + 1
    (work / "t2").mkdir()
    r = tar("-xf", "a.tar", "-C", "t2", "-m")
    assert (errors(r), r.returncode) == ("", 0)
    assert os.stat(work / "t2/f").st_mtime >= before - 1
    assert os.stat(work / "t2/d").st_mtime >= before - 1


def test_time_stamp_warnings(work):
    future = int(time.time()) + 3600
    before = time.time()
    r = extract(work, [reg("old", b"x", mtime=0), reg("new", b"y", mtime=future)])
    after = time.time()
    text = errors(r)
    assert r.returncode == 0
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(future))
    m = re.fullmatch(re.escape(err("old: implausibly old time stamp 1970-01-01 00:00:00"))
                     + re.escape(f"{PROG}: new: time stamp {stamp} is ")
                     + r"(\d+(\.\d+)?) s in the future\n", text)
    assert m, text
    # The distance is taken from the clock as the member is restored, a
    # reading that lies between the two taken around the run.
    assert future - after <= float(m[1]) <= future - before
    r = tar("-xf", "a.tar", "-C", "t", "--warning=no-timestamp")
    assert errors(r) == ""


def test_nanosecond_times_from_pax_records(work):
    r = extract(work, [pax_member("f", [(b"mtime", b"1272715200.123456789")], b"x")])
    assert (errors(r), r.returncode) == ("", 0)
    assert os.stat(work / "t/f").st_mtime_ns == 1272715200123456789


def prompts(proc):
    """The names --interactive asks about, one at a time, as they come."""
    while True:
        text = b""
        while not text.endswith(b"?"):
            c = proc.stdout.read(1)
            if not c:
                return
            text += c
        yield text.decode()


@pytest.mark.parametrize("delay,set_at_e", [([], True), (["--delay-directory-restore"], False)])
def test_directory_attributes_wait_for_its_members(work, delay, set_at_e):
    """A directory's times are set once the archive moves on past its
    members (at "e"), or with --delay-directory-restore at the very end.
    The prompt of --interactive for the member after "e" shows which."""
    (work / "t").mkdir()
    (work / "a.tar").write_bytes(archive(dir_("d/", 0o750), reg("d/f", b"1"), reg("e", b"2"),
                                         reg("x", b"3")))
    proc = subprocess.Popen([TAR, "-xwf", "a.tar", "-C", "t", *delay], cwd=work, env=BASE_ENV,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for prompt in prompts(proc):
        if prompt == "extract `x'?":
            assert (os.stat(work / "t/d").st_mtime == MAY_2010) == set_at_e
        proc.stdin.write(b"y\n")
        proc.stdin.flush()
    assert proc.wait(timeout=10) == 0
    st = os.stat(work / "t/d")
    assert (st.st_mtime, stat.S_IMODE(st.st_mode)) == (MAY_2010, 0o750)


@pytest.mark.parametrize("delay", [[], ["--delay-directory-restore"]])
def test_member_after_its_directory_was_finished(work, delay):
    """Some writers store a directory's subdirectories before its files: a
    member that comes back to a finished directory is made in it, and the
    directory gets its time again when extraction leaves it once more, or
    with --delay-directory-restore at the end."""
    members = [dir_("d/", 0o750), dir_("d/sub/"), reg("e", b"2"), reg("d/g", b"3"),
               reg("d/sub/h", b"4")]
    r = extract(work, members, *delay)
    assert (errors(r), r.returncode) == ("", 0)
    for d in ("t/d", "t/d/sub"):
        assert os.stat(work / d).st_mtime == MAY_2010, d
    assert stat.S_IMODE(os.stat(work / "t/d").st_mode) == 0o750
    assert (work / "t/d/g").read_bytes() == b"3" and (work / "t/d/sub/h").read_bytes() == b"4"


def test_fatal_error_still_sets_pending_directory_attributes(work):
    data = archive(dir_("d/", 0o700), reg("d/f", b"x"), reg("z", b"y" * 20000))[:4096]
    (work / "t").mkdir()
    r = tar("-xf", "-", "-C", "t", "d", input=data)
    assert r.returncode == 2
    assert errors(r).endswith(err("Unexpected EOF in archive") + FATAL)
    st = os.stat(work / "t/d")
    assert (st.st_mtime, stat.S_IMODE(st.st_mode)) == (MAY_2010, 0o700)


# ---- Deferred links ----

@pytest.mark.parametrize("delay", [[], ["--delay-directory-restore"]])
def test_symbolic_link_followed_by_a_hard_link_to_it(work, delay):
    r = extract(work, [dir_("d/"), sym("d/s", "/etc/hostname"), hard("d/h", "d/s"), dir_("e/")],
                *delay)
    assert (errors(r), r.returncode) == ("", 0)
    t = work / "t"
    assert os.readlink(t / "d/h") == "/etc/hostname"
    assert os.lstat(t / "d/h").st_ino == os.lstat(t / "d/s").st_ino
    # The directory got its time after the links were made in it.
    assert os.stat(t / "d").st_mtime == MAY_2010


def test_placeholder_replaced_by_a_later_member_is_left(work):
    r = extract(work, [sym("l", "../up"), reg("l", b"regular"), sym("m", "x")])
    assert (errors(r), r.returncode) == ("", 0)
    assert tree(work / "t") == {"l": "- 0644 b'regular'", "m": "l x"}


def test_link_that_cannot_take_its_place_is_reported(work):
    (work / "t").mkdir()
    (work / "t/busy").mkdir()
    (work / "t/busy/x").write_bytes(b"")
    r = extract(work, [sym("busy", "target")])
    assert r.returncode == 2
    assert errors(r) == (err(f"busy: Cannot create symlink to `target': {os.strerror(17)}")
                         + EXITING)


# ---- Overwrite policies ----

def setup_file(t):
    (t / "f").write_bytes(b"old")
    os.link(t / "f", t / "other")
    os.utime(t / "f", (MAY_2010 + 100, MAY_2010 + 100))


def setup_full_dir(t):
    (t / "f").mkdir()
    (t / "f/keep").write_bytes(b"k")
    os.chmod(t / "f", 0o700)


def setup_empty_dir(t):
    (t / "f").mkdir()
    os.chmod(t / "f", 0o700)


NEW = reg("f", b"new")
NEWDIR = dir_("f/", 0o751)

POLICIES = [
    # id, setup, member, options, stderr, status, f, other (None: unchecked)
    ("default replaces", setup_file, NEW, [], "", 0, "- 0644 b'new'", "- 0644 b'old'"),
    ("overwrite in place", setup_file, NEW, ["--overwrite"], "", 0, "- 0644 b'new'",
     "- 0644 b'new'"),
    ("keep old files", setup_file, NEW, ["-k"], "", 0, "- 0644 b'old'", None),
    ("keep newer files", setup_file, NEW, ["--keep-newer-files"],
     err("Current `f' is newer or same age"), 0, "- 0644 b'old'", None),
    ("keep newer, older file", setup_file, reg("f", b"new", mtime=MAY_2010 + 200),
     ["--keep-newer-files"], "", 0, "- 0644 b'new'", None),
    ("a directory is never newer", setup_empty_dir, NEW, ["--keep-newer-files"], "", 0,
     "- 0644 b'new'", None),
    ("unlink first", setup_file, NEW, ["-U"], "", 0, "- 0644 b'new'", "- 0644 b'old'"),
    ("unlink first, full directory", setup_full_dir, NEWDIR, ["-U"],
     err(f"f: Cannot unlink: {os.strerror(39)}") + EXITING, 2, "d 0700", None),
    ("recursive unlink", setup_full_dir, NEWDIR, ["--recursive-unlink"], "", 0, "d 0751", None),
    ("file over a full directory", setup_full_dir, NEW, [],
     err(f"f: Cannot open: {os.strerror(17)}") + EXITING, 2, "d 0700", None),
    ("directory over a directory", setup_full_dir, NEWDIR, [], "", 0, "d 0751", None),
    ("no overwrite dir, full", setup_full_dir, NEWDIR, ["--no-overwrite-dir"], "", 0, "d 0700",
     None),
    ("no overwrite dir, empty", setup_empty_dir, NEWDIR, ["--no-overwrite-dir"], "", 0, "d 0751",
     None),
    ("keep old directory", setup_full_dir, NEWDIR, ["-k"], "", 0, "d 0700", None),
    ("hard link over itself", setup_file, hard("f", "f"), [], "", 0, "- 0644 b'old'", None),
    ("hard link over a full directory", setup_full_dir, hard("f", "other"), [],
     err(f"f: Cannot hard link to `other': {os.strerror(17)}") + EXITING, 2, "d 0700", None),
    ("same, incremental", setup_full_dir, hard("f", "other"), ["-G"], "", 0, "d 0700", None),
]


@pytest.mark.parametrize("name,setup,new,opts,errtext,status,want_f,want_other", POLICIES,
                         ids=[p[0] for p in POLICIES])
def test_overwrite_policy(work, name, setup, new, opts, errtext, status, want_f, want_other):
    t = work / "t"
    t.mkdir()
    setup(t)
    if not (t / "other").exists():
        (t / "other").write_bytes(b"o")
    r = extract(work, [new], *opts)
    assert (errors(r), r.returncode) == (errtext, status)
    got = tree(t)
    assert got["f"] == want_f
    if want_other:
        assert got["other"] == want_other


# ---- Backups ----

BACKUPS = [
    # options, environment, existing names, names after
    (["--backup=simple"], {}, [], ["f", "f~"]),
    (["--suffix=.bak"], {}, [], ["f", "f.bak"]),
    (["--backup=simple"], {"SIMPLE_BACKUP_SUFFIX": ".old"}, [], ["f", "f.old"]),
    (["--backup=numbered"], {}, ["f.~1~", "f.~9~"], ["f", "f.~1~", "f.~10~", "f.~9~"]),
    (["--backup=existing"], {}, [], ["f", "f~"]),
    (["--backup=existing"], {}, ["f.~2~"], ["f", "f.~2~", "f.~3~"]),
    (["--backup"], {}, [], ["f", "f~"]),
    (["--backup"], {"VERSION_CONTROL": "numbered"}, [], ["f", "f.~1~"]),
    (["--backup=simple", "-O"], {}, [], ["f"]),
]


@pytest.mark.parametrize("opts,env,existing,after", BACKUPS)
def test_backups(work, opts, env, existing, after):
    t = work / "t"
    t.mkdir()
    (t / "f").write_bytes(b"old")
    for name in existing:
        (t / name).write_bytes(b"older")
    r = extract(work, [reg("f", b"new")], *opts, env=env)
    assert (errors(r), r.returncode) == ("", 0)
    assert sorted(os.listdir(t)) == sorted(after)
    backup = [n for n in after if n not in existing and n != "f"]
    if backup:
        assert (t / backup[0]).read_bytes() == b"old"
        assert (t / "f").read_bytes() == b"new"


def test_backup_is_reported_and_undone_when_extraction_fails(work):
    t = work / "t"
    t.mkdir()
    (t / "f").write_bytes(b"old")
    r = extract(work, [hard("f", "missing")], "-v", "--backup")
    assert r.returncode == 2
    assert r.stdout.decode() == "f\nRenaming `f' to `f~'\nRenaming `f~' back to `f'\n"
    assert errors(r) == err(f"f: Cannot hard link to `missing': {os.strerror(2)}") + EXITING
    assert sorted(os.listdir(t)) == ["f"] and (t / "f").read_bytes() == b"old"


# ---- Output selection ----

def test_to_stdout(work):
    members = [reg("a", b"one,"), dir_("d/"), sym("l", "a"), hard("h", "a"),
               header("p", typeflag=b"6", mtime=MAY_2010), reg("c", b"two,", typeflag=b"7"),
               reg("u", b"skipped", typeflag=b"Z"), reg("b", b"three")]
    r = extract(work, members, "-O", "-v")
    assert r.stdout == b"one,two,three"
    assert errors(r) == ("a\nd/\nl\nh\np\nc\nu\n"
                         + err("u: Unknown file type `Z', extracted as normal file") + "b\n")
    assert r.returncode == 0
    assert os.listdir(work / "t") == []


@pytest.mark.parametrize("strip,names", [
    (1, {"b": "d 0755", "b/c": "- 0644 b'x'", "h": "- 0644 b'x'"}),
    (2, {"c": "- 0644 b'x'"}),
    (3, {}),
])
def test_strip_components(work, strip, names):
    r = extract(work, [reg("a/b/c", b"x"), hard("a/h", "a/b/c")], f"--strip-components={strip}")
    assert (errors(r), r.returncode) == ("", 0)
    assert tree(work / "t") == names


def test_interactive(work):
    (work / "t").mkdir()
    (work / "a.tar").write_bytes(archive(reg("yes", b"1"), reg("no", b"2")))
    r = tar("-xwf", "a.tar", "-C", "t", input=b"y\nn\n")
    assert r.stdout.decode() == "extract `yes'?extract `no'?"
    assert os.listdir(work / "t") == ["yes"]


def test_standard_input_and_directory(work):
    (work / "t").mkdir()
    r = tar("-xvf", "-", "-C", "t", input=archive(reg("x/y", b"data")))
    assert (r.stdout.decode(), errors(r), r.returncode) == ("x/y\n", "", 0)
    assert (work / "t/x/y").read_bytes() == b"data"


def test_to_command(work):
    members = [reg("a", b"one,"), dir_("d/"), sym("l", "a"), reg("d/b", b"two")]
    r = extract(work, members, "--to-command", 'echo "$TAR_FILENAME $TAR_SIZE" >> ../log; cat >> ../data')
    assert (errors(r), r.returncode) == ("", 0)
    assert (work / "log").read_text() == "a 4\nd/b 3\n"
    assert (work / "data").read_bytes() == b"one,two"
    assert os.listdir(work / "t") == []


def test_each_directory_option_keeps_its_members(work):
    """Members given after different -C options land in their directories,
    and what waits for the end (directory times, links) is done there too."""
    for d in ("d1", "d2"):
        (work / d).mkdir()
    (work / "a.tar").write_bytes(archive(dir_("x/", 0o750), sym("x/l", "/abs"), reg("y", b"why")))
    r = tar("-xf", "a.tar", "-C", work / "d1", "x", "-C", work / "d2", "y")
    assert (errors(r), r.returncode) == ("", 0)
    assert tree(work / "d1") == {"x": "d 0750", "x/l": "l /abs"}
    assert tree(work / "d2") == {"y": "- 0644 b'why'"}
    assert os.stat(work / "d1/x").st_mtime == MAY_2010


# ---- Damaged archives ----

def test_truncated_data_leaves_no_complete_looking_file(work):
    data = archive(reg("good", b"g" * 100), reg("cut", b"c" * 30000))[:512 * 8]
    for how in ("file", "stdin"):
        shutil.rmtree(work / "t", ignore_errors=True)
        (work / "t").mkdir()
        (work / "a.tar").write_bytes(data)
        if how == "file":
            r = tar("-xf", "a.tar", "-C", "t")
        else:
            r = tar("-xf", "-", "-C", "t", input=data)
        assert (errors(r), r.returncode) == (err("Unexpected EOF in archive") + EXITING, 2), how
        assert tree(work / "t") == {"good": "- 0644 b'" + "g" * 100 + "'"}, how


def test_damaged_header_is_skipped_and_the_rest_extracted(work):
    bad = bytearray(reg("bad", b"zzz"))
    bad[0] ^= 0x55
    r = extract(work, [reg("one", b"1"), bytes(bad), reg("two", b"2")])
    assert (errors(r), r.returncode) == (err("Skipping to next header") + EXITING, 2)
    assert tree(work / "t") == {"one": "- 0644 b'1'", "two": "- 0644 b'2'"}


def test_interrupted_extraction_removes_the_partial_file(work):
    (work / "t").mkdir()
    proc = subprocess.Popen([TAR, "-xf", "-", "-C", "t"], cwd=work, env=BASE_ENV,
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(header("big", size=10**7, mtime=MAY_2010) + b"x" * 10240 * 4)
    proc.stdin.flush()
    deadline = time.time() + 10
    while not (work / "t/big").exists() and time.time() < deadline:
        time.sleep(0.01)
    assert (work / "t/big").exists()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    proc.stdin.close()
    assert proc.returncode == -signal.SIGTERM
    assert os.listdir(work / "t") == []


# ---- Times of symbolic links ----

@pytest.mark.parametrize("opts", [[], ["-P"], ["--delay-directory-restore"]])
def test_symbolic_links_get_their_own_times(work, opts):
    """A link gets the member's time on itself, not on what it points to,
    whether it is made at once or (by default) at the end of the run, and
    also where a later hard link takes the name of a link made at the end."""
    link_time, target_time = MAY_2010 - 86400, MAY_2010 + 3600
    members = [reg("target", b"t", mtime=target_time),
               header("d/rel", typeflag=b"2", linkname=b"../target", mode=0o777, mtime=link_time),
               header("abs", typeflag=b"2", linkname=b"/nowhere", mode=0o777, mtime=link_time),
               hard("h", "abs")]
    r = extract(work, members, *opts)
    assert (errors(r), r.returncode) == ("", 0)
    t = work / "t"
    got = {n: os.lstat(t / n).st_mtime for n in ("d/rel", "abs", "h")}
    assert got == {"d/rel": link_time, "abs": link_time, "h": link_time}
    assert os.stat(t / "d/rel").st_mtime == target_time
    before = time.time()
    r = tar("-xf", "a.tar", "-C", "t", "-m", *opts)
    assert (errors(r), r.returncode) == ("", 0)
    assert os.lstat(t / "abs").st_mtime >= before - 1


# ---- Directories entered again ----

ROOT_TIME, SUB_TIME = MAY_2010 - 7200, MAY_2010 - 3600

# The order bsdtar stores a tree in: a subdirectory's entry among its
# siblings, its contents after them; then a member away from both, and the
# subdirectory entered a third time.
COMEBACK = [dir_("root/", 0o750, mtime=ROOT_TIME), reg("root/b", b"b"),
            dir_("root/sub/", 0o700, mtime=SUB_TIME), reg("root/a", b"a"),
            reg("root/sub/x", b"x"), reg("e", b"e"), reg("root/sub/y", b"y")]
COMEBACK_TREE = {"root": "d 0750", "root/b": "- 0644 b'b'", "root/a": "- 0644 b'a'",
                 "root/sub": "d 0700", "root/sub/x": "- 0644 b'x'", "root/sub/y": "- 0644 b'y'",
                 "e": "- 0644 b'e'"}


@pytest.mark.parametrize("extra,opts", [
    ([], []),
    ([], ["--delay-directory-restore"]),
    # The times of extraction stay: none are given back either.
    ([], ["-m"]),
    # A link made at the end in the directory entered again.
    ([sym("root/sub/l", "/nowhere")], []),
    # Entered again through a name spelt otherwise.
    ([reg("./root//sub/z", b"z")], []),
    # A directory made on the way in a directory entered again.
    ([reg("root/new/f", b"f")], []),
])
def test_directory_entered_again_keeps_its_attributes(work, extra, opts):
    before = time.time()
    r = extract(work, COMEBACK + extra, *opts)
    assert (errors(r), r.returncode) == ("", 0)
    got = tree(work / "t")
    assert {k: got.get(k) for k in COMEBACK_TREE} == COMEBACK_TREE
    times = {d: os.stat(work / "t" / d).st_mtime for d in ("root", "root/sub")}
    if "-m" in opts:
        assert min(times.values()) >= before - 1, times
    else:
        assert times == {"root": ROOT_TIME, "root/sub": SUB_TIME}


def test_directory_entered_again_through_a_users_link(work):
    """The member that comes back names the directory by the user's link to
    it; the directory it leads to, beneath the target, gets its times back."""
    (work / "t" / "real").mkdir(parents=True)
    os.symlink("real", work / "t" / "u")
    r = extract(work, [dir_("u/", 0o750, mtime=ROOT_TIME), reg("u/a", b"a"),
                       reg("e", b"e"), reg("u/b", b"b")])
    assert (errors(r), r.returncode) == ("", 0)
    assert os.readlink(work / "t" / "u") == "real"
    st = os.stat(work / "t" / "real")
    assert (oct(st.st_mode & 0o7777), st.st_mtime) == ("0o750", ROOT_TIME)
    assert sorted(os.listdir(work / "t" / "real")) == ["a", "b"]


def test_read_only_directories_entered_again_by_an_ordinary_user(shared_dir):
    """Each time a member comes back, the directories it enters get their
    owner's write permission back, and lose it again when it is left."""
    members = [dir_("root/", 0o555, mtime=ROOT_TIME), reg("root/b", b"b"),
               dir_("root/sub/", 0o555, mtime=SUB_TIME), reg("root/a", b"a"),
               reg("root/sub/x", b"x"), reg("e", b"e"), reg("root/sub/y", b"y"),
               dir_("root/sub/deep/", 0o500), reg("f", b"f"), reg("root/sub/deep/z", b"z")]
    with open(os.path.join(shared_dir, "a.tar"), "wb") as f:
        f.write(archive(*members))
    out = os.path.join(shared_dir, "out")
    os.mkdir(out)
    if ROOT:
        os.chown(out, NOBODY, NOBODY)
    r = as_nobody(["-xf", "../a.tar"], cwd=out)
    assert (errors(r), r.returncode) == ("", 0)
    assert tree(out) == {
        "root": "d 0555", "root/b": "- 0644 b'b'", "root/a": "- 0644 b'a'",
        "root/sub": "d 0555", "root/sub/x": "- 0644 b'x'", "root/sub/y": "- 0644 b'y'",
        "root/sub/deep": "d 0500", "root/sub/deep/z": "- 0644 b'z'",
        "e": "- 0644 b'e'", "f": "- 0644 b'f'"}
    times = {d: os.stat(os.path.join(out, d)).st_mtime for d in ("root", "root/sub")}
    assert times == {"root": ROOT_TIME, "root/sub": SUB_TIME}


@pytest.mark.skipif(shutil.which("bsdtar") is None, reason="bsdtar is not installed")
def test_many_directories_bsdtar_comes_back_to(work):
    src = work / "src"
    for i in range(80):
        (src / f"d{i}" / "sub").mkdir(parents=True)
        (src / f"d{i}" / "f").write_bytes(b"f")
        (src / f"d{i}" / "sub" / "g").write_bytes(b"g")
    for dirpath, _, _ in os.walk(src, topdown=False):
        os.utime(dirpath, (MAY_2010, MAY_2010))
    subprocess.run(["bsdtar", "-cf", "a.tar", "-C", "src", "."], check=True)
    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out")
    assert (errors(r), r.returncode) == ("", 0)
    assert tree(work / "out") == tree(src)
    late = [d for d, _, _ in os.walk(work / "out") if os.stat(d).st_mtime != MAY_2010]
    assert late == []


# Files the super-user creates already carry its own user and group, or a
# set-group-id directory's group: only what differs from that is changed.
BORN_OWNED = [reg("plain", b"p", 0o644), reg("setuid", b"s", 0o4755), reg("private", b"q", 0o600),
              reg("open", b"o", 0o666), reg("group", b"g", 0o640, gid=1234),
              reg("user", b"u", 0o640, uid=1234)]


@pytest.mark.skipif(not ROOT, reason="only the super-user creates files for others")
@pytest.mark.parametrize("setgid", [False, True], ids=["plain directory", "set-group-id directory"])
def test_new_files_get_the_archived_owner_and_mode(work, setgid):
    (work / "a.tar").write_bytes(archive(*BORN_OWNED))
    out = work / "out"
    out.mkdir()
    if setgid:
        os.chown(out, 0, 1234)
        os.chmod(out, 0o2775)
    r = tar("-xf", "a.tar", "-C", "out")
    assert (errors(r), r.returncode) == ("", 0)
    got = {n: (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
           for n in os.listdir(out) for st in [os.stat(out / n)]}
    assert got == {"plain": (0, 0, 0o644), "setuid": (0, 0, 0o4755), "private": (0, 0, 0o600),
                   "open": (0, 0, 0o666), "group": (0, 1234, 0o640), "user": (1234, 0, 0o640)}


@pytest.mark.skipif(not ROOT or not shutil.which("strace"),
                    reason="counts the super-user's calls")
def test_new_files_born_owned_take_no_owner_or_mode_calls(work):
    (work / "a.tar").write_bytes(archive(*BORN_OWNED))
    (work / "out").mkdir()
    r = subprocess.run(["strace", "-f", "-o", "trace.txt",
                        "-e", "trace=fchown,fchmod,fchownat,fchmodat",
                        TAR, "-xf", "a.tar", "-C", "out"], env=BASE_ENV, cwd=work)
    assert r.returncode == 0
    # Workers make the files, each trace line beginning with its thread.
    calls = [line.split("(")[0].split()[-1]
             for line in (work / "trace.txt").read_text().splitlines() if "(" in line]
    # The set-user-id bit needs its own call, the other user and group a
    # change of owner and then their mode.
    assert sorted(calls) == ["fchmod", "fchmod", "fchmod", "fchown", "fchown"]


@pytest.mark.skipif(not shutil.which("strace") or not os.path.isdir("/dev/shm"),
                    reason="traces the reservation of a large file's blocks")
def test_large_files_reserve_their_blocks_except_in_memory(work):
    (work / "a.tar").write_bytes(archive(reg("big", b"b" * (3 << 20))))
    memory = tempfile.mkdtemp(dir="/dev/shm")
    try:
        kind = subprocess.run(["stat", "-f", "-c", "%T", str(work)], stdout=subprocess.PIPE)
        on_disk = kind.stdout.strip() not in (b"tmpfs", b"ramfs")
        for place, want in [(work / "out", on_disk), (memory, False)]:
            os.makedirs(place, exist_ok=True)
            r = subprocess.run(["strace", "-o", str(work / "trace.txt"), "-e", "trace=fallocate",
                                TAR, "-xf", str(work / "a.tar"), "-C", str(place)], env=BASE_ENV)
            assert r.returncode == 0
            assert ("fallocate(" in (work / "trace.txt").read_text()) == want, place
            assert os.path.getsize(os.path.join(place, "big")) == 3 << 20
    finally:
        shutil.rmtree(memory)
