"""Creating archives: the walk, every file type, the header formats, the
options that shape members, and what happens when files misbehave."""
import gzip
import io
import os
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile

import pytest

from conftest import BASE_ENV, TAR, run, tar

PROG = TAR  # diagnostics name the program as invoked
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
IS_ROOT = os.geteuid() == 0
BSDTAR = shutil.which("bsdtar")


def err(text):
    return f"{PROG}: {text}\n"


def members(source):
    """(name, type, size, linkname) of each member of a path or a file object."""
    kw = {"fileobj": source} if isinstance(source, io.IOBase) else {"name": source}
    with tarfile.open(**kw, encoding="utf-8", errors="surrogateescape") as t:
        return [(m.name, m.type, m.size, m.linkname) for m in t]


def names(path):
    return [m[0] for m in members(path)]


def write(path, data=b"", mode=None, mtime=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mode is not None:
        path.chmod(mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


# ---------------------------------------------------------------------------
# Round trip: what the peers read back is what is on disk.

LONG_DIR = "d" * 60 + "/" + "e" * 70            # 131 bytes: needs a split or a long record
NON_ASCII = ["caf\u00e9", "\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb"]


def build_tree(top, fmt):
    """Every file type the format can hold, with odd names, owners and times."""
    write(top / "empty")
    write(top / "text", b"hello\n" * 100, mode=0o640)
    write(top / "block-exact", bytes(range(256)) * 2)
    write(top / "big", os.urandom(70000), mode=0o755)
    write(top / "sub" / "deeper" / "leaf", b"leaf")
    os.chown(top / "sub" / "deeper" / "leaf", 1234, 5678)  # ids without names
    os.symlink("text", top / "sym")
    os.symlink("nowhere/at/all", top / "dangling")
    os.link(top / "text", top / "sub" / "hardlink")
    os.utime(top / "text", ns=(1_500_000_000_123_456_789, 1_500_000_000_987_654_321))
    (top / "sub" / "emptydir").mkdir()
    if fmt != "v7":
        os.mkfifo(top / "fifo")
        if IS_ROOT:
            os.mknod(top / "chr", stat.S_IFCHR | 0o600, os.makedev(1, 3))
            os.mknod(top / "blk", stat.S_IFBLK | 0o600, os.makedev(7, 200))
        for n in NON_ASCII:
            write(top / n, n.encode())
        write(top / LONG_DIR / ("f" * 90), b"long")
    if fmt == "keb":
        write(top / ("g" * 80) / ("h" * 90) / ("i" * 100), b"very long")
        os.symlink("t" * 150, top / "longsym")
        os.link(top / ("g" * 80) / ("h" * 90) / ("i" * 100), top / "link-to-long")
    os.chmod(top / "sub", 0o2775)


def expected_type(st):
    for test, t in [(stat.S_ISREG, tarfile.REGTYPE), (stat.S_ISDIR, tarfile.DIRTYPE),
                    (stat.S_ISLNK, tarfile.SYMTYPE), (stat.S_ISCHR, tarfile.CHRTYPE),
                    (stat.S_ISBLK, tarfile.BLKTYPE), (stat.S_ISFIFO, tarfile.FIFOTYPE)]:
        if test(st.st_mode):
            return t
    raise AssertionError(st)


def check_against_disk(archive_bytes, root):
    """Every member matches the file of its name under ROOT, and every file
    under ROOT is a member."""
    seen = set()
    data_of = {}
    with tarfile.open(fileobj=io.BytesIO(archive_bytes), encoding="utf-8",
                      errors="surrogateescape") as t:
        for m in t:
            path = os.path.join(root, m.name)
            st = os.lstat(path)
            seen.add(os.path.normpath(m.name))
            assert (m.mode, m.uid, m.gid, m.mtime) == (
                stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, int(st.st_mtime)), m.name
            if m.type == tarfile.LNKTYPE:
                assert os.path.samefile(os.path.join(root, m.linkname), path), m.name
                assert m.linkname in data_of, "link before its target"
                continue
            kind = tarfile.REGTYPE if m.type == tarfile.AREGTYPE else m.type  # v7
            assert kind == expected_type(st), m.name
            if kind == tarfile.REGTYPE:
                data = t.extractfile(m).read()
                assert data == open(path, "rb").read(), m.name
                data_of[m.name] = data
            elif m.type == tarfile.SYMTYPE:
                assert m.linkname == os.readlink(path)
            elif m.type in (tarfile.CHRTYPE, tarfile.BLKTYPE):
                assert (m.devmajor, m.devminor) == (os.major(st.st_rdev), os.minor(st.st_rdev))
            if m.type != tarfile.DIRTYPE:
                assert m.size == (st.st_size if kind == tarfile.REGTYPE else 0), m.name
    on_disk = set()
    for dirpath, dirs, files in os.walk(os.path.join(root, "top")):
        for n in dirs + files:
            on_disk.add(os.path.relpath(os.path.join(dirpath, n), root))
    on_disk.add("top")
    assert seen == on_disk


@pytest.mark.parametrize("fmt", ["v7", "ustar", "keb"])
def test_round_trip_through_peers(work, fmt):
    build_tree(work / "top", fmt)
    r = tar(f"--format={fmt}", "-cf", "a.tar", "top")
    assert (r.stderr, r.returncode) == (b"", 0)
    archive_bytes = (work / "a.tar").read_bytes()
    assert len(archive_bytes) % 10240 == 0
    check_against_disk(archive_bytes, work)
    if BSDTAR:
        # The second peer reads our archive and writes what it understood as pax.
        r = run([BSDTAR, "-cf", "-", "--format=pax", "@a.tar"], cwd=work)
        assert r.returncode == 0, r.stderr
        check_against_disk(r.stdout, work)


def test_member_order_and_directory_members(work):
    write(work / "dir" / "a", b"x")
    write(work / "dir" / "sub" / "b", b"y")
    write(work / "dir" / "z", b"z")
    r = tar("-cf", "a.tar", "dir///")
    assert (r.stderr, r.returncode) == (b"", 0)
    got = members(work / "a.tar")
    assert got[0] == ("dir", tarfile.DIRTYPE, 0, "")
    # The entries in the system's listing order, each directory followed at
    # once by its contents.
    order = [g[0] for g in got]
    entries = [n for n in order if n.count("/") == 1]
    assert entries == ["dir/" + e for e in os.listdir(work / "dir")]
    assert order[order.index("dir/sub") + 1] == "dir/sub/b"
    header = (work / "a.tar").read_bytes()[:512]
    assert header[:5] == b"dir/\0" and header[156:157] == b"5"


def test_deterministic_output(work):
    for i in range(30):
        write(work / "t" / f"d{i % 4}" / f"f{i}", os.urandom(i * 37), mtime=1000 + i)
    os.symlink("f1", work / "t" / "d1" / "l")
    (work / "list").write_text("t/d0\nt/d1\nt/d2\nt/d3\n")
    args = ["--mtime=@86400", "--owner=0", "--group=0", "--format=keb", "-T", "list"]
    r1 = tar("-cf", "1.tar", *args)
    for p in (work / "t").rglob("*"):   # reading again changes access times, not the archive
        if p.is_file() and not p.is_symlink():
            p.read_bytes()
    r2 = tar("-cf", "2.tar", *args)
    assert r1.returncode == r2.returncode == 0
    assert (work / "1.tar").read_bytes() == (work / "2.tar").read_bytes()
    with tarfile.open(work / "1.tar") as t:
        assert {m.mtime for m in t} == {86400}


# ---------------------------------------------------------------------------
# Names.

def test_leading_slash_and_absolute_names(work):
    write(work / "f", b"x")
    os.link(work / "f", work / "g")
    absf, absg = str(work / "f"), str(work / "g")
    r = tar("-cf", "a.tar", absf, absg)
    assert r.stderr.decode() == (err("Removing leading `/' from member names")
                                 + err("Removing leading `/' from hard link targets"))
    assert members(work / "a.tar") == [(absf[1:], tarfile.REGTYPE, 1, ""),
                                       (absg[1:], tarfile.LNKTYPE, 0, absf[1:])]
    r = tar("-Pcf", "b.tar", absf, absg)
    assert (r.stderr, r.returncode) == (b"", 0)
    with tarfile.open(work / "b.tar") as t:
        assert [(m.name, m.linkname) for m in t] == [(absf, ""), (absg, absf)]


@pytest.mark.parametrize("fmt,args,status,errtext,want", [
    ("ustar", ["--format=ustar"], 2, "{sym}: link name is too long; not dumped",
     ["top", "top/f"]),
    ("v7", ["--format=v7"], 2, "{sym}: link name is too long; not dumped", ["top", "top/f"]),
    ("keb", [], 0, None, ["top", "top/f", "top/s"]),
], ids=["ustar", "v7", "keb"])
def test_long_link_target(work, fmt, args, status, errtext, want):
    target = "x" * 150
    write(work / "top" / "f")
    os.symlink(target, work / "top" / "s")
    r = tar(*args, "-cf", "a.tar", "top")
    expect = (err(errtext.format(sym=target)) + EXITING) if errtext else ""
    assert (r.stderr.decode(), r.returncode) == (expect, status)
    got = sorted(members(work / "a.tar"))
    assert [g[0] for g in got] == want
    if fmt == "keb":
        assert got[-1][3] == target


def test_directory_change_and_no_recursion(work):
    write(work / "a" / "x", b"1")
    write(work / "a" / "sub" / "y", b"2")
    write(work / "b" / "z", b"3")
    r = tar("-cf", "out.tar", "-C", "a", "x", "sub", "-C", "../b", "z")
    assert r.returncode == 0, r.stderr
    assert names(work / "out.tar") == ["x", "sub", "sub/y", "z"]
    r = tar("--no-recursion", "-cf", "nr.tar", "-C", "a", "sub", "x")
    assert names(work / "nr.tar") == ["sub", "x"]


def test_archive_itself_is_skipped(work):
    write(work / "d" / "f", b"data")
    r = tar("-cf", "d/self.tar", "d")
    assert (r.stderr.decode(), r.returncode) == (err("d/self.tar: file is the archive; not dumped"), 0)
    assert names(work / "d" / "self.tar") == ["d", "d/f"]


# ---------------------------------------------------------------------------
# File types that are not stored, and files that are not there.

def test_socket_and_unknown(work):
    write(work / "d" / "f")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(work / "d" / "sock"))
    try:
        r = tar("-cf", "a.tar", "d")
        assert (r.stderr.decode(), r.returncode) == (err("d/sock: socket ignored"), 0)
        r = tar("--warning=no-file-ignored", "-cf", "a.tar", "d")
        assert (r.stderr, r.returncode) == (b"", 0)
    finally:
        s.close()
    os.mkfifo(work / "fifo")
    r = tar("--format=v7", "-cf", "v7.tar", "fifo")
    assert (r.stderr.decode(), r.returncode) == (
        err("fifo: Unknown file type; file ignored") + EXITING, 2)


def test_missing_names(work):
    missing = os.strerror(2)
    r = tar("-cf", "a.tar", "nothere")
    assert (r.stderr.decode(), r.returncode) == (
        err(f"nothere: Cannot stat: {missing}") + EXITING, 2)
    r = tar("--ignore-failed-read", "-cf", "a.tar", "nothere")
    assert (r.stderr.decode(), r.returncode) == (
        err(f"nothere: Warning: Cannot stat: {missing}"), 0)


# ---------------------------------------------------------------------------
# Hard links.

def test_hard_links(work):
    write(work / "a", b"shared data")
    os.link(work / "a", work / "b")
    tar("-cf", "l.tar", "a", "b")
    assert members(work / "l.tar") == [("a", tarfile.REGTYPE, 11, ""),
                                       ("b", tarfile.LNKTYPE, 0, "a")]
    tar("--hard-dereference", "-cf", "h.tar", "a", "b")
    assert members(work / "h.tar") == [("a", tarfile.REGTYPE, 11, ""),
                                       ("b", tarfile.REGTYPE, 11, "")]
    r = tar("--check-links", "-cf", "c.tar", "a")
    assert (r.stderr.decode(), r.returncode) == (err("Missing links to `a'."), 0)
    r = tar("--check-links", "-cf", "c.tar", "a", "b")
    assert (r.stderr, r.returncode) == (b"", 0)


# ---------------------------------------------------------------------------
# Options that change what members say.

def test_attribute_overrides(work):
    write(work / "f", b"x", mode=0o644, mtime=5000)
    (work / "d").mkdir()
    r = tar("--owner=4321", "--group=8765", "--mode=u+x,o-r", "--mtime=@777",
            "-cf", "a.tar", "f", "d")
    assert r.returncode == 0
    with tarfile.open(work / "a.tar") as t:
        got = [(m.name, m.uid, m.gid, oct(m.mode), m.mtime, m.uname) for m in t]
    assert got == [("f", 4321, 8765, "0o740", 777, ""), ("d", 4321, 8765, "0o751", 777, "")]
    tar("--numeric-owner", "-cf", "n.tar", "f")
    header = (work / "n.tar").read_bytes()[:512]
    assert header[265:329] == b"\0" * 64


@pytest.mark.parametrize("fmt,status,uid_field", [
    ("ustar", 2, None),
    ("v7", 2, None),
    ("keb", 0, b"\x80\0\0\0\0\x20\0\0"),
])
def test_owner_beyond_octal(work, fmt, status, uid_field):
    write(work / "big-id", b"x")
    write(work / "next", b"y")
    r = tar(f"--format={fmt}", "--owner=2097152", "-cf", "a.tar", "big-id")
    assert r.returncode == status
    data = (work / "a.tar").read_bytes()
    if uid_field is None:
        assert r.stderr.decode() == err("value 2097152 out of uid_t range 0..2097151") + EXITING
        assert data == b"\0" * 10240  # the refused member left nothing behind
    else:
        assert r.stderr == b""
        assert data[108:116] == uid_field
        with tarfile.open(work / "a.tar") as t:
            assert [(m.name, m.uid) for m in t] == [("big-id", 2097152)]


def test_dereference(work):
    write(work / "target", b"pointed at")
    os.symlink("target", work / "link")
    tar("-cf", "plain.tar", "link")
    assert members(work / "plain.tar") == [("link", tarfile.SYMTYPE, 0, "target")]
    tar("-h", "-cf", "deref.tar", "link")
    assert members(work / "deref.tar") == [("link", tarfile.REGTYPE, 10, "")]


def test_newer(work):
    old, new = 1_000_000_000, 2_000_000_000
    write(work / "d" / "old", mtime=old)
    write(work / "d" / "new", mtime=new)
    (work / "d").touch()
    os.utime(work / "d", (old, old))  # directories are archived whatever their date
    date = "@1500000000"
    # The ctime of "old" is now, so --newer (mtime or ctime) keeps it and
    # --newer-mtime does not.
    tar("--newer", date, "-cf", "n.tar", "d")
    assert sorted(names(work / "n.tar")) == ["d", "d/new", "d/old"]
    r = tar("-v", "--newer-mtime", date, "-cf", "m.tar", "d")
    assert sorted(names(work / "m.tar")) == ["d", "d/new"]
    assert err("d/old: file is unchanged; not dumped") in r.stderr.decode()


def test_atime_preserve(work):
    write(work / "f", b"data" * 1000, mtime=2_000_000_000)
    os.utime(work / "f", (1_000_000_000, 2_000_000_000))  # older than mtime: a read updates it
    r = tar("--atime-preserve", "-cf", "a.tar", "f")
    assert r.returncode == 0, r.stderr
    st = os.stat(work / "f")
    assert (st.st_atime, st.st_mtime) == (1_000_000_000, 2_000_000_000)


# ---------------------------------------------------------------------------
# Exclusion tags.

CACHEDIR_SIGNATURE = b"Signature: 8a477f597d28d172789f06886806bc55"


@pytest.mark.parametrize("args,signature,want,warning", [
    (["--exclude-tag=TAG"], None, ["t", "t/c", "t/c/TAG"], "t/c/: contains a cache directory tag `TAG'; contents not dumped"),
    (["--exclude-tag-under=TAG"], None, ["t", "t/c"], "t/c/: contains a cache directory tag `TAG'; contents not dumped"),
    (["--exclude-tag-all=TAG"], None, ["t"], "t/c/: contains a cache directory tag `TAG'; directory not dumped"),
    (["--exclude-caches"], CACHEDIR_SIGNATURE, ["t", "t/c", "t/c/CACHEDIR.TAG"], None),
    (["--exclude-caches-under"], CACHEDIR_SIGNATURE, ["t", "t/c"], None),
    (["--exclude-caches-all"], CACHEDIR_SIGNATURE, ["t"], None),
    (["--exclude-caches-all"], b"Signature: not the right one at all, nope!!", None, None),
    # The newest option that matches decides.
    (["--exclude-tag-all=TAG", "--exclude-tag-under=TAG"], None, ["t", "t/c"], None),
], ids=["tag", "tag-under", "tag-all", "caches", "caches-under", "caches-all", "bad-signature",
        "newest-wins"])
def test_exclusion_tags(work, args, signature, want, warning):
    write(work / "t" / "c" / "data", b"d")
    write(work / "t" / "c" / "more" / "x", b"e")
    if signature is None:
        write(work / "t" / "c" / "TAG")
    else:
        write(work / "t" / "c" / "CACHEDIR.TAG", signature + b"\nrest")
    r = tar(*args, "-cf", "a.tar", "t")
    assert r.returncode == 0, r.stderr
    got = sorted(names(work / "a.tar"))
    if want is None:  # not a valid tag: everything is archived
        assert "t/c/more/x" in got and "t/c/CACHEDIR.TAG" in got
    else:
        assert got == want
    r = tar("-v", *args, "-cf", "a.tar", "t")
    if warning:
        assert err(warning) in r.stderr.decode()


@pytest.mark.skipif(not os.path.ismount("/dev/pts"), reason="needs a mount point below /dev")
def test_one_file_system():
    r = run([TAR, "--one-file-system", "-v", "-cf", "/dev/null", "/dev"])
    out = r.stdout.decode().splitlines()
    assert "/dev/pts/" in out
    assert not any(line.startswith("/dev/pts/") and line != "/dev/pts/" for line in out)
    assert err("/dev/pts/: file is on a different filesystem; not dumped") in r.stderr.decode()


# ---------------------------------------------------------------------------
# Files that change, shrink or cannot be read while being archived.

def stream_then(work, action, size=1 << 20):
    """Starts archiving a SIZE-byte file to a pipe, runs ACTION once the
    archiver is blocked early in its data, then collects everything."""
    write(work / "f", b"a" * size)
    env = dict(BASE_ENV)
    p = subprocess.Popen([TAR, "-cf", "-", "f"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, cwd=work)
    head = p.stdout.read(4096)
    action(work / "f")
    rest = p.stdout.read()
    errtext = p.stderr.read().decode()
    return head + rest, errtext, p.wait()


def test_file_changed_while_read(work):
    def grow(path):
        with open(path, "ab") as f:
            f.write(b"more")
    data, errtext, status = stream_then(work, grow)
    assert (errtext, status) == (err("f: file changed as we read it"), 1)
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        m = t.next()
        assert m.size == 1 << 20 and t.extractfile(m).read() == b"a" * (1 << 20)


def test_file_shrank_while_read(work):
    data, errtext, status = stream_then(work, lambda path: os.truncate(path, 1 << 19))
    assert (errtext, status) == (err("f: File shrank by 524288 bytes; padding with zeros"), 1)
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        m = t.next()
        got = t.extractfile(m).read()
        assert got == b"a" * (1 << 19) + b"\0" * (1 << 19)
        assert t.next() is None  # the archive goes on well-formed after the padding


def run_as_nobody(args, cwd):
    def drop():
        os.setgid(65534)
        os.setuid(65534)
    return subprocess.run([TAR, *args], cwd=cwd, env=BASE_ENV, preexec_fn=drop,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.fixture
def shared_dir():
    """A directory that an unprivileged user can work in."""
    d = tempfile.mkdtemp(prefix="create-test-")
    os.chmod(d, 0o777)
    if run_as_nobody(["--version"], d).returncode != 0:
        shutil.rmtree(d)
        pytest.skip("the archiver cannot be run by an unprivileged user here")
    yield d
    shutil.rmtree(d)


@pytest.mark.skipif(not IS_ROOT, reason="needs to switch users")
@pytest.mark.parametrize("ignore", [False, True])
def test_unreadable_file(shared_dir, ignore):
    d = os.path.join(shared_dir, "d")
    os.mkdir(d)
    for n, mode in [("a", 0o644), ("secret", 0o600), ("z", 0o644)]:
        with open(os.path.join(d, n), "wb") as f:
            f.write(n.encode() * 100)
        os.chmod(os.path.join(d, n), mode)
    os.chmod(d, 0o777)
    args = ["--ignore-failed-read"] if ignore else []
    r = run_as_nobody([*args, "-cf", "out.tar", "d"], shared_dir)
    denied = os.strerror(13)
    if ignore:
        assert (r.stderr.decode(), r.returncode) == (
            err(f"d/secret: Warning: Cannot open: {denied}"), 0)
    else:
        assert (r.stderr.decode(), r.returncode) == (
            err(f"d/secret: Cannot open: {denied}") + EXITING, 2)
    assert sorted(names(os.path.join(shared_dir, "out.tar"))) == ["d", "d/a", "d/z"]


@pytest.mark.skipif(not shutil.which("strace"), reason="needs fault injection")
def test_read_error_keeps_archive_well_formed(work):
    write(work / "d" / "bad", b"b" * 5000)
    write(work / "d" / "good", b"g" * 100)
    # Every call that reads its data fails, the read ahead's too.
    r = run(["strace", "-f", "-o", "/dev/null", "-P", "d/bad", "-e", "trace=read,preadv2",
             "-e", "inject=read,preadv2:error=EIO", TAR, "-cf", "a.tar", "d"], cwd=work)
    assert r.returncode == 2
    assert err(f"d/bad: Read error at byte 0, while reading 5000 bytes: {os.strerror(5)}") \
        in r.stderr.decode()
    with tarfile.open(work / "a.tar") as t:
        got = {m.name: t.extractfile(m).read() for m in t if m.isfile()}
    assert got == {"d/bad": b"\0" * 5000, "d/good": b"g" * 100}


# ---------------------------------------------------------------------------
# Where the archive goes.

def test_dev_null_reads_nothing_and_counts_everything(work):
    write(work / "d" / "big", os.urandom(300000))
    write(work / "d" / "small", b"s")
    r = tar("--totals", "-cf", "real.tar", "d")
    real = r.stderr.decode()
    size = os.path.getsize(work / "real.tar")
    assert real.startswith(f"Total bytes written: {size} ")
    if shutil.which("strace"):
        r = run(["strace", "-f", "-e", "trace=openat,read,%%stat", "-o", "trace.txt",
                 TAR, "--totals", "-cf", "/dev/null", "d"], cwd=work)
        trace = (work / "trace.txt").read_text().splitlines()
        # Each file is looked at once, and never opened.
        for name in ['"big"', '"small"']:
            uses = [line.split()[1].split("(")[0] for line in trace if name in line]
            assert len(uses) == 1 and "stat" in uses[0]
    else:
        r = tar("--totals", "-cf", "/dev/null", "d")
    assert r.returncode == 0
    assert r.stderr.decode().startswith(f"Total bytes written: {size} ")


@pytest.mark.parametrize("filter_args", [[], ["-z"]], ids=["plain", "filtered"])
def test_stdout_archive_lists_on_stderr(work, filter_args):
    write(work / "f", b"abc")
    r = tar("-cv", *filter_args, "-f", "-", "f")
    assert r.stderr == b"f\n"
    data = gzip.decompress(r.stdout) if filter_args else r.stdout
    assert members(io.BytesIO(data)) == [("f", tarfile.REGTYPE, 3, "")]


# ---------------------------------------------------------------------------
# --remove-files.

def test_remove_files_after_success(work):
    write(work / "d" / "sub" / "a", b"1")
    write(work / "d" / "b", b"2")
    write(work / "top", b"3")
    r = tar("--remove-files", "-cf", "a.tar", "d", "top")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert sorted(os.listdir(work)) == ["a.tar"]
    assert sorted(names(work / "a.tar")) == ["d", "d/b", "d/sub", "d/sub/a", "top"]


def test_remove_files_keeps_what_failed(work):
    write(work / "d" / "ok", b"1")
    os.symlink("x" * 150, work / "d" / "toolong")
    r = tar("--format=ustar", "--remove-files", "-cf", "a.tar", "d")
    assert r.returncode == 2
    # The link was left out, so it stays, and so does its directory.
    assert sorted(os.listdir(work / "d")) == ["toolong"]
    assert err(f"{work}/d: Cannot rmdir: {os.strerror(39)}") in r.stderr.decode()


def test_remove_files_kept_when_archive_write_fails(work):
    # The first two members are complete, and records written after them,
    # long before the archive fails in the third.
    write(work / "first", b"precious")
    write(work / "second", os.urandom(50000))
    write(work / "third", os.urandom(3 << 20))
    p = subprocess.Popen([TAR, "--remove-files", "-cf", "-", "first", "second", "third"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=BASE_ENV, cwd=work)
    p.stdout.read(100000)
    p.stdout.close()
    errtext = p.stderr.read().decode()
    assert p.wait() == 2
    assert "Cannot write" in errtext or "Wrote only" in errtext
    assert (work / "first").read_bytes() == b"precious"
    assert sorted(os.listdir(work)) == ["first", "second", "third"]


def test_remove_files_kept_on_full_device(work):
    write(work / "f", b"keep me")
    r = tar("--remove-files", "-cf", "/dev/full", "f")
    assert r.returncode == 2
    assert err(f"/dev/full: Cannot write: {os.strerror(28)}") in r.stderr.decode()
    assert (work / "f").read_bytes() == b"keep me"
