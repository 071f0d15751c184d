"""The pax format: extended headers written and read, --pax-option, global
headers, member selection by the names records carry, and round trips
with peers for what the ustar fields cannot hold."""
import io
import os
import re
import resource
import shutil
import stat
import subprocess
import tarfile
from decimal import Decimal

import pytest

from conftest import TAR, run, tar
from tarcraft import archive, header, member, pad, records
from tarcraft import record as rec

PROG = os.path.basename(TAR)
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
MAY_2010 = 1272715200
ROOT = os.geteuid() == 0
BSDTAR = shutil.which("bsdtar")
GIB = 1 << 30


def err(text):
    return f"{PROG}: {text}\n"


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def xmember(records, typeflag=b"x", name=b"PaxHeaders/x"):
    return member(name, b"".join(rec(k, v) for k, v in records), typeflag=typeflag)


def reg(name, data=b"", **kw):
    kw.setdefault("mtime", MAY_2010)
    return member(name, data, **kw)


def members(data):
    """(header block, data) of each member, up to the end marker."""
    out = []
    pos = 0
    while pos + 512 <= len(data) and data[pos:pos + 512] != bytes(512):
        h = data[pos:pos + 512]
        size = int(h[124:136].strip(b"\0 ") or b"0", 8)
        out.append((h, data[pos + 512:pos + 512 + size]))
        pos += 512 + -(-size // 512) * 512
    return out


def field(h, offset, width):
    return h[offset:offset + width].split(b"\0")[0]


def layout(data):
    """Each member as (typeflag, name, record keywords or None)."""
    return [(h[156:157].decode(), field(h, 0, 100).decode("latin-1"),
             [k for k, _ in records(body)] if h[156:157] in b"xg" else None)
            for h, body in members(data)]


# ---------------------------------------------------------------- writing

LAYOUTS = [
    ("atime and ctime always", [],
     [("x", r"\./PaxHeaders\.\d+/f", ["atime", "ctime"]), ("0", "f", None)]),
    ("times deleted", ["--pax-option=delete=atime,delete=ctime"], [("0", "f", None)]),
    ("per-member override", ["--pax-option=uname:=nobody"],
     [("x", r"\./PaxHeaders\.\d+/f", ["atime", "ctime", "uname"]), ("0", "f", None)]),
    ("global option", ["--pax-option=comment=hello"],
     [("g", r"/tmp/GlobalHead\.\d+\.1", ["comment"]),
      ("x", r"\./PaxHeaders\.\d+/f", ["atime", "ctime"]), ("0", "f", None)]),
    ("name template", ["--pax-option=exthdr.name=%d/%f.hdr,delete=ctime"],
     [("x", r"\./f\.hdr", ["atime"]), ("0", "f", None)]),
    ("global name template", ["--pax-option", "globexthdr.name=G.%n.%%,a=b,delete=?time"],
     [("g", r"G\.1\.%", ["a"]), ("0", "f", None)]),
]


@pytest.mark.parametrize("args,want", [r[1:] for r in LAYOUTS], ids=[r[0] for r in LAYOUTS])
def test_member_layout(work, args, want):
    (work / "f").write_bytes(b"data")
    os.utime(work / "f", (MAY_2010, MAY_2010))  # no fraction, so no mtime record
    r = tar("--format=posix", "-cf", "a.tar", *args, "f")
    assert (r.stderr, r.returncode) == (b"", 0)
    got = layout((work / "a.tar").read_bytes())
    assert len(got) == len(want), got
    for (t, name, keys), (want_t, want_name, want_keys) in zip(got, want):
        assert (t, keys) == (want_t, want_keys)
        assert re.fullmatch(want_name, name), name


def test_record_values_and_header_times(work):
    (work / "f").write_bytes(b"data")
    os.utime(work / "f", ns=(5 * 10**9, MAY_2010 * 10**9 + 250000000))
    r = tar("--format=posix", "-cf", "a.tar", "--pax-option",
            "uname:=nobody,exthdr.mtime={2010-05-01 12:00:00},globexthdr.mtime=60,comment=hi",
            "f")
    assert (r.stderr, r.returncode) == (b"", 0)
    (g, gdata), (x, xdata), (h, _) = members((work / "a.tar").read_bytes())
    assert records(gdata) == [("comment", b"hi"), ("uname", b"nobody")]
    got = records(xdata)
    assert [k for k, _ in got] == ["mtime", "atime", "ctime", "uname"]
    assert (got[0][1], got[1][1], got[3][1]) == (b"1272715200.25", b"5", b"nobody")
    assert field(g, 136, 12) == b"%011o" % 60
    assert field(x, 136, 12) == b"%011o" % MAY_2010
    assert field(h, 136, 12) == b"%011o" % MAY_2010
    # The override also wins when the archive is read back.
    r = tar("-tvf", "a.tar", "--pax-option=uname:=someone")
    assert r.stdout.decode().split()[1].startswith("someone/")


def test_absolute_name_template(work):
    d = work / "a" / "b"
    d.mkdir(parents=True)
    (d / "c").write_bytes(b"")
    r = tar("--format=posix", "-cf", "a.tar", "--pax-option=exthdr.name=%d/%f.hdr", d / "c")
    assert r.returncode == 0, r.stderr
    (x, _), (h, _) = members((work / "a.tar").read_bytes())
    assert field(x, 0, 100).decode() == str(d / "c.hdr").lstrip("/")


def long_file(work, name):
    (work / name).parent.mkdir(parents=True)
    owned_file(work / name, mtime_ns=MAY_2010 * 10**9)
    return name


def owned_file(path, data=b"x", mtime_ns=None, uid=None):
    path.write_bytes(data)
    if uid is not None:
        os.chown(path, uid, uid + 1)
    if mtime_ns is not None:
        os.utime(path, ns=(MAY_2010 * 10**9, mtime_ns))


RECORDS_NEEDED = [
    # (what, setup(work) -> name to archive, keyword, value, header field, field value)
    ("long name", lambda w: long_file(w, "d" * 150 + "/" + "n" * 150),
     "path", b"d" * 150 + b"/" + b"n" * 150, (0, 100), b"d" * 100),
    ("high byte in a short name", lambda w: (w / os.fsdecode(b"\xe9t\xe9")).write_bytes(b"")
     or os.fsdecode(b"\xe9t\xe9"), "path", b"\xe9t\xe9", (0, 100), b"\xe9t\xe9"),
    ("long link target", lambda w: os.symlink("t" * 150, w / "l") or "l",
     "linkpath", b"t" * 150, (157, 100), b"t" * 100),
    ("negative time", lambda w: owned_file(w / "f", mtime_ns=-86400 * 10**9) or "f",
     "mtime", b"-86400", (136, 12), b"%011o" % 0),
    ("fraction", lambda w: owned_file(w / "f", mtime_ns=1234567890 * 10**9 + 5 * 10**8) or "f",
     "mtime", b"1234567890.5", (136, 12), b"%011o" % 1234567890),
]
if ROOT:
    RECORDS_NEEDED.append(
        ("uid beyond the field", lambda w: owned_file(w / "f", uid=2097152) or "f",
         "uid", b"2097152", (108, 8), b"0000000"))


@pytest.mark.parametrize("setup,keyword,value,where,want_field",
                         [r[1:] for r in RECORDS_NEEDED], ids=[r[0] for r in RECORDS_NEEDED])
def test_records_for_what_the_fields_cannot_hold(work, setup, keyword, value, where, want_field):
    name = setup(work)
    r = tar("--format=posix", "-cf", "a.tar", name)
    assert (r.stderr, r.returncode) == (b"", 0)
    (x, xdata), (h, _) = members((work / "a.tar").read_bytes())
    assert dict(records(xdata))[keyword] == value
    assert h[where[0]:where[0] + where[1]].rstrip(b"\0") == want_field


@pytest.mark.parametrize("args,message", [
    (["--pax-option=delete=KEB.*"], "Pattern `KEB.*' cannot be used"),
    (["--pax-option=KEB.dumpdir:=x"], "Keyword KEB.dumpdir cannot be overridden"),
    (["--pax-option=a=b,nokey"], "Keyword nokey is unknown or not yet implemented"),
])
def test_refused_pax_options(work, args, message):
    (work / "f").write_bytes(b"")
    r = tar("-cf", "a.tar", *args, "f")
    assert r.returncode == 2
    assert errors(r).startswith(err(message))
    assert not (work / "a.tar").exists()


def test_bad_header_time_is_reported_and_ignored(work):
    (work / "f").write_bytes(b"")
    os.utime(work / "f", (MAY_2010, MAY_2010))
    r = tar("--format=posix", "-cf", "a.tar", "--pax-option=exthdr.mtime=1x", "f")
    assert (errors(r), r.returncode) == (err("Time stamp is out of allowed range") + EXITING, 2)
    (x, _), _ = members((work / "a.tar").read_bytes())
    assert field(x, 136, 12) == b"%011o" % MAY_2010


# ---------------------------------------------------------------- reading

def listing(data, *args):
    with open("a.tar", "wb") as f:
        f.write(data)
    r = tar("-tf", "a.tar", *args)
    return r.stdout.decode("latin-1"), errors(r), r.returncode


READ_ROWS = [
    ("records applied",  # the size record, not the field, says where the next header is
     [xmember([(b"path", b"x" * 150), (b"size", b"3")]), header(b"short") + pad(b"abc"),
      reg("next")], [],
     "x" * 150 + "\nnext\n", "", 0),
    ("unknown keyword",
     [xmember([(b"foo.bar", b"1"), (b"path", b"p")]), reg("f")], [],
     "p\n", err("Ignoring unknown extended header keyword `foo.bar'"), 0),
    ("unknown keyword silenced",
     [xmember([(b"foo.bar", b"1")]), reg("f")], ["--warning=no-unknown-keyword"], "f\n", "", 0),
    ("missing newline ends the records",
     [member(b"PaxHeaders/x", b"20 path=abcdefghijkl" + rec(b"path", b"later"), typeflag=b"x"),
      reg("f")], [],
     "f\n", err("Malformed extended header: missing newline") + EXITING, 2),
    ("length beyond the data",
     [member(b"PaxHeaders/x", b"99 path=a\n", typeflag=b"x"), reg("f")], [],
     "f\n", err("Extended header length 99 is out of range") + EXITING, 2),
    ("uid out of range",
     [xmember([(b"uid", b"4294967295")]), reg("f")], [],
     "f\n", err("Extended header uid=4294967295 is out of range 0..4294967294") + EXITING, 2),
    ("global path renames later members",
     [xmember([(b"path", b"renamed")], typeflag=b"g"), reg("a"),
      xmember([(b"path", b"own")]), reg("b"), reg("c")], [],
     "renamed\nown\nrenamed\n", "", 0),
    ("per-member override beats both",
     [xmember([(b"path", b"renamed")], typeflag=b"g"), reg("a"),
      xmember([(b"path", b"own")]), reg("b")], ["--pax-option=path:=forced"],
     "forced\nforced\n", "", 0),
    ("archive ends inside the extended header",
     [header(b"PaxHeaders/x", size=2000, typeflag=b"x") + rec(b"path", b"p")], [],
     "", err("Unexpected EOF in archive") + FATAL, 2),
]


@pytest.mark.parametrize("parts,args,want_out,want_err,status",
                         [r[1:] for r in READ_ROWS], ids=[r[0] for r in READ_ROWS])
def test_reading_records(work, parts, args, want_out, want_err, status):
    eot = not want_err.endswith(FATAL)
    data = archive(*parts, eot=eot, record_size=10240 if eot else 0)
    assert listing(data, *args) == (want_out, want_err, status)


def test_global_volume_label(work):
    data = archive(xmember([(b"KEB.volume.label", b"Backup 1")], typeflag=b"g",
                           name=b"/tmp/GlobalHead.1.1"),
                   xmember([(b"mtime", b"1272715200.5")]), reg("f", mtime=0))
    (work / "a.tar").write_bytes(data)
    r = tar("-tvf", "a.tar")
    assert (errors(r), r.returncode) == ("", 0)
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("V---------") and lines[0].endswith(" Backup 1--Volume Header--")
    assert lines[1].endswith(" 2010-05-01 12:00 f")


# ---------------------------------------------------------------- peers

# A time before the epoch with a fraction is a decimal number in the
# records (-1.5 is a second and a half before the epoch); bsdtar writes and
# reads it as whole seconds plus a positive fraction instead, so with that
# peer the time before the epoch is whole.
NEGATIVE_NS = {"tarfile": -1_500_000_000, "bsdtar": -86400 * 10**9}


def peer_tree(root, negative_ns):
    """Names and link targets of any length and bytes, times before the
    epoch, with fractions and beyond the ustar field, and, as root, ids
    beyond the ustar fields."""
    root.mkdir()
    deep = root / ("d" * 200) / ("e" * 200)
    deep.mkdir(parents=True)
    files = {
        deep / ("f" * 250): (b"long", negative_ns),
        root / os.fsdecode(b"raw\xff\x01\nname"): (b"bytes", 1234567890_123456789),
        root / "caf\u00e9 \u4e2d": (b"utf8", 0),
        root / "future": (b"f", 10**10 * 10**9 + 1),
    }
    for path, (data, ns) in files.items():
        path.write_bytes(data)
        os.utime(path, ns=(ns, ns))
    os.symlink("x/" * 150 + os.fsdecode(b"\xfe"), root / "sym")
    os.link(deep / ("f" * 250), root / "hard")
    if ROOT:
        os.chown(deep / ("f" * 250), 5000000, 2147483647)


def snapshot(top):
    """What extraction must reproduce, keyed by the name's bytes."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            path = os.path.join(dirpath, n)
            st = os.lstat(path)
            key = os.fsencode(os.path.relpath(path, top))
            if stat.S_ISLNK(st.st_mode):
                out[key] = ("l", os.fsencode(os.readlink(path)))
            elif stat.S_ISDIR(st.st_mode):
                out[key] = ("d",)
            else:
                with open(path, "rb") as f:
                    out[key] = ("-", f.read(), st.st_mtime_ns, st.st_nlink,
                                (st.st_uid, st.st_gid) if ROOT else None)
    return out


def exact_times(path):
    """The modification time of each member as its records state it, in
    nanoseconds: tarfile writes the float it has, not the file's time."""
    out = {}
    with tarfile.open(path, errors="surrogateescape") as t:
        for ti in t:
            text = ti.pax_headers.get("mtime", str(ti.mtime))
            ns = (Decimal(text) * 10**9).to_integral_value("ROUND_FLOOR")
            out[os.fsencode(ti.name)] = int(ns)
    return out


@pytest.mark.skipif(BSDTAR is None, reason="bsdtar is not installed")
@pytest.mark.parametrize("peer", ["tarfile", "bsdtar"])
def test_peer_archives_extract_identically(work, peer):
    peer_tree(work / "src", NEGATIVE_NS[peer])
    names = sorted(os.listdir(work / "src"))
    if peer == "tarfile":
        with tarfile.open("a.tar", "w", format=tarfile.PAX_FORMAT, errors="surrogateescape") as t:
            for n in names:
                t.add(work / "src" / n, arcname=n)
    else:
        r = run([BSDTAR, "--format", "pax", "-cf", "a.tar", "-C", "src", *names], cwd=work)
        assert r.returncode == 0, r.stderr
    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out", "--warning=no-timestamp")
    assert (errors(r), r.returncode) == ("", 0)

    want = snapshot(work / "src")
    if peer == "tarfile":
        times = exact_times(work / "a.tar")
        times[b"hard"] = times[next(k for k in times if k.endswith(b"f" * 250))]
        want = {k: v[:2] + (times[k],) + v[3:] if v[0] == "-" else v for k, v in want.items()}
    assert snapshot(work / "out") == want


def tarfile_view(path):
    """What tarfile finds in an archive, with the times as recorded."""
    out = {}
    with tarfile.open(path, errors="surrogateescape") as t:
        for ti in t:
            key = os.fsencode(ti.name)
            if ti.issym() or ti.islnk():
                out[key] = ("l" if ti.issym() else "h", os.fsencode(ti.linkname))
            elif ti.isdir():
                out[key] = ("d",)
            else:
                out[key] = ("-", t.extractfile(ti).read(), ti.pax_headers.get("mtime"),
                            (ti.uid, ti.gid) if ROOT else None)
    return out


def decimal_time(ns):
    """NS as a record writes it: seconds and a fraction without trailing zeros."""
    text = str(Decimal(ns).scaleb(-9))
    return text.rstrip("0").rstrip(".") if "." in text else text


@pytest.mark.skipif(BSDTAR is None, reason="bsdtar is not installed")
@pytest.mark.parametrize("peer", ["tarfile", "bsdtar"])
def test_our_archives_read_identically_by_peers(work, peer):
    peer_tree(work / "src", NEGATIVE_NS[peer])
    r = tar("--format=posix", "-cf", "a.tar", "-C", "src", *sorted(os.listdir(work / "src")))
    assert (errors(r), r.returncode) == ("", 0)
    want = snapshot(work / "src")

    if peer == "bsdtar":
        (work / "out").mkdir()
        r = run([BSDTAR, "-xpf", "a.tar", "--numeric-owner", "-C", "out"], cwd=work)
        assert (r.stderr, r.returncode) == (b"", 0)
        assert snapshot(work / "out") == want
        return

    got = tarfile_view(work / "a.tar")
    long_name = next(k for k in want if k.endswith(b"f" * 250))
    assert got.pop(b"hard") == ("h", long_name)
    del want[b"hard"]
    for key, value in want.items():
        if value[0] == "-":
            # Whole seconds within the ustar field need no record.
            ns = value[2]
            text = None if ns % 10**9 == 0 and 0 <= ns < 8**11 * 10**9 else decimal_time(ns)
            want[key] = ("-", value[1], text, value[4])
    assert got == want


def test_size_beyond_8gib_from_a_peer(work):
    ti = tarfile.TarInfo("big")
    ti.size = 9 * GIB + 1
    ti.mtime = MAY_2010
    head = ti.tobuf(tarfile.PAX_FORMAT)
    with open("a.tar", "wb") as f:
        f.write(head)
        f.truncate(len(head) + -(-ti.size // 512) * 512 + 10240)  # a hole, then the end
    r = tar("-tvf", "a.tar")
    assert (errors(r), r.returncode) == ("", 0)
    assert r.stdout.decode().split()[2] == str(9 * GIB + 1)


@pytest.mark.skipif(BSDTAR is None, reason="bsdtar is not installed")
def test_size_beyond_8gib_to_peers(work):
    with open("big", "wb") as f:
        f.truncate(9 * GIB + 1)
    # Only the first records are needed to see the header.
    p = subprocess.Popen([TAR, "--format=posix", "-cf", "-", "big"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    start = p.stdout.read(10240)
    p.kill()
    p.wait()
    with tarfile.open(fileobj=io.BytesIO(start), mode="r|") as t:
        assert t.next().size == 9 * GIB + 1
    r = run([BSDTAR, "-tvf", "-"], input=start)
    assert r.stdout.decode().split()[4] == str(9 * GIB + 1)


def test_selection_sees_the_name_in_records(work):
    long_name = "long/dir/" + "n" * 150
    with tarfile.open("a.tar", "w", format=tarfile.PAX_FORMAT) as t:
        for name in (long_name, "other"):
            ti = tarfile.TarInfo(name)
            ti.size = 4
            ti.mtime = MAY_2010
            t.addfile(ti, io.BytesIO(b"data"))
    r = tar("-tf", "a.tar", long_name)
    assert (r.stdout.decode(), errors(r), r.returncode) == (long_name + "\n", "", 0)
    r = tar("-xf", "a.tar", "long/dir")
    assert (errors(r), r.returncode) == ("", 0)
    assert (work / long_name).read_bytes() == b"data" and not (work / "other").exists()
    # The ustar name field alone no longer matches.
    r = tar("-tf", "a.tar", long_name[:100])
    assert r.returncode == 2 and "Not found in archive" in errors(r)


def test_unknown_keyword_is_warned_about_once_per_run(work):
    """Archives whose every member carries the same unknown keywords draw
    one warning per keyword, in the order first met, however many members
    repeat them."""
    parts = []
    for i in range(50):
        records = [(b"foo.bar", b"%d" % i), (b"vendor.x", b"y")]
        if i == 30:
            records.append((b"late.one", b"z"))
        parts += [xmember(records), reg("f%d" % i)]
    out, text, status = listing(archive(*parts))
    assert (out.count("\n"), status) == (50, 0)
    assert text == (err("Ignoring unknown extended header keyword `foo.bar'")
                    + err("Ignoring unknown extended header keyword `vendor.x'")
                    + err("Ignoring unknown extended header keyword `late.one'"))


def b256(value, width):
    return b"\x80" + value.to_bytes(width - 1, "big")


# Header fields that do not fit where they are, each given by a record too:
# an owner and group beyond the signed 32-bit ids, a time beyond any
# time_t, and a size field that is no number.
OVERRIDDEN = header(b"f", size=b"zzzzzzzzzzz\0", uid=b256(3527463820, 8), gid=b256(3527463821, 8),
                    mtime=b256(1 << 80, 12)) + pad(b"abc")
RECORDS = [(b"uid", b"4000000000"), (b"gid", b"4000000001"), (b"mtime", b"1272715200.5"),
           (b"size", b"3")]


@pytest.mark.parametrize("records,errtext,status", [
    (RECORDS, "", 0),
    # Without the record, the header's field is checked as ever.
    (RECORDS[1:], err("Archive value 3527463820 is out of uid_t range -2147483648..2147483647")
     + EXITING, 2),
])
def test_fields_records_give_are_neither_checked_nor_shown(work, records, errtext, status):
    (work / "a.tar").write_bytes(archive(xmember(records), OVERRIDDEN, reg("next", b"n")))
    (work / "t").mkdir()
    r = tar("-xf", "a.tar", "-C", "t")
    assert (errors(r), r.returncode) == (errtext, status)
    st = os.lstat(work / "t/f")
    assert ((work / "t/f").read_bytes(), st.st_mtime_ns) == (b"abc", 1272715200_500000000)
    assert (work / "t/next").read_bytes() == b"n"
    if status:
        return
    r = tar("-tvf", "a.tar")
    assert (errors(r), r.returncode) == ("", 0)
    assert r.stdout.decode().splitlines()[0] == (
        "-rw-r--r-- 4000000000/4000000001 3 2010-05-01 12:00 f")
    if ROOT:
        assert (st.st_uid, st.st_gid) == (4000000000, 4000000001)
        r = tar("-df", "a.tar", "-C", "t")
        assert (r.stdout.decode(), errors(r), r.returncode) == ("", "", 0)


# ---------------------------------------------------------------------------
# A long name or an extended header is held once while it is read: under a
# limit of its size and a few MiB, the archive is read in full.

BIG = 32 << 20
LIMIT = BIG + (8 << 20)
LONG = b"d/" + b"n" * BIG


def long_named():
    return archive(member(b"././@LongLink", LONG + b"\0", typeflag=b"L", magic=b"ustar  \0"),
                   member(LONG[:100], b"x", magic=b"ustar  \0"), member(b"other", b"y"))


HELD_ONCE = [
    # id, archive, arguments, listing
    ("long name", long_named, ["other"], b"other\n"),
    ("long name listed", long_named, [], LONG + b"\nother\n"),
    ("extended header",
     lambda: archive(xmember([(b"comment", b"c" * BIG)]), member(b"f", b"x")), [], b"f\n"),
]


def run_limited(argv, stdin=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))

    return subprocess.run(argv, input=stdin, preexec_fn=limit, capture_output=True,
                          env={"LC_ALL": "C", "PATH": os.environ.get("PATH", "/usr/bin:/bin")})


held_once_only = pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                                    reason="the sanitizers' own memory does not fit the limit")


@held_once_only
@pytest.mark.parametrize("source", ["file", "pipe"])
@pytest.mark.parametrize("make,args,listing", [h[1:] for h in HELD_ONCE],
                         ids=[h[0] for h in HELD_ONCE])
def test_long_texts_are_held_once(work, make, args, listing, source):
    data = make()
    if source == "file":
        (work / "a.tar").write_bytes(data)
        argv, stdin = [TAR, "-tf", "a.tar", *args], None
    else:
        argv, stdin = [TAR, "-tf", "-", *args], data
    r = run_limited(argv, stdin)
    assert (r.stdout, r.stderr, r.returncode) == (listing, b"", 0)


# Members whose names, link target or defaults come in a huge long text or
# record; each is followed by a member "other" that the commands select or
# delete.
HUGE_RECORDS = {
    "long name": [member(b"././@LongLink", LONG + b"\0", typeflag=b"L", magic=b"ustar  \0"),
                  member(LONG[:100], b"x", magic=b"ustar  \0")],
    "long link": [member(b"././@LongLink", LONG + b"\0", typeflag=b"K", magic=b"ustar  \0"),
                  header(b"l", typeflag=b"2", linkname=LONG[:100], magic=b"ustar  \0")],
    "path": [xmember([(b"path", LONG)]), member(LONG[:100], b"x")],
    # Not ASCII, in the C locale: taken as it is, no conversion attempted.
    "path not ASCII": [xmember([(b"path", "é".encode() * (BIG // 2))]), member(b"e", b"x")],
    "linkpath": [xmember([(b"mtime", b"1"), (b"linkpath", LONG), (b"uid", b"7")]),
                 header(b"l", typeflag=b"2", linkname=LONG[:100])],
    "global": [xmember([(b"comment", b"c" * BIG), (b"uname", b"u")], typeflag=b"g"),
               member(b"f", b"x")],
}


@held_once_only
@pytest.mark.parametrize("kind", HUGE_RECORDS)
@pytest.mark.parametrize("op", ["list", "extract", "delete"])
def test_huge_records_are_held_once(work, kind, op):
    kept = HUGE_RECORDS[kind]
    (work / "a.tar").write_bytes(archive(*kept, reg(b"other", b"y")))
    if op == "list":
        # Listed but for the name not ASCII, whose quoting costs memory of its own.
        names = {"long name": LONG, "long link": b"l", "path": LONG, "linkpath": b"l",
                 "global": b"f"}
        shown = [names[kind]] if kind in names else []
        r = run_limited([TAR, "-tf", "a.tar", *([] if shown else ["other"])])
        assert (r.stdout, r.stderr, r.returncode) == (b"\n".join(shown + [b"other\n"]), b"", 0)
    elif op == "extract":
        (work / "t").mkdir()
        # One thread: the workers' stacks count against the address space,
        # which here measures the copies of the text alone.
        r = run_limited([TAR, "--threads=1", "-xf", "a.tar", "-C", "t", "other"])
        assert (r.stderr, r.returncode) == (b"", 0)
        assert os.listdir(work / "t") == ["other"]
    else:
        # The kept member's headers are written back as they were read.
        r = run_limited([TAR, "--delete", "-f", "a.tar", "other"])
        assert (r.stderr, r.returncode) == (b"", 0)
        assert (work / "a.tar").read_bytes() == archive(*kept)


# Values big enough to be moved out of their buffer rather than copied.
HUGE = b"d/" + b"n" * (70 << 10)


@pytest.mark.parametrize("records,want", [
    ([(b"path", HUGE), (b"path", b"later")], b"later -> x"),
    ([(b"path", HUGE), (b"KEB.sparse.name", b"real")], b"real -> x"),
    ([(b"path", HUGE + b"\0tail")], HUGE + b" -> x"),
    ([(b"linkpath", HUGE), (b"path", HUGE + b"2"), (b"linkpath", b"t")], HUGE + b"2 -> t"),
    ([(b"hdrcharset", b"BINARY"), (b"path", HUGE + b"\xff")], HUGE + b"\\377 -> x"),
], ids=["path again", "sparse name after", "NUL inside", "link again", "raw bytes"])
def test_huge_name_records_decode_as_small_ones(work, records, want):
    kept = [xmember(records), header(b"m", typeflag=b"2", linkname=b"x", mtime=MAY_2010)]
    (work / "a.tar").write_bytes(archive(*kept, reg(b"other", b"y")))
    r = tar("-tvf", "a.tar")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert r.stdout.splitlines()[0].endswith(b" " + want)
    r = tar("--delete", "-f", "a.tar", "other")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / "a.tar").read_bytes() == archive(*kept)


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
def test_long_name_listed_in_pieces_is_quoted_as_a_whole(work, locale):
    # The first piece would end inside the second character.
    tail = b"\xc3\xa9" * 4 + b"\\\t" + b"m" * 50
    name = b"d/" + b"n" * (64 * 1024 - 3) + tail
    (work / "long.tar").write_bytes(archive(
        member(b"././@LongLink", name + b"\0", typeflag=b"L", magic=b"ustar  \0"),
        member(b"d/n", b"x", magic=b"ustar  \0")))
    (work / "short.tar").write_bytes(archive(member(tail, b"x")))
    env = {"LC_ALL": locale}
    quoted_tail = tar("-tf", "short.tar", env=env).stdout
    r = tar("-tf", "long.tar", env=env)
    assert (r.stdout, r.returncode) == (name[:-len(tail)] + quoted_tail, 0)
