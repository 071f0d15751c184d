"""Byte-exact golden archives: every written format and every writing path
that produces distinct bytes, compared with tests/fixtures/golden/.

Each case builds a fixed tree (fixed contents, modes and times), runs the
archiver with the machine pinned out (numeric ids of no local user, TZ=UTC,
the pax header names and times set through --pax-option, members named in
a fixed order on the command line or one entry per directory), and compares
every archive file it writes with its golden copy, byte for byte. Before
that, and before a golden is saved, the peer reads the output and must find
the members the tree gives (the volumes of a multi-volume archive and the
pax sparse forms, whose records are this system's own, are read by hand).

What cannot be pinned from outside is neutralised in both the output and
the golden before comparing, and only in the cases that need it:
  - the time of a volume label header (the start of the run);
  - the access and status-change times that incremental dumps write into
    keb and oldkeb headers;
  - the process id in the names of the pax headers of sparse members
    (versions 0.1 and 1.0) and of those that continue a member on the next
    volume;
  - the running user's ids in pax extended headers, when not run as root
    (the goldens are made as root, whose ids are 0).
pax cases delete the "ctime" record (it cannot be set from outside), and
all but one delete "atime" too (reading a file changes the access time
that a later hard link to it, or a directory read before its status is
taken, would record). The snapshot file of -g is not compared: it holds
device and inode numbers and the time of the dump.

To regenerate the goldens after a deliberate change of output, run
    GOLDEN_UPDATE=1 pytest tests/cli/test_golden.py
which writes the files instead of comparing, then review the change
(`git diff --stat tests/fixtures/golden`) and commit it with the reason.
"""
import difflib
import io
import os
import re
import tarfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import tarcraft
from conftest import tar
from test_sparse import contents, holes_supported

GOLDEN = Path(__file__).resolve().parents[1] / "fixtures" / "golden"
UPDATE = os.environ.get("GOLDEN_UPDATE") == "1"

T0 = 1600000000          # every file's access and modification time
T1 = T0 + 3600           # a later modification, for update
IDS = ["--owner=1234", "--group=5678", "--numeric-owner"]
B4 = ["-b4"]             # small records keep the goldens small
PAX = ["--format=pax",
       "--pax-option=exthdr.name=%d/PaxHeaders/%f,exthdr.mtime=1500000000,"
       "globexthdr.name=GlobalHead.%n,globexthdr.mtime=1500000001,"
       "delete=atime,delete=ctime"]

# ---------------------------------------------------------------------------
# Trees: (kind, path, argument, mode), created in order, times pinned after.

BASIC = [
    ("dir", "d", None, 0o755),
    ("file", "d/g", b"in a directory\n", 0o644),
    ("file", "e", b"", 0o600),
    ("file", "f", b"golden\n", 0o644),
    ("link", "h", "f", None),
    ("symlink", "s", "f", None),
    ("file", "x", bytes(range(256)) * 3, 0o4755),
]
BASIC_ORDER = ["d", "d/g", "e", "f", "h", "s", "x"]

LONG_DIR = "a" * 70 + "/" + "b" * 70
LONG_FILE = LONG_DIR + "/" + "c" * 40          # 182 bytes: splits for ustar
NAME_100 = "n" * 100
LONG = [
    ("dir", "a" * 70, None, 0o755),
    ("dir", LONG_DIR, None, 0o755),
    ("file", LONG_FILE, b"long name\n", 0o644),
    ("file", NAME_100, b"a hundred\n", 0o644),
    ("link", "hl", LONG_FILE, None),
    ("symlink", "sl", "t" * 150, None),
]
LONG_ORDER = [LONG_FILE, NAME_100, "hl", "sl"]

SPARSE = [
    # A hole at the end, and more regions than an 'S' header holds.
    ("sparse", "holey", (600000, [(0, b"A" * 1000), (300000, b"B" * 700)]), 0o644),
    ("sparse", "many", (400000, [(i * 65536, bytes([65 + i]) * 512) for i in range(6)]),
     0o644),
]

INC = [
    ("dir", "inc", None, 0o755),
    ("file", "inc/a", b"level zero\n", 0o644),
    ("dir", "inc/empty", None, 0o700),
    ("dir", "inc/sub", None, 0o755),
    ("file", "inc/sub/b", b"below\n", 0o644),
]

CHAIN = [  # one entry per directory: recursion order is the file system's
    ("dir", "r", None, 0o755),
    ("dir", "r/s", None, 0o750),
    ("file", "r/s/f", b"deep\n", 0o640),
]


def payload(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def big(size):
    return [("file", "big", payload(size), 0o644)]


def build(root, tree):
    paths = []
    for kind, path, arg, mode in tree:
        p = root / path
        if kind == "dir":
            p.mkdir()
        elif kind == "file":
            p.write_bytes(arg)
        elif kind == "sparse":
            size, writes = arg
            with open(p, "wb") as f:
                f.truncate(size)
                for offset, data in writes:
                    f.seek(offset)
                    f.write(data)
        elif kind == "link":
            os.link(root / arg, p)
        elif kind == "symlink":
            os.symlink(arg, p)
        if mode is not None:
            os.chmod(p, mode)
        paths.append(p)
    # Deepest first, so that no later change touches a directory's times.
    for p in sorted(paths, key=lambda q: len(q.parts), reverse=True):
        os.utime(p, (T0, T0), follow_symlinks=False)


# ---------------------------------------------------------------------------
# Neutralising what the environment decides.


def checksum(block):
    b = bytearray(block)
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b)


def is_header(block):
    # By the checksum alone: a label header has no magic.
    field = block[148:156].strip(b"\0 ")
    try:
        stored = int(field, 8)
    except ValueError:
        return False
    return stored == sum(block[:148]) + 8 * 32 + sum(block[156:])


def fix_label_time(block):
    if block[156:157] == b"V":
        block[136:148] = b"0" * 11 + b"\0"


def fix_incremental_times(block):
    if block[257:265] == b"ustar  \0":
        block[345:369] = b"\0" * 24


PID_IN_NAME = re.compile(rb"(KEBFileParts|KEBSparseFile)\.\d+/")


def fix_pid(block):
    name = PID_IN_NAME.sub(rb"\1.PID/", bytes(block[:100]).rstrip(b"\0"))
    block[:100] = name[:100].ljust(100, b"\0")


def fix_own_ids(block):
    if block[156:157] in b"xg":
        block[108:116] = b"0000000\0"
        block[116:124] = b"0000000\0"


def neutralise(data, fixes):
    fixes = list(fixes)
    if os.getuid() != 0 or os.getgid() != 0:
        fixes.append(fix_own_ids)
    if not fixes:
        return data
    out = bytearray(data)
    for pos in range(0, len(out) - 511, 512):
        block = out[pos:pos + 512]
        if not is_header(block):
            continue
        for fix in fixes:
            fix(block)
        out[pos:pos + 512] = checksum(block)
    return bytes(out)

# ---------------------------------------------------------------------------
# What the peer must read in each archive, built from the tree the case
# archives and not from the archiver's output.


def E(name, **fields):
    """An expected member: NAME with the FIELDS that differ from what the
    tree says of it (or, for a member of no file, all of its fields)."""
    return name, fields


def wanted(tree, name, fields):
    """The fields of member NAME as archived from TREE with the pinned ids
    and times, FIELDS put over them."""
    entries = {path: (kind, arg, mode) for kind, path, arg, mode in tree}
    out = dict(name=name, uid=1234, gid=5678, uname="", gname="", mtime=T0, linkname="",
               data=None)
    if name.rstrip("/") in entries:
        kind, arg, mode = entries[name.rstrip("/")]
        out["mode"] = mode
        if kind == "dir":
            out["kind"] = "dir"
        elif kind == "file":
            out.update(kind="file", data=arg)
        elif kind == "sparse":
            out.update(kind="file", data=contents(*arg))
        elif kind == "link":
            out.update(kind="link", linkname=arg, mode=entries[arg][2])
        elif kind == "symlink":
            out.update(kind="symlink", linkname=arg, mode=0o777)
    out.update(fields)
    return out


def peer_entries(data, pax_keys):
    """The members of archive DATA as the peer reads them, in the fields of
    `wanted`, with the named pax records of each (globals included)."""
    out = []
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        for m in t:
            name, body = m.name, None
            if m.isreg():
                kind = "file"
                name, body = tarcraft.member_data(t, data, m)
            elif m.isdir():
                kind = "dir"
            elif m.islnk():
                kind = "link"
            elif m.issym():
                kind = "symlink"
            else:  # this system's own types: their data unread by the peer
                kind = m.type.decode()
                body = data[m.offset_data:m.offset_data + m.size] if m.size else None
            entry = dict(name=name, kind=kind, mode=m.mode & 0o7777, uid=m.uid, gid=m.gid,
                         uname=m.uname, gname=m.gname, mtime=m.mtime, linkname=m.linkname,
                         data=body)
            if pax_keys:
                entry["pax"] = {k: m.pax_headers[k] for k in pax_keys if k in m.pax_headers}
            out.append(entry)
    return out


def check_peer_reading(case, outputs):
    """The peer's reading of the single archive of CASE (or the case's own
    check of several volumes), and the record size of every output."""
    for data in outputs:
        assert len(data) % case.record == 0, (len(data), case.record)
    if callable(case.expect):
        case.expect(*outputs)
        return
    expected = [wanted(case.tree, name, fields) for name, fields in case.expect]
    pax_keys = sorted({k for e in expected for k in e.get("pax", {})})
    if pax_keys:
        for e in expected:
            e.setdefault("pax", {})
    assert peer_entries(outputs[0], pax_keys) == expected


def pieces(volume, label, number):
    """The members of one volume, read by hand, after its label header."""
    members = tarcraft.walk(volume)
    if label:
        assert members[0][:3] == (f"{label} Volume {number}", "V", 0)
        members = members[1:]
    return members


def keb_volumes(label, data, *volumes, after=()):
    """"big" holding DATA over VOLUMES, read by hand: the first volume has
    its header, each later one a continuation header whose offset field
    says how much came before and whose size how much is left, and the
    pieces join into DATA; then come the members AFTER, (name, contents),
    and nothing else."""
    joined, rest = b"", []
    for number, volume in enumerate(volumes, 1):
        members = pieces(volume, label, number)
        if not joined:
            name, flag, size, h, piece = members.pop(0)
            assert (name, flag, size) == ("big", "0", len(data))
        elif len(joined) < len(data):
            name, flag, size, h, piece = members.pop(0)
            assert (name, flag, size) == ("big", "M", len(data) - len(joined))
            assert int(h[369:381].strip(b"\0 "), 8) == len(joined)
        else:
            piece = b""
        joined += piece
        rest += [(name, body) for name, flag, size, h, body in members]
    assert joined == data
    assert rest == list(after)


# ---------------------------------------------------------------------------
# Cases.


def restamp(path, content, when):
    def step(root):
        p = root / path
        mode = p.stat().st_mode
        p.write_bytes(content)
        os.chmod(p, mode)  # a write by other than root drops the set-user-id bit
        os.utime(p, (when, when))
    return step


@dataclass
class Case:
    id: str
    tree: list
    steps: list                       # argument lists, or callables on the tree
    outputs: list = field(default_factory=lambda: ["out.tar"])
    fixes: tuple = ()
    holes: bool = False
    expect: object = ()               # E entries the peer reads, or a check of the outputs
    record: int = 4 * 512             # every output is whole records of this size
    also: object = None               # a further check of the one output, by hand


def create(*args):
    return ["-c", "-f", "out.tar", *IDS, *args]


def members(fmt):
    pinned = PAX if fmt == "pax" else [f"--format={fmt}"]
    return Case(f"{fmt}-members", BASIC,
                [create(*B4, *pinned, "--no-recursion", *BASIC_ORDER)],
                expect=[E(n) for n in BASIC_ORDER])


def sparse(fmt_id, *fmt):
    return Case(f"{fmt_id}-sparse", SPARSE, [create(*B4, *fmt, "-S", "holey", "many")],
                fixes=(fix_pid,) if PAX[0] in fmt else (), holes=True,
                expect=[E("holey"), E("many")])


def pax_volumes(first, second):
    """"big" over two pax volumes, read by hand: the second opens with a
    global header naming the member, how much is left and how much came
    before, then a member of its own for the rest; the pieces join."""
    [(name, flag, size, _, head)] = tarcraft.walk(first)
    assert (name, flag, size) == ("big", "0", 5000)
    [(_, gflag, _, _, text), (part, flag, size, _, tail)] = tarcraft.walk(second)
    assert (gflag, part, flag, size) == ("g", "./KEBFileParts.PID/big.1", "0", 5000 - len(head))
    assert tarcraft.records(text) == [("KEB.volume.filename", b"big"),
                                      ("KEB.volume.size", b"%d" % size),
                                      ("KEB.volume.offset", b"%d" % len(head))]
    assert head + tail == payload(5000)


def member_time_in_extended_header(data):
    [(_, flag, _, h, text), _] = tarcraft.walk(data)
    assert (flag, h[136:148], text) == ("x", b"%011o\0" % T0, b"20 atime=%d\n" % T0)


def name_split_at_a_slash(data):
    h = tarcraft.walk(data)[0][3]
    assert (h[:100].rstrip(b"\0"), h[345:500].rstrip(b"\0")) == (
        b"c" * 40, LONG_DIR.encode())


def volumes(n, prefix="v"):
    names = [f"{prefix}{i}.tar" for i in range(1, n + 1)]
    return names, [a for name in names for a in ("-f", name)]


MV, MV_ARGS = volumes(4)
MV2, MV2_ARGS = volumes(2)
PMV, PMV_ARGS = volumes(2, "p")

CASES = [
    *(members(fmt) for fmt in ("v7", "ustar", "pax", "oldkeb", "keb")),
    Case("keb-recursion", CHAIN, [create(*B4, "r")], expect=[E("r"), E("r/s"), E("r/s/f")]),
    Case("keb-owner-names-of-id-0", BASIC,
         [["-c", "-f", "out.tar", *B4, "--owner=0", "--group=0", "f"]],
         expect=[E("f", uid=0, gid=0, uname="root", gname="root")]),
    Case("keb-mtime-option", BASIC, [create(*B4, "--mtime=@1234567890", "f", "x")],
         expect=[E("f", mtime=1234567890), E("x", mtime=1234567890)]),
    Case("pax-mtime-fraction", BASIC, [create(*B4, *PAX, "--mtime=@1234567890.5", "f")],
         expect=[E("f", mtime=1234567890.5, pax={"mtime": "1234567890.5"})]),
    # The only pax case with an access time: the file's status is taken
    # before it is read, and no hard link to it comes later.
    Case("pax-atime-and-xhdr-time-of-member", BASIC,
         [create(*B4, "--format=pax",
                 "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=ctime", "f")],
         expect=[E("f", pax={"atime": str(T0)})], also=member_time_in_extended_header),
    Case("v7-name-100", LONG, [create(*B4, "--format=v7", NAME_100)], expect=[E(NAME_100)]),
    Case("ustar-long-name-split", LONG, [create(*B4, "--format=ustar", LONG_FILE, NAME_100)],
         expect=[E(LONG_FILE), E(NAME_100)], also=name_split_at_a_slash),
    *(Case(f"{fmt}-long-names", LONG, [create(*B4, f"--format={fmt}", *LONG_ORDER)],
           expect=[E(n) for n in LONG_ORDER])
      for fmt in ("oldkeb", "keb")),
    Case("pax-long-names", LONG + [("file", "caf\xe9", b"not ascii\n", 0o644)],
         [create(*B4, *PAX, *LONG_ORDER, "caf\xe9")],
         expect=[E(n) for n in LONG_ORDER + ["caf\xe9"]]),
    sparse("keb"),
    sparse("oldkeb", "--format=oldkeb"),
    *(sparse(f"pax-{v}", *PAX, f"--sparse-version={v}") for v in ("0.0", "0.1", "1.0")),
    Case("keb-label", BASIC, [create(*B4, "--label=GOLDEN", "f")], fixes=(fix_label_time,),
         expect=[E("GOLDEN", kind="V", mode=0, uid=0, gid=0, mtime=0), E("f")]),
    Case("pax-label", BASIC, [create(*B4, *PAX, "--label=GOLDEN", "f")],
         expect=[E("f", pax={"KEB.volume.label": "GOLDEN"})]),
    Case("keb-multivolume", big(5000) + BASIC,
         [["-c", "-M", "-L", "3", "-b2", *MV_ARGS, *IDS, "--label=MV", "big", "f"]],
         outputs=MV, fixes=(fix_label_time,), record=1024,
         expect=lambda *v: keb_volumes("MV", payload(5000), *v, after=[("f", b"golden\n")])),
    Case("keb-multivolume-data-ends-at-volume-end", big(2560),
         [["-c", "-M", "-L", "3", "-b2", *MV2_ARGS, *IDS, "big"]], outputs=MV2, record=1024,
         expect=lambda *v: keb_volumes(None, payload(2560), *v)),
    Case("pax-multivolume", big(5000),
         [["-c", "-M", "-L", "5", "-b2", *PMV_ARGS, *IDS, *PAX, "big"]],
         outputs=PMV, fixes=(fix_pid,), record=1024, expect=pax_volumes),
    Case("keb-incremental", INC, [create(*B4, "-g", "snap", "inc")],
         fixes=(fix_incremental_times,),
         expect=[E("inc/", kind="D", data=b"Ya\0Dempty\0Dsub\0\0"),
                 E("inc/empty/", kind="D", data=b"\0"), E("inc/sub/", kind="D", data=b"Yb\0\0"),
                 E("inc/a"), E("inc/sub/b")]),
    Case("pax-incremental", INC, [create(*B4, "-g", "snap", *PAX, "inc")],
         expect=[E("inc", pax={"KEB.dumpdir": "Ya\0Dempty\0Dsub\0\0"}),
                 E("inc/empty", pax={"KEB.dumpdir": "\0"}),
                 E("inc/sub", pax={"KEB.dumpdir": "Yb\0\0"}), E("inc/a"), E("inc/sub/b")]),
    Case("keb-append", BASIC, [create(*B4, "f"), ["-r", "-f", "out.tar", *IDS, *B4, "x", "s"]],
         expect=[E("f"), E("x"), E("s")]),
    Case("keb-update", BASIC,
         [create(*B4, "f", "x"), restamp("x", b"changed\n", T1),
          ["-u", "-f", "out.tar", *IDS, *B4, "f", "x"]],
         expect=[E("f"), E("x"), E("x", data=b"changed\n", mtime=T1)]),
    Case("keb-delete", BASIC,
         [create(*B4, "--no-recursion", *BASIC_ORDER),
          ["--delete", "-f", "out.tar", "-b4", "d/g", "h"]],
         expect=[E(n) for n in ("d", "e", "f", "s", "x")]),
    Case("pax-delete", BASIC,
         [create(*B4, *PAX, "f", "x", "e"), ["--delete", "-f", "out.tar", "-b4", "x"]],
         expect=[E("f"), E("e")]),
    Case("keb-concatenate", BASIC,
         [create(*B4, "f"), ["-c", "-f", "two.tar", *IDS, *B4, "x"],
          ["-A", "-f", "out.tar", *B4, "two.tar"]],
         expect=[E("f"), E("x")]),
    Case("keb-blocking-default", BASIC, [create("f")], expect=[E("f")], record=10240),
    Case("keb-blocking-7", BASIC, [create("-b7", "f", "x")], expect=[E("f"), E("x")],
         record=7 * 512),
    Case("pax-globals-and-overrides", BASIC,
         [create(*B4, *PAX, "--pax-option=comment=hello,golden=yes",
                 "--pax-option=uname:=nobody", "f", "s")],
         expect=[E(n, uname="nobody", pax={"comment": "hello", "golden": "yes"})
                 for n in ("f", "s")]),
]

# ---------------------------------------------------------------------------


def listing(path):
    r = tar("-tvR", "-f", path)
    return (r.stdout + r.stderr).decode(errors="replace").splitlines()


FIELDS = [(0, "name"), (100, "mode"), (108, "uid"), (116, "gid"), (124, "size"),
          (136, "mtime"), (148, "chksum"), (156, "typeflag"), (157, "linkname"),
          (257, "magic"), (263, "version"), (265, "uname"), (297, "gname"),
          (329, "devmajor"), (337, "devminor"), (345, "prefix or atime/ctime/sparse"),
          (500, "tail")]


def where(data, at):
    """The block of byte AT, and the header field it falls in."""
    block = data[at - at % 512:][:512]
    text = f"block {at // 512}, offset {at % 512}"
    if len(block) == 512 and is_header(block):
        text += ", header field " + [n for o, n in FIELDS if o <= at % 512][-1]
    return text


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def explain(name, got, want, work):
    """A readable account of a mismatch: where the bytes part, and the
    listings of both archives side by side as a diff."""
    at = first_difference(got, want)
    (work / "golden.tar").write_bytes(want)
    (work / "actual.tar").write_bytes(got)
    diff = difflib.unified_diff(listing(work / "golden.tar"), listing(work / "actual.tar"),
                                "golden", "actual", lineterm="")
    return (f"{name}: {len(got)} bytes written, {len(want)} in the golden; first difference "
            f"at byte {at} ({where(want, at)})\n"
            f"golden: {want[at:at + 32]!r}\nactual: {got[at:at + 32]!r}\n"
            + "\n".join(diff))


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_golden(case, work):
    src = work / "src"
    src.mkdir()
    if case.holes and not holes_supported(src):
        pytest.skip("file system without holes")
    build(src, case.tree)
    for step in case.steps:
        if callable(step):
            step(src)
            continue
        r = tar(*step, cwd=src)
        assert r.returncode == 0, r.stderr.decode()

    written = [neutralise((src / out).read_bytes(), case.fixes) for out in case.outputs]
    # The bytes about to be compared with the goldens (or to become them)
    # must read back as the tree they were made from.
    check_peer_reading(case, written)
    if case.also:
        case.also(written[0])
    mismatches = []
    for i, got in enumerate(written):
        golden = GOLDEN / (case.id + (f".{i + 1}" if len(case.outputs) > 1 else "") + ".tar")
        if UPDATE:
            golden.parent.mkdir(parents=True, exist_ok=True)
            golden.write_bytes(got)
            continue
        assert golden.exists(), f"{golden.name} missing: run with GOLDEN_UPDATE=1"
        want = golden.read_bytes()
        if got != want:
            mismatches.append(explain(golden.name, got, want, work))
    if mismatches:
        pytest.fail("\n\n".join(mismatches), pytrace=False)
