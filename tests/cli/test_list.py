"""Listing members: the long line, names from every header layout, numeric
fields in every encoding, damaged headers, and archives written by peers."""
import io
import math
import os
import resource
import stat
import subprocess
import tarfile
import time

import pytest

from conftest import BASE_ENV, TAR, tar
from tarcraft import KEB_MAGIC, archive, header, pad

PROG = os.path.basename(TAR)
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
MAY_2010 = 1272715200  # 2010-05-01 12:00 UTC
DATE = "2010-05-01 12:00"


def err(text):
    return f"{PROG}: {text}\n"


def errors(r):
    """Standard error with the program named as in err()."""
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def keb(name, **kw):
    """A member header in this system's own layout."""
    kw.setdefault("magic", KEB_MAGIC)
    kw.setdefault("mtime", MAY_2010)
    return header(name, **kw)


def long_member(typeflag, text):
    data = text + b"\0"
    return keb(b"././@LongLink", typeflag=typeflag, size=len(data)) + pad(data)


def base256(value, width):
    """VALUE in the base-256 form: 0x80 or 0xff, then two's complement."""
    raw = (value % (1 << (8 * width))).to_bytes(width, "big")
    return bytes([0xff if value < 0 else 0x80]) + raw[1:]


def base64(value, width):
    """VALUE in the old signed base-64 form, padded with NULs."""
    digits = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    text = b""
    magnitude = abs(value)
    while magnitude:
        text = digits[magnitude % 64:magnitude % 64 + 1] + text
        magnitude //= 64
    return ((b"-" if value < 0 else b"+") + text.rjust(4, b"A")).ljust(width, b"\0")


def limit_memory(megabytes):
    """A preexec_fn that caps the address space of the child (not under the
    address sanitizer, which reserves terabytes of it)."""
    with open(TAR, "rb") as f:
        if b"__asan_init" in f.read():
            return None

    def apply():
        limit = megabytes << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


# The escape quoting of names in the C locale.
ESCAPES = {7: "a", 8: "b", 12: "f", 10: "n", 13: "r", 9: "t", 11: "v", 92: "\\"}


def escape(raw):
    out = []
    for c in raw:
        if c in ESCAPES:
            out.append("\\" + ESCAPES[c])
        elif 32 <= c < 127:
            out.append(chr(c))
        else:
            out.append("\\%03o" % c)
    return "".join(out)


def line(mode, owner, size, name, date=DATE, ending=""):
    """A long line while the columns have their initial widths."""
    return f"{mode} {owner} {size:>{19 - len(owner) - 1}} {date} {name}{ending}\n"


# ---------------------------------------------------------------- crafted headers

CRAFTED = [
    # id, archive bytes, extra args, stdout, stderr, status
    ("ustar prefix", archive(header("doc/x", tail=b"usr/share")), ["-t"],
     "usr/share/doc/x\n", "", 0),
    ("keb layout has no prefix", archive(keb("doc/x", tail=b"usr/share")), ["-t"],
     "doc/x\n", "", 0),
    ("name of 100 bytes without NUL", archive(header("n" * 100)), ["-t"], "n" * 100 + "\n", "", 0),
    ("long name and long link", archive(
        long_member(b"L", b"a/" * 300 + b"name"), long_member(b"K", b"t" * 200),
        keb("short", typeflag=b"1", linkname="short-target")),
     ["-tv"], line("hrw-r--r--", "0/0", "0", "a/" * 300 + "name", ending=" link to " + "t" * 200),
     "", 0),
    ("block number points at the long name", archive(
        keb("first", size=3) + pad(b"abc"), long_member(b"L", b"n" * 600),
        long_member(b"K", b"t" * 600), keb("x", typeflag=b"2", linkname="y")),
     ["-tR"], "block 0: first\nblock 2: " + "n" * 600 + "\nblock 9: ** Block of NULs **\n", "", 0),
    ("trailing slash makes a directory", archive(keb("old/", typeflag=b"\0", mode=0o755)), ["-tv"],
     line("drwxr-xr-x", "0/0", "0", "old/"), "", 0),
    ("owner names shown", archive(keb("o", uname="alice", gname="staff", uid=7, gid=8)), ["-tv"],
     line("-rw-r--r--", "alice/staff", "0", "o"), "", 0),
    ("numeric owner", archive(keb("o", uname="alice", gname="staff", uid=7, gid=8)),
     ["-tv", "--numeric-owner"], line("-rw-r--r--", "7/8", "0", "o"), "", 0),
    ("device numbers", archive(keb("dev", typeflag=b"3", devmajor=4, devminor=64, mode=0o620)),
     ["-tv"], line("crw--w----", "0/0", "4,64", "dev"), "", 0),
    ("unknown type", archive(keb("q", typeflag=b"Q")), ["-tv"],
     line("?rw-r--r--", "0/0", "0", "q", ending=" unknown file type `Q'"), "", 0),
    ("continued member", archive(keb("m", typeflag=b"M", tail=b"\0" * 24 + b"%011o\0" % 1024)),
     ["-tv"], line("Mrw-r--r--", "0/0", "0", "m", ending="--Continued at byte 1024--"), "", 0),
    ("volume header", archive(keb("Label 1", typeflag=b"V", mode=0)), ["-tv"],
     line("V---------", "0/0", "0", "Label 1", ending="--Volume Header--"), "", 0),
    ("base-64 fields", archive(keb("b64", uid=base64(125, 8), gid=base64(-2, 8),
                                   mtime=base64(MAY_2010, 12))),
     ["-tv"], line("-rw-r--r--", "125/-2", "0", "b64"),
     err("Archive contains obsolescent base-64 headers"), 0),
    ("negative base-256 mtime", archive(keb("old", mtime=base256(-365 * 86400, 12))), ["-tv"],
     line("-rw-r--r--", "0/0", "0", "old", date="1969-01-01 00:00"), "", 0),
    ("directory size beyond 8 GiB", archive(keb("big/", typeflag=b"5", mode=0o755,
                                                size=base256(10 << 30, 12)), keb("after")),
     ["-tv"], line("drwxr-xr-x", "0/0", "10737418240", "big/")
     + line("-rw-r--r--", "0/0", "0", "after"), "", 0),
    ("malformed mtime", archive(keb("t", mtime=b"12a4")), ["-tv"],
     line("-rw-r--r--", "0/0", "0", "t", date="1969-12-31 23:59"),
     err("Archive contains `12a4' where numeric time_t value expected") + EXITING, 2),
    ("malformed owner field", archive(keb("u", uid=b"xyz")), ["-tv"],
     line("-rw-r--r--", "-1/0", "0", "u"),
     err("Archive contains `xyz' where numeric uid_t value expected") + EXITING, 2),
    ("negative size", archive(keb("s", size=base256(-5, 12)), keb("next")), ["-t"],
     "s\nnext\n", err("Archive value -5 is out of off_t range 0..9223372036854775807") + EXITING, 2),
    ("blank mode", archive(keb("m", mode=b" " * 8)), ["-t"], "m\n",
     err("Blanks in header where numeric mode_t value expected") + EXITING, 2),
    ("truncated long name", archive(long_member(b"L", b"n" * 2000))[:1024], ["-t"], "",
     err("Unexpected EOF in archive") + EXITING, 2),
    ("long name claiming 3 GiB", keb(b"././@LongLink", typeflag=b"L", size=3 << 30) + pad(b"x"),
     ["-t"], "", err("Unexpected EOF in archive") + EXITING, 2),
    ("long name claiming 8 GiB", keb(b"././@LongLink", typeflag=b"L", size=base256(8 << 30, 12))
     + pad(b"x"), ["-t"], "", err("memory exhausted") + FATAL, 2),
    ("archive cut inside a header", keb("a", size=10) + pad(b"a" * 10) + keb("b")[:300], ["-t"],
     "a\n", err("Unexpected EOF in archive") + EXITING, 2),
    ("partial block of zeros after the members", keb("a") + bytes(300), ["-t"], "a\n", "", 0),
    ("extended header claiming 8 GiB", header("x", typeflag=b"x", size=base256(8 << 30, 12))
     + pad(b"20 comment=aaaaaaa\n"), ["-t"], "", err("Unexpected EOF in archive") + FATAL, 2),
]


@pytest.mark.parametrize("name,data,args,out,errtext,status", CRAFTED,
                         ids=[c[0] for c in CRAFTED])
def test_crafted(work, name, data, args, out, errtext, status):
    (work / "a.tar").write_bytes(data)
    # Memory must follow the data read, never the sizes headers claim.
    r = subprocess.run([TAR, *args, "-f", "a.tar"], capture_output=True, env=BASE_ENV,
                       preexec_fn=limit_memory(256), timeout=60)
    assert (r.stdout.decode(), errors(r), r.returncode) == (out, errtext, status)


def test_member_data_beyond_8_gib_is_skipped(work):
    # The data is a hole, so the archive takes no room on disk.
    size = (8 << 30) + 1
    with open(work / "a.tar", "wb") as f:
        f.write(keb("huge", size=base256(size, 12)))
        f.seek(512 + (size + 511) // 512 * 512)
        f.write(archive(keb("after"), record_size=0))
    r = tar("-tvf", "a.tar")
    assert r.stdout.decode() == (line("-rw-r--r--", "0/0", str(size), "huge")
                                 + line("-rw-r--r--", "0/0", "0", "after"))
    assert (r.stderr, r.returncode) == (b"", 0)


def test_removed_prefixes_reported_once_per_prefix(work):
    (work / "a.tar").write_bytes(archive(
        keb("/etc/a"), keb("/etc/b"), keb("../../up"), keb("x/../../y"), keb("../../again"),
        keb("l", typeflag=b"1", linkname="/target")))
    r = tar("-tf", "a.tar")
    assert r.stdout.decode() == "/etc/a\n/etc/b\n../../up\nx/../../y\n../../again\nl\n"
    assert errors(r) == (
        err("Removing leading `/' from member names")
        + err("Removing leading `../../' from member names")
        + err("Removing leading `x/../../' from member names")
        + err("Removing leading `/' from hard link targets"))
    assert r.returncode == 0

    r = tar("-tvf", "a.tar", "--show-transformed-names")
    names = [l.split(DATE + " ")[1] for l in r.stdout.decode().splitlines()]
    assert names == ["etc/a", "etc/b", "up", "y", "again", "l link to target"]

    r = tar("-tvf", "a.tar", "-P", "--show-transformed-names")
    names = [l.split(DATE + " ")[1] for l in r.stdout.decode().splitlines()]
    assert names == ["/etc/a", "/etc/b", "../../up", "x/../../y", "../../again",
                     "l link to /target"]
    assert (r.stderr, r.returncode) == (b"", 0)


def test_empty_name_becomes_dot(work):
    (work / "a.tar").write_bytes(archive(keb(""), keb("/")))
    r = tar("-tvf", "a.tar", "--show-transformed-names")
    assert [l.rsplit(" ", 1)[-1] for l in r.stdout.decode().splitlines()] == [".", "."]
    assert errors(r) == (err("Substituting `.' for empty member name")
                                 + err("Removing leading `/' from member names"))


@pytest.mark.parametrize("args,out", [
    ([], "Label 1\n"),
    (["-v"], line("V---------", "0/0", "0", "Label 1", date="1970-01-01 00:00",
                  ending="--Volume Header--")),
])
def test_volume_label(work, args, out):
    (work / "a.tar").write_bytes(archive(keb("Label 1", typeflag=b"V", mode=0), keb("f")))
    r = tar("--test-label", "-f", "a.tar", *args)
    assert (r.stdout.decode(), r.stderr, r.returncode) == (out, b"", 0)


def test_columns_grow_and_stay(work):
    (work / "a.tar").write_bytes(archive(
        keb("a", uname="u", gname="g", size=1) + pad(b"x"),
        keb("b", uname="a-much-longer-user", gname="group", size=123456) + pad(b"y" * 123456),
        keb("c", uname="u", gname="g")))
    r = tar("-tvf", "a.tar")
    assert r.stdout.decode().splitlines() == [
        "-rw-r--r-- u/g" + " " * 15 + "1 2010-05-01 12:00 a",
        "-rw-r--r-- a-much-longer-user/group 123456 2010-05-01 12:00 b",
        "-rw-r--r-- u/g" + " " * 27 + "0 2010-05-01 12:00 c",
    ]


@pytest.mark.parametrize("args,env,date", [
    ([], {"TZ": "JST-9"}, "2010-05-01 21:00"),
    (["--utc"], {"TZ": "JST-9"}, "2010-05-01 12:00"),
    ([], {}, "2010-05-01 12:00"),
])
def test_dates_in_local_time_unless_utc(work, args, env, date):
    (work / "a.tar").write_bytes(archive(keb("f")))
    r = tar("-tvf", "a.tar", *args, env=env)
    assert r.stdout.decode() == line("-rw-r--r--", "0/0", "0", "f", date=date)


QUOTING = [
    ([], "a b\\n\\\\c\\303\\251"),
    (["--quoting-style=literal"], "a b\n\\c\xc3\xa9"),
    (["--quoting-style=shell"], "'a b\n\\c\xc3\xa9'"),
    (["--quoting-style=shell-always"], "'a b\n\\c\xc3\xa9'"),
    (["--quoting-style=c"], '"a b\\n\\\\c\\303\\251"'),
    (["--quoting-style=locale"], "`a b\\n\\\\c\\303\\251'"),
    (["--quote-chars= "], "a\\ b\\n\\\\c\\303\\251"),
    (["--quote-chars= b", "--no-quote-chars=b"], "a\\ b\\n\\\\c\\303\\251"),
]


@pytest.mark.parametrize("args,shown", QUOTING, ids=[" ".join(q[0]) or "default" for q in QUOTING])
def test_quoting_of_names_and_targets(work, args, shown):
    name = b"a b\n\\c\xc3\xa9"
    (work / "a.tar").write_bytes(archive(keb(name, typeflag=b"2", linkname=name)))
    r = tar("-tvf", "a.tar", *args)
    want = f" {shown} -> {shown}\n".encode("latin-1")
    assert r.stdout.endswith(want) and r.returncode == 0, r.stdout


def test_non_ascii_names_follow_the_locale(work):
    (work / "a.tar").write_bytes(archive(keb("caf\xe9".encode() + b"\xff")))
    assert tar("-tf", "a.tar").stdout == b"caf\\303\\251\\377\n"
    r = tar("-tf", "a.tar", env={"LC_ALL": "C.UTF-8"})
    assert r.stdout == "café\\377\n".encode()


# ---------------------------------------------------------------- peers

def expected_listing(path):
    """The long listing built from what the peer's reader reports."""
    kinds = {tarfile.REGTYPE: "-", tarfile.AREGTYPE: "-", tarfile.DIRTYPE: "d",
             tarfile.SYMTYPE: "l", tarfile.LNKTYPE: "h", tarfile.CHRTYPE: "c",
             tarfile.BLKTYPE: "b", tarfile.FIFOTYPE: "p", tarfile.CONTTYPE: "C"}
    ugswidth, datewidth = 19, 16
    out = []
    with tarfile.open(path, errors="surrogateescape") as t:
        for ti in t.getmembers():
            mode = kinds[ti.type] + stat.filemode(stat.S_IFREG | ti.mode & 0o7777)[1:]
            owner = ti.uname or str(ti.uid)
            group = ti.gname or str(ti.gid)
            if ti.ischr() or ti.isblk():
                size = f"{ti.devmajor},{ti.devminor}"
            else:
                size = "0" if ti.islnk() else str(ti.size)
            date = time.strftime("%Y-%m-%d %H:%M", time.gmtime(math.floor(ti.mtime)))
            datewidth = max(datewidth, len(date))
            pad_ = len(owner) + len(group) + len(size) + 2
            ugswidth = max(ugswidth, pad_)
            name = escape(ti.name.encode("utf-8", "surrogateescape"))
            ending = ""
            if ti.islnk() or ti.issym():
                target = escape(ti.linkname.encode("utf-8", "surrogateescape"))
                ending = (" link to " if ti.islnk() else " -> ") + target
            out.append(f"{mode} {owner}/{group} {size:>{ugswidth - pad_ + len(size)}} "
                       f"{date:<{datewidth}} {name}{ending}")
    return out


def our_listing(path):
    r = tar("-tvf", path)
    assert (r.stderr, r.returncode) == (b"", 0)
    # The peer's reader drops the trailing slash of directory names.
    return [l[:-1] if l.startswith("d") and l.endswith("/") else l
            for l in r.stdout.decode("latin-1").splitlines()]


def compare_with_peer(path):
    assert our_listing(path) == expected_listing(path)


def peer_members():
    """Members the peer's writer builds without touching the disk."""
    def info(name, type=tarfile.REGTYPE, **kw):
        ti = tarfile.TarInfo(name)
        ti.type = type
        ti.mtime = MAY_2010
        ti.uid, ti.gid, ti.uname, ti.gname = 1000, 100, "alice", "users"
        for k, v in kw.items():
            setattr(ti, k, v)
        return ti
    return [
        (info("dir/", tarfile.DIRTYPE, mode=0o755), None),
        (info("dir/file", size=5, mode=0o640), b"hello"),
        (info("n" * 100, size=1), b"x"),
        (info("p" * 155 + "/" + "q" * 100), None),
        (info("new\nline\\back slash"), None),
        (info("odd\x01\x7f"), None),
        (info("sym", tarfile.SYMTYPE, linkname="dir/file", mode=0o777), None),
        (info("hard", tarfile.LNKTYPE, linkname="dir/file"), None),
        (info("chr", tarfile.CHRTYPE, devmajor=4, devminor=64, mode=0o620), None),
        (info("blk", tarfile.BLKTYPE, devmajor=8, devminor=1, mode=0o660), None),
        (info("fifo", tarfile.FIFOTYPE, mode=0o600), None),
        (info("cont", tarfile.CONTTYPE, size=2), b"ab"),
        (info("modes", mode=0o7755), None),
        (info("nobody", uname="", gname="", uid=2097151, gid=0), None),
        (info("past", mtime=0), None),
        (info("future", mtime=(1 << 33) - 1), None),
    ]


PAX_ONLY = [
    ("l" * 1000, {}),
    ("caf\xe9 \u4e2d", {}),
    ("bytes" + b"\xff\xfe".decode("utf-8", "surrogateescape"), {}),
    ("biguid", {"uid": 5000000, "gid": 2147483647}),
    ("longowner", {"uname": "u" * 40, "gname": "g" * 40}),
    ("longlink", {"type": tarfile.SYMTYPE, "linkname": "t" * 300}),
    ("negative", {"mtime": -86400}),
]


@pytest.mark.parametrize("fmt", ["ustar", "pax"])
def test_peer_writer_archives(work, fmt):
    members = peer_members()
    if fmt == "pax":
        for name, kw in PAX_ONLY:
            ti = tarfile.TarInfo(name)
            ti.mtime = MAY_2010
            for k, v in kw.items():
                setattr(ti, k, v)
            members.append((ti, None))
    form = tarfile.PAX_FORMAT if fmt == "pax" else tarfile.USTAR_FORMAT
    with tarfile.open(work / "a.tar", "w", format=form, errors="surrogateescape") as t:
        for ti, data in members:
            t.addfile(ti, io.BytesIO(data) if data else None)
    compare_with_peer(work / "a.tar")


def make_tree(root, fmt):
    """Files of every kind the format holds, with pinned times."""
    root.mkdir()
    names = ["f" * 100, "new\nline", "back\\slash", "sp ace", "caf\xe9"]
    if fmt != "v7":
        deep = root / ("d" * 60) / ("e" * 90)
        deep.mkdir(parents=True)
        (deep / ("x" * 100)).write_bytes(b"deep")
    if fmt == "pax":
        longest = root / ("a" * 240) / ("b" * 240) / ("c" * 240)
        longest.mkdir(parents=True)
        (longest / ("z" * 250)).write_bytes(b"long")
        names += ["bytes" + b"\xff".decode("utf-8", "surrogateescape")]
    for n in names:
        (root / n).write_bytes(b"data")
    os.chmod(root / ("f" * 100), 0o4755)
    os.symlink("f" * 100, root / "sym")
    os.link(root / ("f" * 100), root / "hard")
    if fmt != "v7":
        os.mkfifo(root / "fifo")
        try:
            os.mknod(root / "cdev", stat.S_IFCHR | 0o600, os.makedev(4, 64))
        except PermissionError:
            pass
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (MAY_2010, MAY_2010), follow_symlinks=False)
    os.utime(root, (MAY_2010, MAY_2010))


@pytest.mark.parametrize("fmt", ["ustar", "pax", "v7"])
def test_other_peer_archives(work, fmt):
    make_tree(work / "tree", fmt)
    r = subprocess.run(["bsdtar", "--format", fmt, "-cf", "a.tar", "-C", "tree",
                        *sorted(os.listdir(work / "tree"))], capture_output=True)
    assert r.returncode == 0, r.stderr
    compare_with_peer(work / "a.tar")


# ---------------------------------------------------------------- scale

def many_members(count, long_names=False):
    base = keb(b"", size=0)
    out = bytearray()
    for i in range(count):
        name = b"dir/member%07d" % i
        if long_names:
            out += long_member(b"L", name + b"/" + b"x" * 300)
        h = bytearray(base)
        h[:len(name)] = name
        h[148:156] = b" " * 8
        h[148:156] = b"%06o\0 " % sum(h)
        out += h
    return archive(bytes(out))


def peak_rss_kib(argv):
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE,
                             env={"TZ": "UTC", "LC_ALL": "C"})
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0
    return usage.ru_maxrss


def test_large_verbose_listing(work):
    # What the verbose listing costs against a plain one is bench/select.sh's to time.
    (work / "a.tar").write_bytes(many_members(100_000))
    walk = tar("-tf", "a.tar")
    listing = tar("-tvf", "a.tar")
    assert walk.returncode == listing.returncode == 0
    assert listing.stdout.count(b"\n") == walk.stdout.count(b"\n") == 100_000
    assert [line.rsplit(b" ", 1)[-1] for line in listing.stdout.splitlines()] == \
        walk.stdout.splitlines()


def test_memory_does_not_grow_per_member(work):
    (work / "small.tar").write_bytes(many_members(100, long_names=True))
    (work / "large.tar").write_bytes(many_members(20_000, long_names=True))
    small = peak_rss_kib([TAR, "-tvf", str(work / "small.tar")])
    large = peak_rss_kib([TAR, "-tvf", str(work / "large.tar")])
    assert large - small < 1024, (small, large)
