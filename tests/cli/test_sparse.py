"""Sparse files (-S): the keb and oldkeb 'S' headers and the pax forms 0.0,
0.1 and 1.0; listing, extraction with the holes kept, comparison, and 'S'
headers crafted byte by byte."""
import os
import re
import subprocess
import tarfile

import pytest

import tarcraft as tc
from conftest import BASE_ENV, TAR, tar

MTIME = 1600000000
PROG = os.path.basename(TAR)
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"


def errors(r):
    """Standard error with the program named by its base name."""
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")

# name: (size, [(offset, data)]); everything else is a hole.
FILES = {
    "start": (300000, [(299520, b"C" * 480)]),
    "middle": (600700, [(0, b"A" * 1000), (600000, b"B" * 700)]),
    "end": (1048576, [(0, b"E" * 3000)]),
    "allhole": (1048576, []),
    "dense": (5000, [(0, bytes(range(1, 251)) * 20)]),
}

FORMATS = [
    pytest.param([], id="keb"),
    pytest.param(["--format=oldkeb"], id="oldkeb"),
    pytest.param(["--format=posix", "--sparse-version=0.0"], id="pax-0.0"),
    pytest.param(["--format=posix", "--sparse-version=0.1"], id="pax-0.1"),
    pytest.param(["--format=posix"], id="pax-1.0"),
]


def make(path, size, writes):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in writes:
            f.seek(offset)
            f.write(data)
    os.utime(path, (MTIME, MTIME))


def contents(size, writes):
    data = bytearray(size)
    for offset, chunk in writes:
        data[offset:offset + len(chunk)] = chunk
    return bytes(data)


def make_tree(root):
    root.mkdir()
    for name, (size, writes) in FILES.items():
        make(root / name, size, writes)


def holes_supported(work):
    probe = work / "probe"
    with open(probe, "wb") as f:
        f.truncate(1 << 20)
    blocks = os.stat(probe).st_blocks
    probe.unlink()
    return blocks == 0


def keb_members(data):
    """(name, typeflag, size field) of each member of a keb archive, walking
    the extension blocks of 'S' headers."""
    out, pos = [], 0
    while pos < len(data) and data[pos:pos + 512] != b"\0" * 512:
        h = data[pos:pos + 512]
        name = h[:100].rstrip(b"\0").decode()
        size = int(h[124:136].strip(b"\0 ") or b"0", 8)
        out.append((name, chr(h[156]), size))
        extended = h[156:157] == b"S" and h[482]
        pos += 512
        while extended:
            extended = data[pos + 504]
            pos += 512
        pos += -(-size // 512) * 512
    return out


@pytest.mark.parametrize("fmt", FORMATS)
def test_round_trip(work, fmt):
    make_tree(work / "src")
    r = tar("-cSf", "a.tar", *fmt, "-C", "src", *FILES)
    assert (r.stderr, r.returncode) == (b"", 0)
    # Only the data regions are stored, and the peer (by hand, for the pax
    # forms' own records) reads every file back whole.
    assert os.path.getsize("a.tar") < 40 * 1024
    assert tc.peer_files((work / "a.tar").read_bytes()) == {
        name: contents(size, writes) for name, (size, writes) in FILES.items()}

    r = tar("-tvf", "a.tar")
    assert r.returncode == 0, r.stderr
    sizes = {line.split()[-1]: int(line.split()[2]) for line in r.stdout.decode().splitlines()}
    assert sizes == {name: size for name, (size, _) in FILES.items()}

    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out")
    assert (r.stderr, r.returncode) == (b"", 0)
    sparse_ok = holes_supported(work)
    for name, (size, writes) in FILES.items():
        assert (work / "out" / name).read_bytes() == contents(size, writes), name
        if sparse_ok and name != "dense":
            # Holes come back as holes: far fewer blocks than the size needs.
            assert os.stat(work / "out" / name).st_blocks * 512 < size // 2, name

    r = tar("-df", "a.tar", "-C", "src")
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)


@pytest.mark.parametrize("fmt", [[], ["--format=oldkeb"]], ids=["keb", "oldkeb"])
def test_old_headers_only_for_sparse_files(work, fmt):
    make_tree(work / "src")
    r = tar("-cSf", "a.tar", *fmt, "-C", "src", "middle", "dense", "allhole")
    assert r.returncode == 0, r.stderr
    assert keb_members((work / "a.tar").read_bytes()) == [
        ("middle", "S", 1024 + 1148),
        ("dense", "0", 5000),
        ("allhole", "S", 0),
    ]


def test_many_regions_written_with_extension_blocks(work):
    # Thirty regions: four in the header, then 21 and 5 in two extension
    # blocks.
    size = 29 * 16384 + 512
    writes = [(i * 16384, bytes([65 + i]) * 512) for i in range(30)]
    make(work / "img", size, writes)
    r = tar("-cSf", "a.tar", "img")
    assert r.returncode == 0, r.stderr
    data = (work / "a.tar").read_bytes()
    assert data[156:157] == b"S" and data[482] == 1
    assert data[512 + 504] == 1 and data[1024 + 504] == 0
    assert data[512 + 20 * 24:512 + 21 * 24] == tc.octal(24 * 16384, 12) + tc.octal(512, 12)
    assert data[1024 + 5 * 24:1024 + 504] == b"\0" * (504 - 120)
    assert tc.peer_files(data) == {"img": contents(size, writes)}
    (work / "out").mkdir()
    assert tar("-xf", "a.tar", "-C", "out").returncode == 0
    assert (work / "out" / "img").read_bytes() == contents(size, writes)


@pytest.mark.parametrize("fmt", [[], ["--format=posix"]], ids=["keb", "pax-1.0"])
@pytest.mark.parametrize("name,change,message", [
    ("middle", lambda f: (f.seek(10), f.write(b"Z")), b"middle: Contents differ\n"),
    ("middle", lambda f: (f.seek(300000), f.write(b"Q")),
     b"middle: File fragment at 299520 is not a hole\n"),
    ("allhole", lambda f: (f.seek(1048575), f.write(b"Q")),
     b"allhole: File fragment at 1048064 is not a hole\n"),
    ("end", lambda f: f.truncate(2000000), b"end: Size differs\n"),
], ids=["data", "hole", "final hole", "size"])
def test_compare_finds_differences(work, fmt, name, change, message):
    make_tree(work / "src")
    assert tar("-cSf", "a.tar", *fmt, "-C", "src", name, "dense").returncode == 0
    with open(work / "src" / name, "r+b") as f:
        change(f)
    os.utime(work / "src" / name, (MTIME, MTIME))
    r = tar("-df", "a.tar", "-C", "src")
    assert (r.stdout, r.stderr, r.returncode) == (message, b"", 1)


@pytest.mark.parametrize("fmt", [[], ["--format=posix"], ["--format=posix", "--sparse-version=0.0"]],
                         ids=["keb", "pax-1.0", "pax-0.0"])
def test_extract_to_a_pipe_writes_the_holes(work, fmt):
    make_tree(work / "src")
    names = ["middle", "end", "allhole"]
    assert tar("-cSf", "a.tar", *fmt, "-C", "src", *names).returncode == 0
    r = tar("-xOf", "a.tar")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"".join(contents(*FILES[n]) for n in names)


def test_extract_to_stdout_in_a_file_keeps_earlier_members(work):
    # Standard output is a file already past its start when the sparse
    # members come: their holes are written as zeros after what is there.
    make_tree(work / "src")
    names = ["dense", "middle", "end"]
    assert tar("-cSf", "a.tar", "-C", "src", *names).returncode == 0
    with open(work / "out.bin", "wb") as out:
        p = subprocess.run([TAR, "-xOf", "a.tar"], stdout=out, stderr=subprocess.PIPE,
                           env=BASE_ENV)
    assert p.returncode == 0, p.stderr
    assert (work / "out.bin").read_bytes() == b"".join(contents(*FILES[n]) for n in names)


@pytest.mark.parametrize("version", ["1.0", "0.1"])
def test_pax_names_that_need_a_path_record(work, version):
    # The stand-in name of the header needs a "path" record of its own; the
    # member's name must still win when read.
    long_dir = "d" * 60 + "/" + "e" * 60
    names = [long_dir + "/middle", "\u00e9t\u00e9"]
    (work / long_dir).mkdir(parents=True)
    for name in names:
        make(work / name, *FILES["middle"])
    r = tar("-cSf", "a.tar", "--format=posix", "--sparse-version=" + version, *names)
    assert r.returncode == 0, r.stderr
    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out")
    assert (r.stderr, r.returncode) == (b"", 0)
    for name in names:
        assert (work / "out" / name).read_bytes() == contents(*FILES["middle"]), name
    assert sorted(os.listdir(work / "out")) == sorted(["d" * 60, names[1]])


# Crafted 'S' headers.

def entries(pairs):
    return b"".join(tc.octal(off, 12) + tc.octal(n, 12) for off, n in pairs)


def sparse_header(name, stored, real, pairs, extended, magic=tc.KEB_MAGIC):
    assert len(pairs) <= 4
    tail = (b"\0" * 41 + entries(pairs).ljust(96, b"\0") + bytes([extended])
            + tc.octal(real, 12))
    return tc.header(name, size=stored, typeflag=b"S", magic=magic, mtime=MTIME, tail=tail)


def extension(pairs, extended):
    assert len(pairs) <= 21
    return entries(pairs).ljust(504, b"\0") + bytes([extended]) + b"\0" * 7


def crafted(pairs, real, data):
    """A keb 'S' member with the map PAIRS and the stored DATA."""
    body = sparse_header("img", len(data), real, pairs[:4], len(pairs) > 4)
    rest = pairs[4:]
    while rest:
        body += extension(rest[:21], len(rest) > 21)
        rest = rest[21:]
    return body + tc.pad(data)


def test_crafted_map_longer_than_the_header(work):
    pairs = [(i * 1024, 512) for i in range(26)] + [(26 * 1024, 100)]
    data = b"".join(bytes([97 + i % 26]) * n for i, (_, n) in enumerate(pairs))
    real = 26 * 1024 + 100
    (work / "a.tar").write_bytes(tc.archive(crafted(pairs, real, data),
                                            tc.member("next", b"after", mtime=MTIME)))
    r = tar("-tvf", "a.tar")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0].split()[2:] == [str(real), "2020-09-13", "12:26", "img"]
    assert lines[1].endswith(" next")

    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out")
    assert (r.stderr, r.returncode) == (b"", 0)
    want = bytearray(real)
    pos = 0
    for off, n in pairs:
        want[off:off + n] = data[pos:pos + n]
        pos += n
    assert (work / "out" / "img").read_bytes() == bytes(want)
    assert (work / "out" / "next").read_bytes() == b"after"


def test_crafted_star_sparse_member(work):
    # The star layout: entries at offset 356, flag at 355, real size at 452,
    # and octal times with a blank at 476 and 488.
    pairs = [(0, 512), (4096, 512), (8192, 0)]
    tail = (b"\0" * 10 + b"\0" + entries(pairs).ljust(96, b"\0") + tc.octal(8192, 12)
            + b"\0" * 12 + b"00000000000 " * 2)
    member = tc.header("img", size=1024, typeflag=b"S", magic=tc.USTAR_MAGIC, mtime=MTIME,
                       tail=tail)
    (work / "a.tar").write_bytes(tc.archive(member + b"x" * 512 + b"y" * 512))
    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / "out" / "img").read_bytes() == contents(8192, [(0, b"x" * 512),
                                                               (4096, b"y" * 512)])


@pytest.mark.parametrize("op", ["-t", "-x"])
def test_crafted_entry_beyond_the_real_size(work, op):
    member = crafted([(0, 512), (4000, 512)], 4096, b"d" * 1024)
    (work / "a.tar").write_bytes(tc.archive(member, tc.member("next", b"after", mtime=MTIME)))
    r = tar(op + "f", "a.tar")
    assert errors(r) == f"{PROG}: img: invalid sparse archive member\n" + EXITING
    assert r.returncode == 2
    if op == "-t":
        assert r.stdout == b"img\nnext\n"
    else:
        assert (work / "next").read_bytes() == b"after"


@pytest.mark.parametrize("op,fmt,cut", [
    ("-t", None, 512),                  # inside the extension blocks
    ("-x", [], 1024),                   # inside the region data
    ("-x", ["--format=posix"], 2048),   # after the 1.0 map, before the data
], ids=["extension blocks", "keb data", "pax data"])
def test_archive_ending_inside_a_sparse_member(work, op, fmt, cut):
    if fmt is None:
        pairs = [(i * 1024, 512) for i in range(6)]
        data = crafted(pairs, 6 * 1024, b"d" * 3072)
    else:
        make_tree(work / "src")
        assert tar("-cSf", "a.tar", *fmt, "-C", "src", "middle").returncode == 0
        data = (work / "a.tar").read_bytes()
    (work / "a.tar").write_bytes(data[:cut])
    r = tar(op + "f", "a.tar")
    assert errors(r) == f"{PROG}: Unexpected EOF in archive\n" + EXITING
    assert r.returncode == 2


# A peer reader that knows nothing of sparse members.

@pytest.mark.parametrize("version,placeholder,stored", [
    ("1.0", True, 512 + 1024 + 1148),
    ("0.1", True, 1024 + 1148),
    ("0.0", False, 1024 + 1148),
])
def test_unaware_reader_sees_a_distinct_file(work, version, placeholder, stored):
    make_tree(work / "src")
    r = tar("-cSf", "a.tar", "--format=posix", "--sparse-version=" + version, "-C", "src",
            "middle")
    assert r.returncode == 0, r.stderr
    with tarfile.open(work / "a.tar") as t:
        [m] = t.getmembers()
        data = t.extractfile(m).read()
    assert m.size == stored
    if placeholder:
        assert re.fullmatch(r"\./KEBSparseFile\.\d+/middle", m.name), m.name
        assert m.pax_headers["KEB.sparse.name"] == "middle"
    else:
        assert m.name == "middle"
    if version == "1.0":
        assert data[:512] == b"2\n0\n1024\n599552\n1148\n".ljust(512, b"\0")
    assert data[-1148:] == b"\0" * 448 + b"B" * 700


# Crafted pax sparse members.

def pax_sparse(version, pairs, real, data, before=(), after=()):
    """A pax sparse member "img" of layout VERSION with the map PAIRS;
    BEFORE and AFTER are further (keyword, value) records around the sparse ones."""
    if version == "1.0":
        recs = [("KEB.sparse.major", 1), ("KEB.sparse.minor", 0), ("KEB.sparse.name", "img"),
                ("KEB.sparse.realsize", real)]
        text = "".join(f"{n}\n" for n in [len(pairs)] + [v for p in pairs for v in p])
        data = tc.pad(text.encode()) + data
        name = "./KEBSparseFile.1/img"
    else:
        recs = [("KEB.sparse.size", real), ("KEB.sparse.numblocks", len(pairs))]
        if version == "0.0":
            recs += [r for off, n in pairs for r in [("KEB.sparse.offset", off),
                                                     ("KEB.sparse.numbytes", n)]]
            name = "img"
        else:
            recs += [("KEB.sparse.name", "img"),
                     ("KEB.sparse.map", ",".join(str(v) for p in pairs for v in p))]
            name = "./KEBSparseFile.1/img"
    xdata = b"".join(tc.record(k, v) for k, v in [*before, *recs, *after])
    return (tc.member("./PaxHeaders/img", xdata, typeflag=b"x", mtime=MTIME)
            + tc.member(name, data, mtime=MTIME))


NEXT = tc.member("next", b"after", mtime=MTIME)
BAD_MAPS = [
    # id, map, real size, stored data
    ("overlapping", [(0, 1024), (512, 512)], 4096, b"d" * 1536),
    ("out of order", [(2048, 512), (0, 512)], 4096, b"d" * 1024),
    ("past the real size", [(0, 512), (4000, 512)], 4096, b"d" * 1024),
    ("lengths short of the stored size", [(0, 512)], 4096, b"d" * 1024),
    ("lengths beyond the stored size", [(0, 1024)], 4096, b"d" * 512),
    ("offset near 2^62", [(1 << 62, 512)], 4096, b"d" * 512),
]


@pytest.mark.parametrize("version", ["0.0", "0.1", "1.0"])
@pytest.mark.parametrize("pairs,real,data", [b[1:] for b in BAD_MAPS], ids=[b[0] for b in BAD_MAPS])
@pytest.mark.parametrize("op", ["-t", "-xO"])
def test_crafted_pax_map_not_sound(work, version, pairs, real, data, op):
    (work / "a.tar").write_bytes(tc.archive(pax_sparse(version, pairs, real, data), NEXT))
    r = tar(op + "f", "a.tar", timeout=20)
    assert errors(r) == f"{PROG}: img: invalid sparse archive member\n" + EXITING
    assert r.returncode == 2
    # The stored data is skipped: the next header is found.
    assert r.stdout == (b"img\nnext\n" if op == "-t" else b"after")


@pytest.mark.parametrize("version", ["0.0", "0.1", "1.0"])
def test_sparse_records_win_over_path_and_size(work, version):
    pairs, real = [(0, 512), (4096, 0)], 4096
    # In 0.0 the header carries the member's own name, and no sparse name.
    stand_in = ([("path", "stand-in")] * (version != "0.0")
                + [("size", 512 + 512 * (version == "1.0"))])
    (work / "a.tar").write_bytes(tc.archive(
        pax_sparse(version, pairs, real, b"d" * 512, after=stand_in), NEXT))
    r = tar("-tvf", "a.tar")
    assert (r.stderr, r.returncode) == (b"", 0)
    lines = r.stdout.decode().splitlines()
    assert lines[0].split()[2] == str(real) and lines[0].endswith(" img")
    assert lines[1].endswith(" next")


@pytest.mark.parametrize("version,first", [
    ("0.0", ["KEB.sparse.size", "KEB.sparse.numblocks", "KEB.sparse.offset"]),
    ("0.1", ["KEB.sparse.size", "KEB.sparse.numblocks", "KEB.sparse.name", "KEB.sparse.map"]),
    ("1.0", ["KEB.sparse.major", "KEB.sparse.minor", "KEB.sparse.name", "KEB.sparse.realsize"]),
])
def test_sparse_records_are_written_first(work, version, first):
    long_name = "d" * 120
    make(work / long_name, *FILES["middle"])
    r = tar("-cSf", "a.tar", "--format=posix", "--sparse-version=" + version, long_name)
    assert r.returncode == 0, r.stderr
    data = (work / "a.tar").read_bytes()
    size = int(data[124:135], 8)
    keywords = re.findall(rb"\d+ ([^=]+)=", data[512:512 + size])
    assert [k.decode() for k in keywords[:len(first)]] == first
    assert b"path" in keywords  # the long name needs its own record, after them


# A map whose regions need more blocks than the member stores: one-byte
# regions take a block each, so extraction must not read the headers after
# the member as their data.

def map_beyond_stored_blocks(layout, count):
    pairs = [(i * 1024, 1) for i in range(count)]
    real, data = count * 1024, b"r" * count
    if layout == "keb":
        return crafted(pairs, real, data)
    if layout == "star":
        # Four entries at 356 and the flag at 355, the rest in extension
        # blocks; octal times closed by a blank mark the layout.
        tail = (b"\0" * 10 + b"\1" + entries(pairs[:4]).ljust(96, b"\0") + tc.octal(real, 12)
                + b"\0" * 12 + b"00000000000 " * 2)
        return (tc.header("img", size=len(data), typeflag=b"S", magic=tc.USTAR_MAGIC,
                          mtime=MTIME, tail=tail)
                + extension(pairs[4:], 0) + tc.pad(data))
    return pax_sparse(layout, pairs, real, data)


FOLLOWING = [f"f{i}" for i in range(6)]


@pytest.mark.parametrize("layout", ["keb", "star", "0.0", "0.1", "1.0"])
@pytest.mark.parametrize("op", ["-t", "-x"])
def test_map_needing_more_blocks_than_stored(work, layout, op):
    # Six regions put the keb and star maps into an extension block.
    (work / "a.tar").write_bytes(tc.archive(
        map_beyond_stored_blocks(layout, 6),
        *(tc.member(n, n.encode() * 100, mtime=MTIME) for n in FOLLOWING)))
    (work / "out").mkdir()
    r = tar(op + "f", "a.tar", "-C", "out")
    assert errors(r) == f"{PROG}: img: invalid sparse archive member\n" + EXITING
    assert r.returncode == 2
    if op == "-t":
        assert r.stdout.decode().split() == ["img", *FOLLOWING]
    else:
        assert sorted(p.name for p in (work / "out").iterdir() if p.name != "img") == FOLLOWING
        for n in FOLLOWING:
            assert (work / "out" / n).read_bytes() == n.encode() * 100
