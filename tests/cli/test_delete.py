"""Deleting members in place: which members go, what the rewritten archive
looks like (kept blocks packed, new end marker, file cut to length), the
filter from standard input to standard output, and damaged input."""
import gzip
import io
import os
import re
import tarfile

import pytest

from conftest import T0, TAR, check_archive, layout, peer_archive, tar
from tarcraft import archive, header, member, pad

PROG = TAR  # diagnostics name the program as invoked
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
HINT = "Try `tar --help' or `tar --usage' for more information.\n"


def err(text):
    return f"{PROG}: {text}\n"


# Three records' worth, with a member spanning a record boundary.
BASE = [("m1", b"1" * 100), ("dup", b"first"), ("d/", None), ("d/x", b"x" * 700),
        ("dup", b"second"), ("big", bytes(range(256)) * 60), ("dup", b"third"),
        ("m5", b"5" * 3000)]

DELETE = [
    # id, arguments, indexes of the members that go, record size written
    ("first", ["m1"], {0}, 10240),
    ("middle", ["big"], {5}, 10240),
    ("last", ["m5"], {7}, 10240),
    ("several", ["m5", "m1"], {0, 7}, 10240),
    ("directory and its contents", ["d"], {2, 3}, 10240),
    ("every copy", ["dup"], {1, 4, 6}, 10240),
    ("second occurrence only", ["--occurrence=2", "dup"], {4}, 10240),
    ("everything", ["m1", "dup", "d", "big", "m5"], set(range(8)), 10240),
    ("first, -b 1", ["-b1", "m1"], {0}, 512),
    ("last, -b 1", ["-b1", "m5"], {7}, 512),
]


@pytest.mark.parametrize("args,gone,record_size", [d[1:] for d in DELETE],
                         ids=[d[0] for d in DELETE])
def test_delete(work, args, gone, record_size):
    peer_archive(work / "a.tar", BASE)
    before = (work / "a.tar").read_bytes()
    r = tar("--delete", "-f", "a.tar", *args)
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)
    after = check_archive(work / "a.tar", [m for i, m in enumerate(BASE) if i not in gone], record_size)
    # What precedes the first change is never rewritten.
    untouched = layout(before)[min(gone)][0]
    assert after[:untouched] == before[:untouched]


NOT_FOUND = [
    (["nothere"], err("nothere: Not found in archive")),
    (["--occurrence=4", "dup"], err("dup: Required occurrence not found in archive")),
]


@pytest.mark.parametrize("args,errtext", NOT_FOUND, ids=["absent", "occurrence beyond the copies"])
def test_nothing_to_delete_leaves_the_archive_alone(work, args, errtext):
    peer_archive(work / "a.tar", BASE)
    before = (work / "a.tar").read_bytes()
    r = tar("--delete", "-f", "a.tar", *args)
    assert (r.stderr.decode(), r.returncode) == (errtext + EXITING, 2)
    assert (work / "a.tar").read_bytes() == before


@pytest.mark.parametrize("args,gone,status", [(["m5"], {7}, 0), (["nothere"], set(), 2)],
                         ids=["last member", "nothing found"])
def test_delete_as_a_filter(work, args, gone, status):
    peer_archive(work / "a.tar", BASE)
    before = (work / "a.tar").read_bytes()
    r = tar("--delete", "-f", "-", *args, input=before)
    assert r.returncode == status
    (work / "out.tar").write_bytes(r.stdout)
    check_archive(work / "out.tar", [m for i, m in enumerate(BASE) if i not in gone])
    if gone:
        # The records before the first change pass through unchanged.
        untouched = layout(before)[min(gone)][0] // 10240 * 10240
        assert untouched > 0 and r.stdout[:untouched] == before[:untouched]
    else:
        assert r.stdout == before
    assert (work / "a.tar").read_bytes() == before


def test_delete_from_an_archive_with_a_short_last_record(work):
    # Written with -b 1, rewritten with the default blocking factor: the
    # third record read is short, and a whole record is written after it.
    names = [f"f{i}" for i in range(7)]
    for name in names:
        (work / name).write_bytes(name.encode() * 1500)
    assert tar("-b1", "-cf", "a.tar", *names).returncode == 0
    assert (work / "a.tar").stat().st_size == 51 * 512
    r = tar("--delete", "-f", "a.tar", "f0")
    assert (r.stderr, r.returncode) == (b"", 0)
    check_archive(work / "a.tar", [(name, name.encode() * 1500) for name in names[1:]])


def test_ignore_zeros_drops_inner_end_markers(work):
    peer_archive(work / "a.tar", [("a1", b"A"), ("a2", b"AA")])
    peer_archive(work / "b.tar", [("b1", b"B")])
    (work / "c.tar").write_bytes((work / "a.tar").read_bytes() + (work / "b.tar").read_bytes())
    r = tar("--delete", "-i", "-f", "c.tar", "a2")
    assert (r.stderr, r.returncode) == (b"", 0)
    check_archive(work / "c.tar", [("a1", b"A"), ("b1", b"B")])


# ---------------------------------------------------------------------------
# Headers in front of a member go with it, or stay with it.

LONG = "l" * 120


@pytest.mark.parametrize("names,listing,long_records",
                         [(["s1"], [LONG, "s2"], 1), ([LONG], ["s1", "s2"], 0)],
                         ids=["neighbour", "long-named member"])
def test_long_name_records_follow_their_member(work, names, listing, long_records):
    for name in ["s1", LONG, "s2"]:
        (work / name).write_bytes(name.encode())
    assert tar("-cf", "a.tar", "s1", LONG, "s2").returncode == 0
    r = tar("--delete", "-f", "a.tar", *names)
    assert (r.stderr, r.returncode) == (b"", 0)
    assert tar("-tf", "a.tar").stdout.decode() == "".join(n + "\n" for n in listing)
    data = (work / "a.tar").read_bytes()
    assert data.count(b"././@LongLink") == long_records


def test_extended_header_of_one_block_is_kept_whole(work):
    path = "p" * 502
    records = b"512 path=" + path.encode() + b"\n"
    assert len(records) == 512
    kept = (header("././@PaxHeader", size=512, typeflag=b"x") + records
            + header("short", size=3, mtime=T0) + pad(b"pax"))
    (work / "a.tar").write_bytes(header("gone", size=700) + pad(b"g" * 700) + kept
                                 + bytes(10240 - 1536 - len(kept)))
    r = tar("--delete", "-f", "a.tar", "gone")
    assert (r.stderr, r.returncode) == (b"", 0)
    data = (work / "a.tar").read_bytes()
    assert data == kept + bytes(10240 - len(kept))
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        assert [(m.name, t.extractfile(m).read()) for m in t] == [(path, b"pax")]


def test_global_header_is_carried_over(work):
    peer_archive(work / "a.tar", [("m1", b"1"), ("m2", b"2")], format=tarfile.PAX_FORMAT,
                 pax_headers={"comment": "kept"})
    r = tar("--delete", "-f", "a.tar", "m1")
    assert (r.stderr, r.returncode) == (b"", 0)
    with tarfile.open(work / "a.tar") as t:
        assert [m.name for m in t] == ["m2"]
        assert t.pax_headers == {"comment": "kept"}


# ---------------------------------------------------------------------------
# Damaged archives.

GARBAGE = b"\x55" * 512


def ustar(name, data):
    return header(name, size=len(data), mtime=T0) + pad(data)


A, B, C = ustar("a", b"a"), ustar("b", b"b"), ustar("c", b"c")
DAMAGED = [
    # id, blocks, name deleted, diagnostics, blocks left
    ("bad block while rewriting", [A, B, GARBAGE, C], "a",
     err("Deleting non-header from archive"), [B, C]),
    ("bad block before the change", [A, GARBAGE, B, C], "c",
     err("Skipping to next header"), [A, GARBAGE, B]),
    ("bad first block", [GARBAGE, A, B], "a",
     err("This does not look like a tar archive") + err("Skipping to next header"), [GARBAGE, B]),
]


@pytest.mark.parametrize("blocks,name,errtext,left", [d[1:] for d in DAMAGED],
                         ids=[d[0] for d in DAMAGED])
def test_damaged(work, blocks, name, errtext, left):
    body = b"".join(blocks)
    (work / "a.tar").write_bytes(body + bytes(10240 - len(body)))
    r = tar("--delete", "-f", "a.tar", name)
    assert (r.stderr.decode(), r.returncode) == (errtext + EXITING, 2)
    kept = b"".join(left)
    assert (work / "a.tar").read_bytes() == kept + bytes(10240 - len(kept))


def cut_sparse(stored):
    """An 'S' header announcing extension blocks that the archive lacks."""
    tail = bytes(41) + (b"%011o\0" % 0 + b"%011o\0" % stored).ljust(96, b"\0") + b"\1" \
        + b"%011o\0" % 4096
    return header("sp", size=stored, typeflag=b"S", magic=b"ustar  \0", mtime=T0, tail=tail)


CUT = [
    # id, what follows the deleted member
    ("sparse extension blocks cut off", cut_sparse(0)),
    ("sparse data cut off", cut_sparse(512)),
    ("sparse extension block cut short", cut_sparse(0) + b"\x01" * 300),
    ("header cut short", ustar("b", b"b")[:300]),
]


@pytest.mark.parametrize("rest", [c[1] for c in CUT], ids=[c[0] for c in CUT])
def test_damage_after_the_deleted_member_is_kept(work, rest):
    (work / "a.tar").write_bytes(A + rest)
    r = tar("--delete", "-f", "a.tar", "a")
    assert (r.stderr.decode(), r.returncode) == (err("Unexpected EOF in archive") + EXITING, 2)
    assert (work / "a.tar").read_bytes() == rest
    # The rewritten archive still shows the damage.
    assert tar("-tf", "a.tar").returncode == 2


# ---------------------------------------------------------------------------
# Totals and refusals.

def test_totals_count_the_untouched_records_out(work):
    for name in ["f1", "f2"]:
        (work / name).write_bytes(b"x" * 1000)
    assert tar("-b1", "-cf", "a.tar", "f1", "f2").returncode == 0
    r = tar("-b1", "--totals", "--delete", "-f", "a.tar", "f2")
    assert r.returncode == 0
    # Three blocks stay in place; four are read after them, two written.
    lines = r.stderr.decode().splitlines()
    assert [re.sub(r" \(.*", "", line) for line in lines] == [
        "Total bytes read: 3584", "Total bytes written: 1024", "Total bytes deleted: 1024"]


REFUSED = [
    (["-z", "--delete", "-f", "a.tar", "m1"], err("Cannot update compressed archives") + HINT),
    (["--delete", "-f", "g.tar", "m1"], err("Cannot update compressed archives") + FATAL),
]


@pytest.mark.parametrize("args,errtext", REFUSED, ids=["-z", "compressed content"])
def test_refused(work, args, errtext):
    peer_archive(work / "a.tar", BASE)
    (work / "g.tar").write_bytes(gzip.compress((work / "a.tar").read_bytes()))
    before = {p: (work / p).read_bytes() for p in ["a.tar", "g.tar"]}
    r = tar(*args)
    assert (r.stderr.decode(), r.returncode) == (errtext, 2)
    assert {p: (work / p).read_bytes() for p in before} == before


@pytest.mark.parametrize("fmt", ["keb", "posix"])
def test_delete_next_to_sparse_members(work, fmt):
    # Thirty data regions need extension blocks in the old sparse header; a
    # pax sparse member stores less data than the file holds.
    with open(work / "sparse", "wb") as f:
        for i in range(30):
            f.seek(i * 65536)
            f.write(b"%02d" % i * 256)
        f.truncate(30 * 65536)
    (work / "a").write_bytes(b"a" * 700)
    (work / "b").write_bytes(b"b" * 900)
    r = tar("-cSf", "x.tar", "--format", fmt, "a", "sparse", "b")
    assert r.returncode == 0, r.stderr
    r = tar("--delete", "-f", "x.tar", "a")
    assert (r.stderr, r.returncode) == (b"", 0)
    r = tar("-tf", "x.tar")
    assert (r.stdout, r.stderr, r.returncode) == (b"sparse\nb\n", b"", 0)
    os.mkdir(work / "out")
    r = tar("-xf", "x.tar", "-C", "out")
    assert r.returncode == 0, r.stderr
    assert (work / "out" / "sparse").read_bytes() == (work / "sparse").read_bytes()
    assert (work / "out" / "b").read_bytes() == b"b" * 900


# ---------------------------------------------------------------------------
# Sizes near 2^63: the block counts must not overflow, and the archive ends
# inside the member as a listing finds.

SIZE_MAX_B256 = b"\x80" + (2**63 - 1).to_bytes(11, "big")


def pax_size(size):
    record = b" size=%d\n" % size
    record = b"%d" % (len(record) + 2) + record
    return header("././@PaxHeader", size=len(record), typeflag=b"x") + pad(record)


HUGE = [
    # id, what follows the members a and b
    ("global header", header("g", size=SIZE_MAX_B256, typeflag=b"g")),
    ("member", header("c", size=SIZE_MAX_B256, mtime=T0)),
    ("sparse member", header("s", size=SIZE_MAX_B256, typeflag=b"S", magic=b"ustar  \0")),
    ("pax size record", pax_size(2**63 - 1) + header("c", mtime=T0)),
]


@pytest.mark.parametrize("rest", [h[1] for h in HUGE], ids=[h[0] for h in HUGE])
def test_size_near_the_limit(work, rest):
    (work / "a.tar").write_bytes(A + B + rest + bytes(10240 - 1024 - len(rest)))
    assert tar("-tf", "a.tar").returncode == 2
    r = tar("--delete", "-f", "a.tar", "a")
    assert r.stderr.decode().startswith(err("Unexpected EOF in archive"))
    assert r.returncode == 2


# A kept member keeps every header in front of it, byte for byte: a pax
# header without a path record does not make its long name redundant.

def long_name(name, typeflag=b"L"):
    data = name.encode() + b"\0"
    return header("././@LongLink", size=len(data), typeflag=typeflag, magic=b"ustar  \0") + pad(data)


LONG_D = "d/" + "n" * 150
COMMENT = b"16 comment=kept\n"
EXTENDED = header("././@PaxHeader", size=len(COMMENT), typeflag=b"x") + pad(COMMENT)
FRONTS = [
    # id, the headers in front of the kept member
    ("long name, then pax header", long_name(LONG_D) + EXTENDED),
    ("pax header, then long name", EXTENDED + long_name(LONG_D)),
    ("long name and long link around a pax header",
     long_name(LONG_D) + EXTENDED + long_name("t" * 120, b"K")),
]


@pytest.mark.parametrize("front", [f[1] for f in FRONTS], ids=[f[0] for f in FRONTS])
def test_kept_member_keeps_all_its_headers(work, front):
    kept = front + header(LONG_D[:100], size=3, mtime=T0) + pad(b"abc")
    (work / "a.tar").write_bytes(A + kept + bytes(10240 - len(A) - len(kept)))
    r = tar("--delete", "-f", "a.tar", "a")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / "a.tar").read_bytes() == kept + bytes(10240 - len(kept))
    assert tar("-tf", "a.tar").stdout.decode() == LONG_D + "\n"


# Long texts big enough to be held in the member's name rather than in the
# blocks kept for writing back; the bytes after the text come back too.
HUGE_D = b"d/" + b"n" * (70 << 10)


@pytest.mark.parametrize("typeflag,data,member_header", [
    (b"L", HUGE_D + b"\0junk\0\1", header(HUGE_D[:100], typeflag=b"5", magic=b"ustar  \0")),
    (b"L", HUGE_D + b"/\0", header(HUGE_D[:100], typeflag=b"5", magic=b"ustar  \0")),
    (b"K", HUGE_D + b"\0junk", header(b"l", typeflag=b"2", linkname=HUGE_D[:100],
                                      magic=b"ustar  \0")),
], ids=["long name", "trailing slash", "long link"])
def test_kept_long_texts_are_written_back_as_read(work, typeflag, data, member_header):
    kept = (header(b"././@LongLink", size=len(data), typeflag=typeflag, magic=b"ustar  \0")
            + pad(data) + member_header)
    (work / "a.tar").write_bytes(archive(kept, member(b"other", b"y")))
    r = tar("--delete", "-f", "a.tar", "other")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / "a.tar").read_bytes() == archive(kept)
