"""Comparison of an archive with the file system (-d) and verification of
an archive just written (-W)."""
import errno
import os
import shutil
import stat
import tarfile

import pytest

from conftest import TAR, tar
from tarcraft import KEB_MAGIC, archive, header, member, octal

PROG = os.path.basename(TAR)
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
MTIME = 1272715200
IS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not IS_ROOT, reason="needs root for owners and device files")

FORMATS = {"ustar": tarfile.USTAR_FORMAT, "pax": tarfile.PAX_FORMAT}


def err(text):
    return f"{PROG}: {text}\n"


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def no_such(name, action="stat"):
    return err(f"{name}: Warning: Cannot {action}: {os.strerror(errno.ENOENT)}")


def write(path, data, mode=0o644, mtime=MTIME):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, (mtime, mtime))


def rewrite(path, data):
    """Replaces the contents of PATH in place, keeping its times."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def make_tree():
    """top/ with one file of each kind; f and h are one file."""
    os.mkdir("top")
    write("top/f", b"hello world\n")
    os.link("top/f", "top/h")
    write("top/g", b"gee\n")
    os.mkdir("top/d")
    os.symlink("g", "top/l")
    os.mkfifo("top/p")
    os.chmod("top/p", 0o644)
    if IS_ROOT:
        os.mknod("top/c", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    for name in ("top/d", "top/l", "top/p", "top/c", "top"):
        if os.path.lexists(name):
            os.utime(name, (MTIME, MTIME), follow_symlinks=False)


def peer_archive(fmt, *names, path="a.tar"):
    with tarfile.open(path, "w", format=FORMATS[fmt]) as t:
        for name in names:
            t.add(name)


def diff(*args, **kw):
    r = tar("-d", *args, **kw)
    return r.stdout.decode(), errors(r), r.returncode


def replace_by_file(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    else:
        os.remove(path)
    write(path, b"gee\n")


def replace_by_dir(path):
    os.remove(path)
    os.mkdir(path)


def relink(path, target):
    os.remove(path)
    os.symlink(target, path)


def break_hard_link():
    os.remove("top/h")
    shutil.copy2("top/f", "top/h")


def renode(path, mode, device=None):
    os.remove(path)
    if device is None:
        os.mkfifo(path)
        os.chmod(path, mode)
    else:
        os.mknod(path, mode | stat.S_IFCHR, device)


def rows(table, width):
    """pytest parameters from rows of an id, WIDTH values and optionally ROOT_ONLY."""
    return [pytest.param(*row[1:width + 1], id=row[0],
                         marks=[needs_root] if row[width + 1:] else [])
            for row in table]


ROOT_ONLY = True

# id, change to the tree after archiving, stdout, stderr, exit status.
TREE_CHANGES = [
    ("unchanged", lambda: None, "", "", 0),
    ("last byte", lambda: rewrite("top/g", b"gee!"), "top/g: Contents differ\n", "", 1),
    ("size", lambda: rewrite("top/g", b"gee\nx"), "top/g: Size differs\n", "", 1),
    ("mode", lambda: os.chmod("top/g", 0o600), "top/g: Mode differs\n", "", 1),
    ("mtime", lambda: os.utime("top/g", (MTIME, MTIME + 1)), "top/g: Mod time differs\n", "", 1),
    # Every attribute is reported; a size difference then stops the member.
    ("attributes then size",
     lambda: (rewrite("top/g", b"longer\n"), os.chmod("top/g", 0o600),
              os.utime("top/g", (MTIME, MTIME + 1))),
     "top/g: Mode differs\ntop/g: Mod time differs\ntop/g: Size differs\n", "", 1),
    ("uid", lambda: os.chown("top/g", 1234, -1), "top/g: Uid differs\n", "", 1, ROOT_ONLY),
    ("gid", lambda: os.chown("top/g", -1, 1234), "top/g: Gid differs\n", "", 1, ROOT_ONLY),
    ("missing file", lambda: os.remove("top/g"), "", no_such("top/g"), 1),
    ("file now directory", lambda: replace_by_dir("top/g"), "top/g: File type differs\n", "", 1),
    ("directory mode", lambda: os.chmod("top/d", 0o700), "top/d: Mode differs\n", "", 1),
    ("directory now file", lambda: replace_by_file("top/d"), "top/d: File type differs\n", "", 1),
    ("symlink target", lambda: relink("top/l", "f"), "top/l: Symlink differs\n", "", 1),
    ("symlink target longer", lambda: relink("top/l", "gg"), "top/l: Symlink differs\n", "", 1),
    ("symlink now file", lambda: replace_by_file("top/l"), "",
     err(f"top/l: Cannot readlink: {os.strerror(errno.EINVAL)}") + EXITING, 2),
    ("symlink missing", lambda: os.remove("top/l"), "", no_such("top/l", "readlink"), 1),
    ("hard link broken", break_hard_link, "top/h: Not linked to `top/f'\n", "", 1),
    ("hard link target missing", lambda: os.remove("top/f"), "",
     no_such("top/f") + no_such("top/f"), 1),
    ("fifo mode", lambda: os.chmod("top/p", 0o600), "top/p: Mode differs\n", "", 1),
    ("fifo now file", lambda: replace_by_file("top/p"), "top/p: File type differs\n", "", 1),
    # Only the first of type, device number and mode is reported.
    ("device number", lambda: renode("top/c", 0o600, os.makedev(1, 5)),
     "top/c: Device number differs\n", "", 1, ROOT_ONLY),
    ("device mode", lambda: os.chmod("top/c", 0o600), "top/c: Mode differs\n", "", 1, ROOT_ONLY),
    ("device now fifo", lambda: renode("top/c", 0o644), "top/c: File type differs\n", "", 1,
     ROOT_ONLY),
]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("change,out,errs,status", rows(TREE_CHANGES, 4))
def test_tree_change(work, fmt, change, out, errs, status):
    make_tree()
    peer_archive(fmt, "top")
    change()
    assert diff("-f", "a.tar") == (out, errs, status)


@pytest.mark.parametrize("fmt,out", [("ustar", ""), ("pax", "g: Mod time differs\n")])
def test_subsecond_mtime_counts_only_in_pax(work, fmt, out):
    write("g", b"gee\n")
    os.utime("g", ns=(MTIME * 10**9, MTIME * 10**9 + 500_000_000))
    peer_archive(fmt, "g")
    assert diff("-f", "a.tar") == ("", "", 0)
    os.utime("g", ns=(MTIME * 10**9, MTIME * 10**9 + 250_000_000))
    assert diff("-f", "a.tar") == (out, "", 1 if out else 0)


BIG = (bytes(range(256)) * 6100)[:1_561_234]


# The member spans several windows of the record buffer: a group of records
# on a regular file, one record at a time on standard input.
@pytest.mark.parametrize("how", ["file", "stdin", "blocking 1"])
@pytest.mark.parametrize("where", [(), (0,), (511_488,), (len(BIG) - 1,),
                                   (0, 511_488, len(BIG) - 1)],
                         ids=["same", "first byte", "second window", "last byte", "several"])
def test_large_member(work, how, where):
    write("big", BIG)
    write("small", b"s\n")
    peer_archive("ustar", "big", "small")
    data = bytearray(BIG)
    for offset in where:
        data[offset] ^= 0xFF
    rewrite("big", bytes(data))
    os.chmod("small", 0o600)
    args = {"file": ["-f", "a.tar"], "stdin": ["-f", "-"], "blocking 1": ["-b", "1", "-f", "a.tar"]}
    kw = {"input": (work / "a.tar").read_bytes()} if how == "stdin" else {}
    # One report for the big file, then the next member is still found.
    want = ("big: Contents differ\n" if where else "") + "small: Mode differs\n"
    assert diff(*args[how], **kw) == (want, "", 1)


def test_verbose_lines_precede_differences(work):
    write("f", b"f\n")
    write("g", b"g\n")
    peer_archive("ustar", "f", "g")
    os.chmod("g", 0o600)
    assert diff("-v", "-f", "a.tar") == ("f\ng\ng: Mode differs\n", "", 1)


def test_name_quoted_for_colon_context(work):
    write("a:b", b"x\n")
    peer_archive("ustar", "a:b")
    os.chmod("a:b", 0o600)
    assert diff("-f", "a.tar") == ("a\\:b: Mode differs\n", "", 1)


def test_dereference_follows_symlinks(work):
    write("g", b"gee\n")
    peer_archive("ustar", "g")
    os.rename("g", "real")
    os.symlink("real", "g")
    assert diff("-f", "a.tar") == ("g: File type differs\n", "", 1)
    assert diff("-h", "-f", "a.tar") == ("", "", 0)


def test_atime_preserve_replace(work):
    write("g", b"gee\n")
    peer_archive("ustar", "g")
    old = MTIME - 100_000
    os.utime("g", (old, MTIME))
    assert diff("-f", "a.tar") == ("", "", 0)
    if os.stat("g").st_atime == old:
        pytest.skip("this file system does not update access times on reading")
    os.utime("g", (old, MTIME))
    assert diff("--atime-preserve=replace", "-f", "a.tar") == ("", "", 0)
    st = os.stat("g")
    assert (st.st_atime, st.st_mtime) == (old, MTIME)


def short_file():
    """A file whose size says more than a read gives, as on sysfs; or None."""
    for path in ("/sys/kernel/profiling", "/sys/kernel/mm/transparent_hugepage/enabled"):
        try:
            st = os.stat(path)
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode) and 0 < len(data) < st.st_size:
            return path, st, data
    return None


def test_file_shorter_than_its_size(work):
    found = short_file()
    if not found:
        pytest.skip("no file here reads shorter than its size")
    path, st, data = found
    name = os.path.basename(path)
    with open("a.tar", "wb") as f:
        f.write(archive(member(name, data.ljust(st.st_size, b"\0"), mode=stat.S_IMODE(st.st_mode),
                               uid=st.st_uid, gid=st.st_gid, mtime=int(st.st_mtime))))
    r = tar("-d", "-f", work / "a.tar", cwd=os.path.dirname(path))
    assert (r.stdout.decode(), errors(r), r.returncode) == (
        f"{name}: Could only read {len(data)} of {st.st_size} bytes\n", "", 1)


def reg(name, data=b"", **kw):
    kw.setdefault("mode", 0o644)
    return member(name, data, mtime=MTIME, uid=os.getuid(), gid=os.getgid(), **kw)


def cont(name, offset, piece):
    """A KEB member continued from a previous volume at OFFSET."""
    tail = b"\0" * 24 + octal(offset, 12)
    return reg(name, piece, typeflag=b"M", magic=KEB_MAGIC, tail=tail)


DIR = None
PIECE = b"B" * 600
HEAD = b"A" * 1000

# id, archive bytes, files on disk (name: bytes, DIR, or (bytes, mode)),
# stdout, stderr, exit status.
CRAFTED = [
    ("unknown type compared as file", archive(reg("q", b"data", typeflag=b"Q")), {"q": b"data"},
     "", err("q: Unknown file type `Q', diffed as normal file") + EXITING, 2),
    ("unknown type with other contents", archive(reg("q", b"data", typeflag=b"Q")),
     {"q": b"date"}, "q: Contents differ\n",
     err("q: Unknown file type `Q', diffed as normal file") + EXITING, 2),
    ("volume label not compared",
     archive(header("Label", typeflag=b"V", magic=KEB_MAGIC, mtime=MTIME), reg("g", b"g\n")),
     {"g": b"g\n"}, "", "", 0),
    ("trailing slash makes a directory", archive(reg("dd/", mode=0o755)), {"dd": DIR}, "", "", 0),
    ("trailing slash member, file on disk", archive(reg("dd/", mode=0o755)), {"dd": b""},
     "dd: File type differs\n", "", 1),
    # The dumpdir is member data: it must be consumed so that g is found.
    ("dumpdir data consumed",
     archive(reg("dd/", b"Nx\0\0", typeflag=b"D", magic=KEB_MAGIC, mode=0o755),
             reg("g", b"g\n", mode=0o600)),
     {"dd": DIR, "dd/x": b"", "g": b"g\n"}, "g: Mode differs\n", "", 1),
    ("dumpdir directory mode",
     archive(reg("dd/", b"Nx\0\0", typeflag=b"D", magic=KEB_MAGIC, mode=0o700)),
     {"dd": DIR, "dd/x": b""}, "dd: Mode differs\n", "", 1),
    # Only the continued piece counts; modes and times are not compared.
    ("continuation matches", archive(cont("m", 1000, PIECE)), {"m": (HEAD + PIECE, 0o600)},
     "", "", 0),
    ("continuation piece differs", archive(cont("m", 1000, PIECE)),
     {"m": b"B" * 1000 + b"A" * 600}, "m: Contents differ\n", "", 1),
    ("continuation size differs", archive(cont("m", 1000, PIECE)), {"m": HEAD + PIECE + b"x"},
     "m: Size differs\n", "", 1),
    ("continuation file missing", archive(cont("m", 1000, PIECE), reg("g", b"g\n", mode=0o600)),
     {"g": b"g\n"}, "g: Mode differs\n", no_such("m"), 1),
    ("archive ends inside the data", header("big", 2048, mtime=MTIME, uid=os.getuid(),
                                            gid=os.getgid()) + b"a" * 1024,
     {"big": b"a" * 2048}, "", err("Unexpected EOF in archive") + EXITING, 2),
]


@pytest.mark.parametrize("data,disk,out,errs,status", rows(CRAFTED, 5))
def test_crafted_member(work, data, disk, out, errs, status):
    for name, value in disk.items():
        if value is DIR:
            os.mkdir(name)
        else:
            content, mode = value if isinstance(value, tuple) else (value, 0o644)
            write(name, content, mode)
    for name, value in disk.items():
        if value is DIR:
            os.chmod(name, 0o755)
            os.utime(name, (MTIME, MTIME))
    with open("a.tar", "wb") as f:
        f.write(data)
    assert diff("-f", "a.tar") == (out, errs, status)


# Incremental archives carry each directory's entry list; the list is
# compared with a fresh scan of the directory.
@pytest.mark.parametrize("change,out", [
    (lambda: None, ""),
    (lambda: write("dd/b", b"b\n"), "dd: Contents differ\n"),
    (lambda: os.mkdir("dd/sub"), "dd: Contents differ\n"),
], ids=["unchanged", "gained a file", "gained a directory"])
def test_incremental_directory_contents(work, change, out):
    os.mkdir("dd")
    write("dd/a", b"a\n")
    assert tar("-c", "-G", "-f", "a.tar", "dd").returncode == 0
    change()
    assert diff("-f", "a.tar") == (out, "", 1 if out else 0)


def test_incremental_file_not_dumped_still_matches(work):
    os.mkdir("dd")
    write("dd/a", b"a\n")
    assert tar("-c", "-g", "snap", "-f", "full.tar", "dd").returncode == 0
    # The second level lists a as not dumped; the disk scan lists it as new.
    assert tar("-c", "-g", "snap", "-f", "incr.tar", "dd").returncode == 0
    assert diff("-f", "incr.tar") == ("", "", 0)
    os.mkdir("dd/sub")
    assert diff("-f", "incr.tar") == ("dd: Contents differ\n", "", 1)


def create(*args):
    r = tar("-c", *args)
    return r.stdout.decode(), errors(r), r.returncode


@pytest.mark.parametrize("args,out", [
    pytest.param(["-W", "-f", "a.tar", "top"], "", id="tree"),
    pytest.param(["-W", "-i", "-f", "a.tar", "top"], "", id="ignore zeros"),
    pytest.param(["-W", "-v", "-f", "a.tar", "top/g"], "top/g\nVerify top/g\n", id="verbose"),
    pytest.param(["-W", "-b", "1", "-f", "a.tar", "big"], "", id="many records"),
])
def test_verify_clean(work, args, out):
    make_tree()
    write("big", BIG)
    assert create(*args) == (out, "", 0)
    # Verbose, the pass names each member as it reads it back: all of them,
    # as the peer lists the archive.
    with tarfile.open("a.tar") as t:
        names = [m.name + "/" if m.isdir() else m.name for m in t]
    verbose = args if "-v" in args else ["-v", *args]
    assert create(*verbose) == ("".join(f"{n}\n" for n in names)
                                + "".join(f"Verify {n}\n" for n in names), "", 0)


def test_verify_compares_members(work):
    # The member is stored as g, so verification reads g, not f.
    write("f", b"ffff")
    write("g", b"gggg")
    assert create("-W", "--transform", "s/^f$/g/", "-f", "a.tar", "f") == (
        "g: Contents differ\n", "", 1)


def test_verify_warns_about_removed_prefixes(work):
    write("g", b"g\n")
    absolute = str(work / "g")
    stored = absolute.lstrip("/")
    assert create("-W", "-f", "a.tar", absolute) == ("", (
        err("Removing leading `/' from member names")
        + err("Archive contains file names with leading prefixes removed.")
        + err("Verification may fail to locate original files.")
        + no_such(stored)), 1)


def test_verify_only_after_writing(work):
    write("g", b"g\n")
    assert create("-f", "a.tar", "g")[2] == 0
    r = tar("-t", "-W", "-f", "a.tar")
    assert (r.stdout.decode(), errors(r), r.returncode) == ("g\n", "", 0)
