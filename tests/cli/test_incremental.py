"""Incremental dumps: level 0 and level 1 with a snapshot file, what the
second dump stores and the dumpdirs it carries, restoring the chain, the
snapshot file itself and its damaged forms, --level, and -G."""
import os
import re
import shutil
import time

import pytest

from conftest import TAR, tar
from tarcraft import KEB_MAGIC, archive, header, pad

PROG = os.path.basename(TAR)
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
OLD = 1_000_000_000  # the time of everything made before the first dump


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def build(root, files):
    """Makes FILES ({path: bytes, or None for a directory}) below ROOT and
    gives them all the old time."""
    for rel, data in files.items():
        p = root / rel
        if data is None:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (OLD, OLD))


def write(path, data, mtime_ns):
    path.write_bytes(data)
    os.utime(path, ns=(mtime_ns, mtime_ns))


def tree(root):
    """{relative path: None for a directory, or the file's bytes}."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames:
            out[os.path.relpath(os.path.join(dirpath, n), root)] = None
        for n in filenames:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def raw_members(path):
    """(name, typeflag, data) of each member, read straight from the blocks."""
    data = path.read_bytes()
    out, pos = [], 0
    while pos + 512 <= len(data) and data[pos:pos + 512] != bytes(512):
        h = data[pos:pos + 512]
        size = int(h[124:136].strip(b"\0 ") or b"0", 8)
        pos += 512
        out.append((h[:100].rstrip(b"\0").decode(), h[156:157], data[pos:pos + size]))
        pos += -(-size // 512) * 512
    return out


def dumpdirs(path):
    return {n: d for n, t, d in raw_members(path) if t == b"D"}


def read_snapshot(path):
    """The header line, the reference time and the records of a snapshot."""
    head, rest = path.read_bytes().split(b"\n", 1)
    f = rest.split(b"\0")
    ref, i, records = (int(f[0]), int(f[1])), 2, []
    while i < len(f) - 1:
        nfs, sec, nsec, dev, ino, name = f[i:i + 6]
        i += 6
        entries = []
        while f[i]:
            entries.append(f[i])
            i += 1
        assert f[i + 1] == b"", "record terminator"
        i += 2
        records.append({"nfs": int(nfs), "mtime": (int(sec), int(nsec)), "dev": int(dev),
                        "ino": int(ino), "name": name.decode(), "entries": entries})
    return head.decode(), ref, records


def write_snapshot(path, head, ref, records):
    out = [head.encode() + b"\n", b"%d\0%d\0" % ref]
    for r in records:
        out.append(b"%d\0%d\0%d\0%d\0%d\0" % (r["nfs"], *r["mtime"], r["dev"], r["ino"]))
        out.append(r["name"].encode() + b"\0" + b"".join(e + b"\0" for e in r["entries"]) + b"\0\0")
    path.write_bytes(b"".join(out))


# ---------------------------------------------------------------------------
# A level-0 dump, changes of every kind, a level-1 dump, and the chain
# restored.

LEVEL0 = {
    "d/keep": b"keep", "d/change": b"old", "d/gone": b"gone", "d/skipme": b"skip",
    "d/sub/deep": b"deep", "d/old/inner": b"inner", "d/dir2file/x": b"x",
    "d/file2dir": b"f", "d/subgone/y": b"y",
}


def change_tree(d, changed):
    """Changes of every kind below D; CHANGED is the time the changed files
    get: the reference time of the dump before, which no coarse file-system
    clock can put earlier."""
    old = OLD * 10**9
    # New directories first, so that none can take the inode of one that
    # goes away and pass for it renamed.
    (d / "newdir").mkdir()
    write(d / "newdir" / "n", b"n", old)
    (d / "file2dir").unlink()
    (d / "file2dir").mkdir()
    write(d / "file2dir" / "z", b"z", old)
    write(d / "change", b"new", changed)
    write(d / "added", b"added", old)  # older than the dump, still new here
    (d / "gone").unlink()
    os.rename(d / "old", d / "renamed")
    for p in ("dir2file/x", "subgone/y"):
        (d / p).unlink()
    (d / "dir2file").rmdir()
    (d / "subgone").rmdir()
    write(d / "dir2file", b"now a file", changed)


DUMP = ["--exclude=skipme", "-g", "snap"]
WARN = ["--warning=new-directory", "--warning=rename-directory"]


def test_level_one_stores_the_changes_and_the_chain_restores_the_tree(work):
    build(work, LEVEL0)
    r = tar("-cf", "l0.tar", *DUMP, "d")
    assert (r.returncode, errors(r)) == (0, "")
    assert [(n, t) for n, t, _ in raw_members(work / "l0.tar")] == [
        ("d/", b"D"), ("d/dir2file/", b"D"), ("d/old/", b"D"), ("d/sub/", b"D"),
        ("d/subgone/", b"D"), ("d/change", b"0"), ("d/file2dir", b"0"), ("d/gone", b"0"),
        ("d/keep", b"0"), ("d/dir2file/x", b"0"), ("d/old/inner", b"0"),
        ("d/sub/deep", b"0"), ("d/subgone/y", b"0")]
    assert dumpdirs(work / "l0.tar")["d/"] == (
        b"Ychange\0Ddir2file\0Yfile2dir\0Ygone\0Ykeep\0Dold\0Nskipme\0Dsub\0Dsubgone\0\0")

    _, (sec, nsec), _ = read_snapshot(work / "snap")
    change_tree(work / "d", sec * 10**9 + nsec)
    r = tar("-cf", "l1.tar", *DUMP, *WARN, "d")
    assert r.returncode == 0, errors(r)
    assert sorted(errors(r).splitlines()) == [
        f"{PROG}: d/file2dir: Directory is new",
        f"{PROG}: d/newdir: Directory is new",
        f"{PROG}: d/renamed: Directory has been renamed from `d/old'"]
    assert [(n, t) for n, t, _ in raw_members(work / "l1.tar")] == [
        ("d/", b"D"), ("d/file2dir/", b"D"), ("d/newdir/", b"D"), ("d/renamed/", b"D"),
        ("d/sub/", b"D"), ("d/added", b"0"), ("d/change", b"0"), ("d/dir2file", b"0"),
        ("d/file2dir/z", b"0"), ("d/newdir/n", b"0")]
    assert dumpdirs(work / "l1.tar") == {
        "d/": b"Yadded\0Ychange\0Ydir2file\0Dfile2dir\0Nkeep\0Dnewdir\0Drenamed\0"
              b"Nskipme\0Dsub\0Rd/old\0Td/renamed\0\0",
        "d/file2dir/": b"Yz\0\0",
        "d/newdir/": b"Yn\0\0",
        "d/renamed/": b"Ninner\0\0",  # coded as before the rename
        "d/sub/": b"Ndeep\0\0",
    }
    # Directories that went away drop out of the snapshot.
    assert sorted(rec["name"] for rec in read_snapshot(work / "snap")[2]) == [
        "d", "d/file2dir", "d/newdir", "d/renamed", "d/sub"]

    # Restoring: level 0 into an empty directory, then level 1 over it.
    out = work / "out"
    out.mkdir()
    r = tar("-xf", "../l0.tar", "-G", cwd=out)
    assert (r.returncode, errors(r)) == (0, "")
    keep = os.stat(out / "d" / "keep")
    r = tar("-xvf", "../l1.tar", "-G", cwd=out)
    assert (r.returncode, errors(r)) == (0, "")
    deleted = sorted(line for line in r.stdout.decode().splitlines() if ": Deleting " in line)
    assert deleted == [f"{TAR}: Deleting `d/{n}'" for n in ("dir2file", "file2dir", "gone", "subgone")]
    want = tree(work / "d")
    del want["skipme"]  # excluded from both dumps
    assert tree(out / "d") == want
    # An 'N' file is left as it was, not extracted again.
    assert os.stat(out / "d" / "keep").st_ino == keep.st_ino


@pytest.mark.parametrize("fmt", ["oldkeb", "posix"])
def test_chain_restores_the_tree_in_the_other_formats(work, fmt):
    build(work, LEVEL0)
    assert tar("-cf", "l0.tar", f"--format={fmt}", *DUMP, "d").returncode == 0
    _, (sec, nsec), _ = read_snapshot(work / "snap")
    change_tree(work / "d", sec * 10**9 + nsec)
    assert tar("-cf", "l1.tar", f"--format={fmt}", *DUMP, "d").returncode == 0
    r = tar("-tvv", "-G", "-f", "l1.tar")
    assert "\nN keep\n" in r.stdout.decode() and "\nR d/old\nT d/renamed\n" in r.stdout.decode()
    out = work / "out"
    out.mkdir()
    for level in ("l0", "l1"):
        r = tar("-xf", f"../{level}.tar", "-G", cwd=out)
        assert (r.returncode, errors(r)) == (0, "")
    want = tree(work / "d")
    del want["skipme"]
    assert tree(out / "d") == want


def test_listing_shows_each_dumpdir_entry_after_its_directory(work):
    build(work, {"d/a": b"a", "d/s/b": b"b"})
    assert tar("-cf", "a.tar", "-g", "snap", "d").returncode == 0
    r = tar("-tvv", "--incremental", "-f", "a.tar")
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0
    assert [re.sub(r"^.* ", "", x) if x[:1] in "d-" else x for x in lines] == [
        "d/", "Y a", "D s", "", "d/s/", "Y b", "", "d/a", "d/s/b"]
    # Without -G the dumpdirs stay out of the listing.
    assert len(tar("-tvv", "-f", "a.tar").stdout.decode().splitlines()) == 4


def test_unchanged_tree_gives_directories_only(work):
    build(work, {"d/a": b"a", "d/s/b": b"b", "d/e/": None})
    assert tar("-cf", "l0.tar", "-g", "snap", "d").returncode == 0
    r = tar("-cf", "l1.tar", "-g", "snap", "d")
    assert (r.returncode, errors(r)) == (0, "")
    assert [(n, t, d) for n, t, d in raw_members(work / "l1.tar")] == [
        ("d/", b"D", b"Na\0De\0Ds\0\0"), ("d/e/", b"D", b"\0"), ("d/s/", b"D", b"Nb\0\0")]


def test_snapshot_records_the_start_time_and_every_directory(work):
    build(work, {"d/a": b"a", "d/s/b": b"b"})
    before = time.time_ns()
    assert tar("-cf", "a.tar", "-g", "snap", "d").returncode == 0
    after = time.time_ns()
    head, ref, records = read_snapshot(work / "snap")
    assert re.fullmatch(r"KEB tar-[^-]+-2", head)
    assert before - 10**9 <= ref[0] * 10**9 + ref[1] <= after
    want = []
    for name, entries in (("d", [b"Ya", b"Ds"]), ("d/s", [b"Yb"])):
        st = os.stat(work / name)
        want.append({"nfs": 0, "mtime": divmod(st.st_mtime_ns, 10**9), "dev": st.st_dev,
                     "ino": st.st_ino, "name": name, "entries": entries})
    assert records == want


def test_level_zero_empties_the_snapshot_first(work):
    build(work, {"d/a": b"a", "d/b": b"b"})
    assert tar("-cf", "l0.tar", "-g", "snap", "d").returncode == 0
    assert tar("-cf", "l1.tar", "-g", "snap", "--level=1", "d").returncode == 0
    assert [n for n, _, _ in raw_members(work / "l1.tar")] == ["d/"]
    r = tar("-cf", "full.tar", "-g", "snap", "--level=0", "d")
    assert (r.returncode, errors(r)) == (0, "")
    assert [(n, t, d) for n, t, d in raw_members(work / "full.tar")] == [
        ("d/", b"D", b"Ya\0Yb\0\0"), ("d/a", b"0", b"a"), ("d/b", b"0", b"b")]
    assert read_snapshot(work / "snap")[2][0]["entries"] == [b"Ya", b"Yb"]


def test_swapped_directories_go_through_a_temporary_one(work):
    build(work, {"t/a/one": b"1", "t/b/two": b"2"})
    assert tar("-cf", "l0.tar", "-g", "snap", "t").returncode == 0
    os.rename(work / "t/a", work / "t/x")
    os.rename(work / "t/b", work / "t/a")
    os.rename(work / "t/x", work / "t/b")
    r = tar("-cf", "l1.tar", "-g", "snap", *WARN, "t")
    assert r.returncode == 0
    assert sorted(errors(r).splitlines()) == [
        f"{PROG}: t/a: Directory has been renamed from `t/b'",
        f"{PROG}: t/b: Directory has been renamed from `t/a'"]
    assert dumpdirs(work / "l1.tar") == {
        "t/": b"Da\0Db\0Xt\0Rt/a\0T\0Rt/b\0Tt/a\0R\0Tt/b\0\0",
        "t/a/": b"Ntwo\0\0", "t/b/": b"None\0\0"}
    # The snapshot holds the identities found, so the next dumps, with
    # nothing changed, record no rename and store no file.
    inodes = {r["name"]: r["ino"] for r in read_snapshot(work / "snap")[2]}
    assert inodes == {n: os.stat(work / n).st_ino for n in ("t", "t/a", "t/b")}
    for level in ("l2", "l3"):
        r = tar("-cf", f"{level}.tar", "-g", "snap", *WARN, "t")
        assert (r.returncode, errors(r)) == (0, "")
        assert dumpdirs(work / f"{level}.tar") == {
            "t/": b"Da\0Db\0\0", "t/a/": b"Ntwo\0\0", "t/b/": b"None\0\0"}
        assert len(raw_members(work / f"{level}.tar")) == 3

    out = work / "out"
    out.mkdir()
    for level in ("l0", "l1", "l2", "l3"):
        r = tar("-xf", f"../{level}.tar", "-G", cwd=out)
        assert (r.returncode, errors(r)) == (0, "")
    assert tree(out / "t") == tree(work / "t")  # and no temporary directory left


@pytest.mark.parametrize("args, warning, stored", [
    ([], f"{PROG}: d: Directory has been renamed\n", ["d/", "d/f"]),
    (["--no-check-device"], "", ["d/"]),
])
def test_device_change_alone_is_a_rename_unless_not_checked(work, args, warning, stored):
    build(work, {"d/f": b"f"})
    assert tar("-cf", "l0.tar", "-g", "snap", "d").returncode == 0
    head, ref, records = read_snapshot(work / "snap")
    records[0]["dev"] += 1  # as after a remount
    write_snapshot(work / "snap", head, ref, records)
    r = tar("-cf", "l1.tar", "-g", "snap", "--warning=rename-directory", *args, "d")
    assert (r.returncode, errors(r)) == (0, warning)
    assert [n for n, _, _ in raw_members(work / "l1.tar")] == stored


@pytest.mark.parametrize("version", [0, 1])
def test_old_snapshot_formats_are_read_and_replaced(work, version):
    build(work, {"d/f": b"f"})
    st = os.stat(work / "d")
    if version == 1:
        text = f"KEB tar-1.0-1\n{OLD} 5\n{OLD} 0 {st.st_dev} {st.st_ino} old\n"
    else:
        text = f"{OLD}\n{st.st_dev} {st.st_ino} old\n"
    (work / "snap").write_text(text)
    r = tar("-cf", "a.tar", "-g", "snap", "--warning=rename-directory", "d")
    assert (r.returncode, errors(r)) == (0, f"{PROG}: d: Directory has been renamed from `old'\n")
    assert dumpdirs(work / "a.tar") == {"d/": b"Yf\0Rold\0Td\0\0"}
    head, _, records = read_snapshot(work / "snap")
    assert head.endswith("-2") and [r["name"] for r in records] == ["d"]


HEAD = b"KEB tar-1.0-2\n"
RECORD = b"0\0%d\0000\0001\0002\0d\0Ya\0\0" % OLD

DAMAGED = [
    (b"KEB tar+1.0-2\n", 1, f"{PROG}: Bad incremental file format\n"),
    (b"KEB tar-1.0\n", 1, f"{PROG}: Bad incremental file format\n"),
    (b"KEB tar-1.0-3\n", 1, f"{PROG}: Unsupported incremental format version: 3\n"),
    (HEAD, 2, f"{PROG}: snap: Unexpected EOF in snapshot file\n" + FATAL),
    (HEAD + b"12", 2, f"{PROG}: Unexpected EOF in snapshot file\n" + FATAL),
    (HEAD + b"1\0000\0" + RECORD[:12], 2, f"{PROG}: Unexpected EOF in snapshot file\n" + FATAL),
    (HEAD + b"1\0000\0" + RECORD[:13], 2, f"{PROG}: snap: Unexpected EOF in snapshot file\n" + FATAL),
    (HEAD + b"1\0000\0" + RECORD[:-1], 2, f"{PROG}: snap: Unexpected EOF in snapshot file\n" + FATAL),
    (HEAD + b"1\0000\0" + RECORD + b"x", 2, f"{PROG}: snap: Missing record terminator\n" + FATAL),
    (HEAD + b"1" * 21 + b"\0", 2, f"{PROG}: Field too long while reading snapshot file\n" + FATAL),
    (HEAD + b"12x\0", 2, f"{PROG}: Unexpected field value in snapshot file\n" + FATAL),
    (HEAD + b"1\0000\0002\0", 2, f"{PROG}: Unexpected field value in snapshot file\n" + FATAL),
    (HEAD + b"1\0001000000000\0", 2,
     f"{PROG}: Unexpected field value in snapshot file\n" + FATAL),
]


@pytest.mark.parametrize("content, status, message", DAMAGED)
def test_damaged_snapshot_ends_the_run(work, content, status, message):
    build(work, {"d/f": b"f"})
    (work / "snap").write_bytes(content)
    r = tar("-cf", "a.tar", "-g", "snap", "d")
    assert (r.returncode, errors(r)) == (status, message)
    assert (work / "snap").read_bytes() == content


@pytest.mark.parametrize("content, message", [
    (b"KEB tar-1.0-1\n123\n", "snap:2: Invalid time stamp"),
    (b"KEB tar-1.0-1\n123 4567890123\n", "snap:2: Invalid time stamp: " + os.strerror(34)),
    (b"abc\n", "snap:1: Invalid time stamp"),
    (b"KEB tar-1.0-1\n5 0\n1 2 xyz 4 e\n", "snap:3: Invalid device number"),
    (b"KEB tar-1.0-1\n5 0\n1 2000000000 3 4 e\n", "snap:3: Invalid modification time (nanoseconds): " + os.strerror(34)),
    (b"5\n1 2x e\n", "snap:2: Invalid inode number"),
])
def test_bad_lines_of_old_snapshots_are_errors_and_reading_goes_on(work, content, message):
    build(work, {"d/f": b"f"})
    (work / "snap").write_bytes(content)
    r = tar("-cf", "a.tar", "-g", "snap", "d")
    assert (r.returncode, errors(r)) == (
        2, f"{PROG}: {message}\n{PROG}: Exiting with failure status due to previous errors\n")
    assert [n for n, _, _ in raw_members(work / "a.tar")] == ["d/", "d/f"]
    assert read_snapshot(work / "snap")[0].endswith("-2")


@pytest.mark.parametrize("names, message", [
    (["x", "-C", "sub", "y"], "Using -C option inside file list is not allowed with --listed-incremental"),
    (["-C", "sub", "x", "-C", "sub", "y"], "Only one -C option is allowed with --listed-incremental"),
])
def test_directory_changes_among_the_names_are_refused(work, names, message):
    build(work, {"sub/x": b"x", "sub/sub/y": b"y", "x": b"x"})
    r = tar("-cf", "a.tar", "-g", "snap", *names)
    assert r.returncode == 2
    assert errors(r).startswith(f"{PROG}: {message}\n")


def test_leading_directory_change_applies_to_the_snapshot_names(work):
    build(work, {"top/d/f": b"f"})
    r = tar("-cf", "a.tar", "-g", "snap", "-C", "top", "d")
    assert (r.returncode, errors(r)) == (0, "")
    assert (work / "snap").exists() and not (work / "top" / "snap").exists()
    assert [rec["name"] for rec in read_snapshot(work / "snap")[2]] == ["d"]
    r = tar("-cf", "b.tar", "-g", "snap", "-C", "top", "d")
    assert [n for n, _, _ in raw_members(work / "b.tar")] == ["d/"]


# ---------------------------------------------------------------------------
# -G: dumpdirs without a snapshot.

def test_plain_incremental_stores_everything_and_purges_on_extraction(work):
    build(work, {"d/a": b"a", "d/s/b": b"b"})
    r = tar("-G", "-cf", "a.tar", "d")
    assert (r.returncode, errors(r)) == (0, "")
    assert [(n, t, d if t == b"D" else b"") for n, t, d in raw_members(work / "a.tar")] == [
        ("d/", b"D", b"Ya\0Ds\0\0"), ("d/s/", b"D", b"Yb\0\0"), ("d/a", b"0", b""),
        ("d/s/b", b"0", b"")]
    assert sorted(os.listdir(work)) == ["a.tar", "d"]

    out = work / "out"
    build(out, {"d/stray": b"x", "d/s/stray/deep": b"y", "d/a": b"old"})
    r = tar("-xvf", "../a.tar", "-G", cwd=out)
    assert (r.returncode, errors(r)) == (0, "")
    assert sorted(x for x in r.stdout.decode().splitlines() if "Deleting" in x) == [
        f"{TAR}: Deleting `d/s/stray'", f"{TAR}: Deleting `d/stray'"]
    assert tree(out / "d") == tree(work / "d")


# ---------------------------------------------------------------------------
# Dumpdirs that extraction refuses or cannot read.

def dumpdir_member(name, data, size=None):
    h = header(name, size=len(data) if size is None else size, typeflag=b"D",
               mode=0o755, mtime=OLD, magic=KEB_MAGIC)
    return h + pad(data)


@pytest.mark.parametrize("dumpdir, message", [
    (b"Nkept\0Rx\0\0", "Malformed dumpdir: expected 'T' but found end of data"),
    (b"Rx\0Ykept\0\0", "Malformed dumpdir: expected 'T' but found 0131"),
    (b"Tx\0\0", "Malformed dumpdir: 'T' not preceeded by 'R'"),
    (b"X.\0X.\0\0", "Malformed dumpdir: 'X' duplicated"),
])
def test_malformed_dumpdir_leaves_the_directory_alone(work, dumpdir, message):
    (work / "a.tar").write_bytes(archive(dumpdir_member("d/", dumpdir)))
    build(work, {"d/stray": b"x"})
    r = tar("-xf", "a.tar", "-G")
    assert r.returncode == 2
    assert errors(r) == (f"{PROG}: {message}\n"
                         f"{PROG}: Exiting with failure status due to previous errors\n")
    assert tree(work / "d") == {"stray": b"x"}


def test_unused_temporary_is_only_a_warning(work):
    (work / "a.tar").write_bytes(archive(dumpdir_member("d/", b"X.\0Yf\0\0")))
    build(work, {"d/f": b"f", "d/stray": b"x"})
    r = tar("-xf", "a.tar", "-G")
    assert (r.returncode, errors(r)) == (0, f"{PROG}: Malformed dumpdir: 'X' never used\n")
    assert tree(work / "d") == {"f": b"f"}
    # The temporary directory it made is gone.
    assert sorted(os.listdir(work)) == ["a.tar", "d"]
    assert tar("-xf", "a.tar", "-G", "--warning=no-bad-dumpdir").stderr == b""


@pytest.mark.parametrize("size", [900, 8**11 - 1])  # the largest size is never allocated
@pytest.mark.parametrize("args", [["-tvv", "-G"], ["-x", "-G"]])
def test_archive_ending_inside_a_dumpdir_ends_the_run(work, args, size):
    data = dumpdir_member("d/", b"Ya\0" * 300, size=size)[:1024]
    (work / "a.tar").write_bytes(data)
    r = tar(*args, "-f", "a.tar")
    assert r.returncode == 1
    assert errors(r).endswith(f"{PROG}: Unexpected EOF in archive\n")


def test_archive_ending_inside_a_dumpdir_still_makes_the_pending_links(work):
    # The symbolic link waits as a placeholder until the end; the run's end
    # on the cut dumpdir must still put it in place.
    link = header("s", typeflag=b"2", linkname=b"target", mode=0o777, mtime=OLD)
    cut = dumpdir_member("d/", b"Ya\0" * 300)[:1024]
    (work / "a.tar").write_bytes(link + cut)
    (work / "out").mkdir()
    r = tar("-xGf", "../a.tar", cwd=work / "out")
    assert r.returncode == 1
    assert errors(r).endswith(f"{PROG}: Unexpected EOF in archive\n")
    assert os.readlink(work / "out/s") == "target"


# ---------------------------------------------------------------------------
# Renames of every shape, each applied between the dumps of a chain of three
# levels: the restore into an empty directory gives the last tree exactly.

def mv(root, *pairs):
    for src, dst in pairs:
        os.rename(root / src, root / dst)


def new_dir(root, name):
    (root / name).mkdir()
    (root / name / "fresh").write_bytes(b"fresh " + name.encode())


RENAMES = [
    # id, the change before level 1, the change before level 2
    ("swap",
     lambda t: mv(t, ("a", "x"), ("b", "a"), ("x", "b")),
     lambda t: mv(t, ("a", "x"), ("b", "a"), ("x", "b"))),
    ("3-cycle",
     lambda t: mv(t, ("a", "x"), ("c", "a"), ("b", "c"), ("x", "b")),
     lambda t: mv(t, ("a", "x"), ("c", "a"), ("b", "c"), ("x", "b"))),
    ("child above parent",
     lambda t: mv(t, ("a/a1", "a1")),
     lambda t: mv(t, ("b/b1", "b1"))),
    ("child in its parent's place",
     lambda t: mv(t, ("a", "x"), ("x/a1", "a")),
     lambda t: mv(t, ("b", "y"), ("y/b1", "b"))),
    ("parent into former child",
     lambda t: mv(t, ("a/a1", "a1"), ("a", "a1/a")),
     lambda t: mv(t, ("b/b1", "b1"), ("b", "b1/b"))),
    ("parent into its child, which takes its place",
     lambda t: mv(t, ("a", "x"), ("x/a1", "a"), ("x", "a/y")),
     lambda t: mv(t, ("b", "x"), ("x/b1", "b"), ("x", "b/z"))),
    ("deep swap",
     lambda t: mv(t, ("a/a1", "x"), ("b/b1", "a/a1"), ("x", "b/b1")),
     lambda t: mv(t, ("a/a1", "x"), ("c", "a/a1"), ("x", "c"))),
    ("swap of parents and of their children",
     lambda t: mv(t, ("a/a1", "a/x"), ("b/b1", "a/a1"), ("a/x", "b/b1"),
                  ("a", "x"), ("b", "a"), ("x", "b")),
     lambda t: mv(t, ("a", "x"), ("b", "a"), ("x", "b"))),
    ("swap, with a child back at its old name",
     lambda t: mv(t, ("a", "x"), ("b", "a"), ("x", "b"), ("b/a1", "a/a1")),
     lambda t: mv(t, ("a", "x"), ("b", "a"), ("x", "b"))),
    ("rename, then a new directory with the old name",
     lambda t: (mv(t, ("a", "d")), new_dir(t, "a")),
     lambda t: (mv(t, ("a", "e")), new_dir(t, "a"))),
    ("into a new directory with its old name",
     lambda t: (mv(t, ("a", "x")), new_dir(t, "a"), mv(t, ("x", "a/y"))),
     lambda t: (mv(t, ("b", "x")), new_dir(t, "b"), mv(t, ("x", "b/z")))),
    ("two renames between dumps",
     lambda t: mv(t, ("a", "z"), ("b", "a")),
     lambda t: mv(t, ("a", "y"), ("c", "a"))),
    ("into the place of a deleted directory",
     lambda t: (shutil.rmtree(t / "b"), mv(t, ("a", "b"))),
     lambda t: (shutil.rmtree(t / "c"), mv(t, ("b", "c")))),
    ("a child into the place of a deleted directory",
     lambda t: (shutil.rmtree(t / "b"), mv(t, ("a/a1", "b"))),
     lambda t: (shutil.rmtree(t / "c"), mv(t, ("b", "c")))),
    ("into the place of a deleted file",
     lambda t: ((t / "b/fb").unlink(), mv(t, ("a", "b/fb"))),
     lambda t: ((t / "c/fc").unlink(), mv(t, ("b/fb/a1", "c/fc")))),
    ("a child into the place of its deleted parent",
     lambda t: (mv(t, ("b/b1", "x")), shutil.rmtree(t / "b"), mv(t, ("x", "b"))),
     lambda t: (mv(t, ("a/a1", "x")), shutil.rmtree(t / "a"), mv(t, ("x", "a")))),
    ("a child kept at its name, its deleted parent's place taken",
     lambda t: (mv(t, ("a/a1", "x")), shutil.rmtree(t / "a"), mv(t, ("b", "a"), ("x", "a/a1"))),
     lambda t: (mv(t, ("a/b1", "x")), shutil.rmtree(t / "a"), mv(t, ("c", "a"), ("x", "a/b1")))),
    ("swap, a child into the place of a deleted one",
     lambda t: (shutil.rmtree(t / "a/a1"),
                mv(t, ("a", "x"), ("b", "a"), ("x", "b"), ("a/b1", "b/a1"))),
     lambda t: mv(t, ("a", "x"), ("b", "a"), ("x", "b"))),
    ("each into the place of the other's deleted parent",
     lambda t: ((t / "a/d").mkdir(), (t / "x/b/b").mkdir(parents=True)),
     lambda t: (mv(t, ("a/d", "x/b/b/d"), ("x/b/b", "a/x"), ("a/x", "y")), shutil.rmtree(t / "a"),
                mv(t, ("y", "a")), shutil.rmtree(t / "x/b"), mv(t, ("a/d", "x/b")))),
]


@pytest.mark.parametrize("changes", [r[1:] for r in RENAMES], ids=[r[0] for r in RENAMES])
def test_renames_restore_the_last_tree(work, changes):
    build(work, {"t/a/fa": b"A", "t/a/a1/f": b"A1", "t/b/fb": b"B", "t/b/b1/f": b"B1",
                 "t/c/fc": b"C"})
    out = work / "out"
    out.mkdir()
    for level, change in enumerate([None, *changes]):
        if change:
            change(work / "t")
        r = tar("-cf", f"l{level}.tar", "-g", "snap", "t")
        assert (errors(r), r.returncode) == ("", 0)
        r = tar("-xf", f"../l{level}.tar", "-G", cwd=out)
        assert (errors(r), r.returncode) == ("", 0), level
        assert tree(out / "t") == tree(work / "t"), level


def test_what_a_renamed_directory_replaces_is_deleted_as_purged_entries_are(work):
    # The directory deleted between the dumps goes before the one that
    # takes its name: announced with -v, and only if --interactive agrees.
    build(work, {"t/a/fa": b"A", "t/b/fb": b"B"})
    tar("-cf", "l0.tar", "-g", "snap", "t")
    shutil.rmtree(work / "t/b")
    mv(work / "t", ("a", "b"))
    tar("-cf", "l1.tar", "-g", "snap", "t")
    for out in ("v", "w"):
        (work / out).mkdir()
        tar("-xf", "../l0.tar", "-G", cwd=work / out)
    r = tar("-xvf", "../l1.tar", "-G", cwd=work / "v")
    assert (errors(r), r.returncode) == ("", 0)
    assert f"{TAR}: Deleting `t/b'\n" in r.stdout.decode()
    assert tree(work / "v/t") == tree(work / "t")
    # Extract "t" but keep "t/b", and nothing more: the rename cannot be made.
    r = tar("-xwf", "../l1.tar", "-G", cwd=work / "w", input=b"y\nn\n" + b"n\n" * 4)
    assert r.stdout.decode().startswith("extract `t'?delete `t/b'?")
    assert (errors(r), r.returncode) == (
        f"{PROG}: Cannot rename `t/a' to `t/b': Directory not empty\n"
        f"{PROG}: Exiting with failure status due to previous errors\n", 2)
    assert tree(work / "w/t") == {"a": None, "a/fa": b"A", "b": None, "b/fb": b"B"}
