"""Adding to existing archives: append (-r), update (-u) and catenate (-A),
which all write their members over the old end-of-archive marker."""
import gzip
import io
import os
import tarfile

import pytest

from conftest import T0, TAR, check_archive, data_end, peer_archive, tar
from tarcraft import KEB_MAGIC, USTAR_MAGIC, archive, header, member, pad

PROG = TAR  # diagnostics name the program as invoked
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"


def err(text):
    return f"{PROG}: {text}\n"


def write(path, data=b"", mtime=T0):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


# ---------------------------------------------------------------------------
# Append: the new members start at the old marker, in the record it was in.

NEW = [("new1", b"1" * 100), ("new2", b"2" * 600)]


def peer_small(path):
    peer_archive(path, [("old", b"o" * 100)])


def peer_marker_in_second_record(path):
    peer_archive(path, [("old", b"o" * 12000)])


def ours_b1(size):
    def build(path):
        write(path.parent / "old", b"o" * size)
        assert tar("-b1", "-cf", path, "old", cwd=path.parent).returncode == 0
    return build


APPEND = [
    # id, builder, blocking options, resulting record size
    ("marker mid-record", peer_small, [], 10240),
    ("marker in the second record", peer_marker_in_second_record, [], 10240),
    ("-b 1 on -b 1", ours_b1(100), ["-b1"], 512),
    ("short last record", ours_b1(12000), [], 10240),
    ("short first record", ours_b1(100), [], 10240),
]


@pytest.mark.parametrize("build,blocking,record_size", [a[1:] for a in APPEND],
                         ids=[a[0] for a in APPEND])
def test_append_overwrites_the_marker(work, build, blocking, record_size):
    build(work / "a.tar")
    before = (work / "a.tar").read_bytes()
    for name, data in NEW:
        write(work / name, data)
    r = tar(*blocking, "-rf", "a.tar", "new1", "new2")
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)

    old_data = tarfile.open(fileobj=io.BytesIO(before)).extractfile("old").read()
    after = check_archive(work / "a.tar", [("old", old_data)] + NEW, record_size)
    marker = data_end(before)
    assert after[:marker] == before[:marker]
    assert after[marker:marker + 4] == b"new1"


@pytest.mark.parametrize("setup", ["missing", "empty"])
def test_append_to_nothing_starts_at_offset_zero(work, setup):
    if setup == "empty":
        (work / "a.tar").write_bytes(b"")
    write(work / "f", b"data")
    r = tar("-rf", "a.tar", "f")
    assert (r.stderr, r.returncode) == (b"", 0)
    data = check_archive(work / "a.tar", [("f", b"data")])
    assert data[257:265] == KEB_MAGIC  # the format the options chose


# The peer's archive cut after its member: end of data, no marker; with a
# piece of a block of zeros after it, the new member goes over that piece.
@pytest.mark.parametrize("after", [b"", bytes(300)], ids=["end of data", "partial zero block"])
def test_append_without_end_marker_follows_the_data(work, after):
    peer_small(work / "a.tar")
    (work / "a.tar").write_bytes((work / "a.tar").read_bytes()[:1024] + after)
    write(work / "f", b"data")
    r = tar("-rf", "a.tar", "f")
    assert (r.stderr, r.returncode) == (b"", 0)
    r = tar("-tf", "a.tar")
    assert (r.stdout, r.returncode) == (b"old\nf\n", 0)
    assert (work / "a.tar").read_bytes()[1024:1028] == b"f\0\0\0"


def ours_in(fmt):
    def build(path):
        write(path.parent / "old", b"o")
        assert tar("-H", fmt, "-cf", path, "old", cwd=path.parent).returncode == 0
    return build


@pytest.mark.parametrize("build,magic", [(peer_small, USTAR_MAGIC), (ours_in("ustar"), USTAR_MAGIC),
                                         (ours_in("v7"), bytes(8))],
                         ids=["peer ustar", "ours ustar", "ours v7"])
def test_appended_members_take_the_archive_format(work, build, magic):
    build(work / "a.tar")
    write(work / "f", b"data")
    assert tar("-rf", "a.tar", "f").returncode == 0  # default format keb
    data = (work / "a.tar").read_bytes()
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        offsets = [m.offset for m in t]
    assert [data[o + 257:o + 265] for o in offsets] == [magic, magic]


DAMAGED = [
    ("first header bad", b"\x55" * 10240,
     err("This does not look like a tar archive") + err("Skipping to next header") + EXITING),
    ("bad header after a member", None, err("Skipping to next header") + EXITING),
]


@pytest.mark.parametrize("data,errtext", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_append_reports_bad_headers_once(work, data, errtext):
    if data is None:
        peer_small(work / "a.tar")
        good = (work / "a.tar").read_bytes()
        data = good[:1024] + b"\x55" * 2048 + good[1024:]
    (work / "a.tar").write_bytes(data)
    write(work / "f", b"data")
    r = tar("-rf", "a.tar", "f")
    assert (r.stderr.decode(), r.returncode) == (errtext, 2)


# ---------------------------------------------------------------------------
# Update: only what is not in the archive, or newer than its copy there.

def touch(rel, mtime):
    def mutate(work):
        path = work / rel
        if not path.exists():
            write(path, b"fresh " + rel.encode())
        os.utime(path, ns=(mtime, mtime))
    return mutate


def both(*mutations):
    def mutate(work):
        for m in mutations:
            m(work)
    return mutate


S = 10**9
UPDATE = [
    # id, change on disk (times in ns), names given, members appended
    ("same mtime", touch("f", T0 * S), ["f"], []),
    ("newer", touch("f", (T0 + 1) * S), ["f"], ["f"]),
    ("older", touch("f", (T0 - 100) * S), ["f"], []),
    ("newer only in nanoseconds", touch("f", T0 * S + S // 2), ["f"], []),
    ("not in the archive", touch("g", T0 * S), ["f", "g"], ["g"]),
    ("directory: new and changed entries",
     both(touch("d/b", T0 * S), touch("d/c", (T0 + 5) * S), touch("d/a", (T0 + 1) * S)),
     ["d"], ["d/a", "d/b", "d/c"]),
    ("directory: nothing changed", touch("d/a", T0 * S), ["d"], []),
]


@pytest.mark.parametrize("mutate,names,appended", [u[1:] for u in UPDATE],
                         ids=[u[0] for u in UPDATE])
def test_update(work, mutate, names, appended):
    write(work / "f", b"old f")
    write(work / "d" / "a", b"old a")
    peer_archive(work / "a.tar", [("f", b"old f"), ("d", None), ("d/a", b"old a")])
    before = (work / "a.tar").read_bytes()
    mutate(work)

    r = tar("-uf", "a.tar", *names)
    assert (r.stderr, r.returncode) == (b"", 0)
    expected = [("f", b"old f"), ("d/", None), ("d/a", b"old a")]
    expected += [(n, (work / n).read_bytes()) for n in appended]
    after = check_archive(work / "a.tar", expected)
    if not appended:
        assert after == before


@pytest.mark.parametrize("mtime,appended", [(T0, False), (T0 + 1, True)], ids=["same", "newer"])
def test_update_stats_in_the_directory_of_the_name(work, mtime, appended):
    write(work / "src" / "f", b"f")
    assert tar("-cf", "a.tar", "-C", "src", "f").returncode == 0
    os.utime(work / "src" / "f", (mtime, mtime))
    r = tar("-uf", "a.tar", "-C", "src", "f")
    assert (r.stderr, r.returncode) == (b"", 0)
    check_archive(work / "a.tar", [("f", b"f")] * (2 if appended else 1))


# ---------------------------------------------------------------------------
# Catenate: the files are copied whole, end markers and all.

GARBAGE = b"\xab" * 700


@pytest.mark.parametrize("garbage_in", ["none", "target", "second"])
def test_catenate(work, garbage_in):
    peer_archive(work / "a.tar", [("a1", b"A")])
    peer_archive(work / "b.tar", [("b1", b"B" * 3000), ("b2", b"")])
    peer_archive(work / "c.tar", [("c1", b"C")])
    marker = data_end((work / "a.tar").read_bytes())
    if garbage_in == "target":
        # Whole records of it, partly left behind: appending never truncates.
        with open(work / "a.tar", "ab") as f:
            f.write(b"\xab" * 10240 * 3)
    if garbage_in == "second":
        with open(work / "b.tar", "ab") as f:
            f.write(GARBAGE)
    b = (work / "b.tar").read_bytes()

    r = tar("-Af", "a.tar", "b.tar", "c.tar")
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)
    data = (work / "a.tar").read_bytes()
    c_at = marker + -(-len(b) // 512) * 512
    assert data[marker:c_at] == b + bytes(c_at - marker - len(b))
    assert data[c_at:c_at + 2] == b"c1"
    assert len(data) % 10240 == 0
    assert tar("-tf", "a.tar").stdout == b"a1\nb1\nb2\n"
    # The later members follow the zero blocks of the archive before them.
    if garbage_in == "none":
        assert tar("-itf", "a.tar").stdout == b"a1\nb1\nb2\nc1\n"


def test_catenate_missing_file_is_skipped(work):
    peer_archive(work / "a.tar", [("a1", b"A")])
    peer_archive(work / "c.tar", [("c1", b"C")])
    r = tar("-Af", "a.tar", "nothere.tar", "c.tar")
    assert r.stderr.decode() == (err(f"nothere.tar: Cannot open: {os.strerror(2)}") + EXITING)
    assert r.returncode == 2
    assert tar("-tf", "a.tar").stdout == b"a1\nc1\n"


# ---------------------------------------------------------------------------
# Refused combinations.

HINT = "Try `tar --help' or `tar --usage' for more information.\n"
REFUSED = [
    (["-zrf", "a.tar", "f"], err("Cannot update compressed archives") + HINT),
    (["-zuf", "a.tar", "f"], err("Cannot update compressed archives") + HINT),
    (["-zAf", "a.tar", "a.tar"], err("Cannot concatenate compressed archives") + HINT),
    (["-rf", "-", "f"], err("Options `-Aru' are incompatible with `-f -'") + HINT),
    (["-rf", "g.tar", "f"], err("Cannot update compressed archives") + FATAL),
    (["-uf", "g.tar", "f"], err("Cannot update compressed archives") + FATAL),
]


@pytest.mark.parametrize("args,errtext", REFUSED, ids=[" ".join(a[0][:2]) for a in REFUSED])
def test_refused(work, args, errtext):
    peer_small(work / "a.tar")
    (work / "g.tar").write_bytes(gzip.compress((work / "a.tar").read_bytes()))
    write(work / "f", b"data")
    before = {p: (work / p).read_bytes() for p in ["a.tar", "g.tar"]}
    r = tar(*args)
    assert (r.stderr.decode(), r.returncode) == (errtext, 2)
    assert {p: (work / p).read_bytes() for p in before} == before


# ---------------------------------------------------------------------------
# Archives that cannot take new members: refused before anything is written.

def star_member(name, data):
    """A member in the star layout: octal times closed by a blank at 476 and 488."""
    tail = bytes(131) + b"00000000000 " * 2
    return header(name, size=len(data), mtime=T0, tail=tail) + pad(data)


def cut_header(path):
    path.write_bytes(member("a", b"a" * 10, mtime=T0) + header("b", mtime=T0)[:300])


def cut_data(path):
    path.write_bytes(member("a", b"a" * 1000, mtime=T0)[:900])


def cut_first_block(path):
    path.write_bytes(header("a", mtime=T0)[:300])


CANNOT = [
    # id, builder, operation, diagnostics
    ("star -r", lambda p: p.write_bytes(archive(star_member("s", b"S"))), "-r",
     err("Cannot update star archives")),
    ("star -u", lambda p: p.write_bytes(archive(star_member("s", b"S"))), "-u",
     err("Cannot update star archives")),
    ("star -A", lambda p: p.write_bytes(archive(star_member("s", b"S"))), "-A",
     err("Cannot update star archives")),
    ("header cut short", cut_header, "-r", err("Unexpected EOF in archive")),
    ("data cut short", cut_data, "-r", err("Unexpected EOF in archive")),
    ("first block cut short", cut_first_block, "-u", err("Unexpected EOF in archive")),
    ("catenated onto itself", lambda p: peer_small(p), "-A",
     err("a.tar: Cannot concatenate an archive onto itself")),
]


@pytest.mark.parametrize("build,op,errtext", [c[1:] for c in CANNOT], ids=[c[0] for c in CANNOT])
def test_refused_before_writing(work, build, op, errtext):
    build(work / "a.tar")
    peer_archive(work / "b.tar", [("b", b"B")])
    before = (work / "a.tar").read_bytes()
    r = tar(op + "f", "a.tar", "a.tar" if "itself" in errtext else "b.tar")
    assert (r.stderr.decode(), r.returncode) == (errtext + FATAL, 2)
    assert (work / "a.tar").read_bytes() == before


# ---------------------------------------------------------------------------
# Long names and extended headers that precede the end marker with no member
# after them belong to none: the new members start at the first of them.

def long_name(text, kind=b"L"):
    return member("././@LongLink", text.encode() + b"\0", typeflag=kind, magic=KEB_MAGIC)


def xheader(kind, text):
    record = f"path={text}".encode()
    n = len(record) + 2
    n += len(str(n + len(str(n))))
    return member("PaxHeaders/x", b"%d %s\n" % (n, record), typeflag=kind)


OLD = member("old", b"o" * 10, mtime=T0)
GLOBAL = xheader(b"g", "global_name")
DANGLING = [
    # id, blocks after the old member, blocks expected to stay, listing after -r
    ("long name", [long_name("stolen_name/")], [], "old\nnew\n"),
    ("long name, long link", [long_name("stolen"), long_name("x", b"K")], [], "old\nnew\n"),
    ("extended header", [xheader(b"x", "stolen_name/")], [], "old\nnew\n"),
    ("global header stays", [GLOBAL, long_name("stolen_name/")], [GLOBAL], "old\nglobal_name\n"),
]


@pytest.mark.parametrize("after,kept,listing", [d[1:] for d in DANGLING],
                         ids=[d[0] for d in DANGLING])
@pytest.mark.parametrize("blocking,marker", [([], True), (["-b1"], True), ([], False)],
                         ids=["marker", "marker -b1", "no marker"])
def test_dangling_headers_are_not_taken_by_the_new_member(work, after, kept, listing,
                                                         blocking, marker):
    body = OLD + b"".join(after)
    (work / "a.tar").write_bytes(archive(body, eot=marker, record_size=512 if blocking else 10240))
    r = tar("-tf", "a.tar")
    assert (r.returncode, r.stdout) == (0, b"old\n")
    write(work / "new", b"new data")
    r = tar(*blocking, "-rf", "a.tar", "new")
    assert (r.stderr, r.returncode) == (b"", 0)
    data = (work / "a.tar").read_bytes()
    start = len(OLD) + len(b"".join(kept))
    assert data[:start] == OLD + b"".join(kept)
    assert data[start:start + 3] == b"new"
    r = tar("-tf", "a.tar")
    assert (r.stdout.decode(), r.returncode) == (listing, 0)


# ---------------------------------------------------------------------------
# An archive that ends inside a long name: the member it names is lost, and
# new members written over the cut could never be read back.

LONG_TEXT = long_name("n" * 1500)
CUT_LONG = [
    # id, bytes of the long name kept
    ("after its header", 512),
    ("at a block of its text", 1024),
    ("inside a block of its text", 1124),
]


@pytest.mark.parametrize("kept", [c[1] for c in CUT_LONG], ids=[c[0] for c in CUT_LONG])
@pytest.mark.parametrize("op", ["-r", "-u", "-A"])
def test_archive_ending_inside_a_long_name_is_refused(work, op, kept):
    (work / "a.tar").write_bytes(OLD + LONG_TEXT[:kept])
    peer_archive(work / "b.tar", [("b", b"B")])
    before = (work / "a.tar").read_bytes()
    r = tar(op + "f", "a.tar", "b.tar")
    assert (r.stderr.decode(), r.returncode) == (err("Unexpected EOF in archive") + FATAL, 2)
    assert (work / "a.tar").read_bytes() == before
