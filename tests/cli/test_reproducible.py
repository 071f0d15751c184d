"""The README's recipe for archives that are the same, byte for byte, on
every run over the same tree."""
import os
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import tar

PAX_RECIPE = ["--format=pax",
              "--pax-option=exthdr.name=%d/PaxHeaders/%f,exthdr.mtime=0",
              "--pax-option=delete=atime,delete=ctime"]
PORTABLE = ["--owner=0", "--group=0", "--numeric-owner", "--mtime=@0"]


@pytest.fixture
def tree_touched_between_runs(work):
    """A tree, and a function that reads it again: new access and change
    times, same contents and modification times."""
    (work / "dir" / "sub").mkdir(parents=True)
    (work / "dir" / "a").write_text("a\n")
    (work / "dir" / "sub" / "b").write_text("b\n")

    def touch(run):
        for path in [work / "dir" / "a", work / "dir" / "sub" / "b"]:
            st = path.stat()
            os.utime(path, ns=(st.st_atime_ns + 10**9 * (run + 1), st.st_mtime_ns))
    return touch


@pytest.mark.parametrize("options", [
    [],
    ["--format=ustar"],
    PAX_RECIPE,
    PAX_RECIPE + PORTABLE,
    PAX_RECIPE + PORTABLE + ["--sort=name"],  # the README's recipe in full
])
def test_two_runs_make_the_same_bytes(work, tree_touched_between_runs, options):
    archives = []
    for run in range(2):
        tree_touched_between_runs(run)
        got = tar(*options, "-cf", f"{run}.tar", "dir")
        assert got.returncode == 0, got.stderr
        archives.append((work / f"{run}.tar").read_bytes())
    assert archives[0] == archives[1]


def test_pax_without_the_recipe_differs(work, tree_touched_between_runs):
    archives = []
    for run in range(2):
        tree_touched_between_runs(run)
        tar("--format=pax", "-cf", f"{run}.tar", "dir")
        archives.append((work / f"{run}.tar").read_bytes())
    assert archives[0] != archives[1]


# Names whose order on disk differs from file system to file system; the
# long one needs an extended header in the pax format.
NAMES = ["b", "a", "B", "a-b", "a.b", "\xe9t\xe9", "z" * 120, "sub/y", "sub/x", "sub/X"]
# By bytes: capitals first, the bytes above 127 last.
SORTED = ["B", "a", "a-b", "a.b", "b", "sub", "sub/X", "sub/x", "sub/y", "z" * 120,
          "\xe9t\xe9"]


def make_names(top):
    for name in NAMES:
        path = top / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(name)


@pytest.fixture
def same_tree_on_two_file_systems(work):
    """The same tree in the work directory and on a tmpfs (mounted for the
    test where that is allowed, else /dev/shm), whose directories list
    their entries in another order."""
    (work / "disk").mkdir()
    make_names(work / "disk")
    mounted = work / "mnt"
    mounted.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(mounted)],
                      capture_output=True).returncode == 0:
        other = mounted
    elif os.path.isdir("/dev/shm"):
        mounted = None
        other = Path(tempfile.mkdtemp(dir="/dev/shm"))
    else:
        pytest.skip("no tmpfs to copy the tree onto")
    try:
        (other / "tree").mkdir()
        make_names(other / "tree")
        yield work / "disk", other / "tree"
    finally:
        if mounted:
            subprocess.run(["umount", str(mounted)], check=True)
        else:
            shutil.rmtree(other)


@pytest.mark.parametrize("options", [[], PAX_RECIPE], ids=["keb", "pax"])
def test_sorted_archives_are_the_same_on_another_file_system(
        work, same_tree_on_two_file_systems, options):
    def archives(*sort):
        got = []
        for top in same_tree_on_two_file_systems:
            r = tar(*options, *PORTABLE, *sort, "-C", top, "-cf", "-", ".")
            assert (r.stderr, r.returncode) == (b"", 0)
            got.append(r.stdout)
        return got
    unsorted = archives()
    assert unsorted[0] != unsorted[1], "the two file systems list the tree alike"
    on_disk, on_tmpfs = archives("--sort=name")
    assert on_disk == on_tmpfs


def listing(*options):
    r = tar("-c", *options, "-f", "-", "top")
    assert (r.stderr, r.returncode) == (b"", 0)
    r = tar("-t", "--quoting-style=literal", "-f", "-", input=r.stdout)
    return [n[len("top/"):].rstrip("/") for n in r.stdout.decode().split("\n")[1:] if n]


def test_sort_name_takes_each_directory_in_byte_order(work):
    make_names(work / "top")
    assert listing("--sort=name") == SORTED


def test_sort_inode_takes_each_directory_by_inode_number(work):
    make_names(work / "top")
    got = listing("--sort=inode")
    assert sorted(got) == SORTED
    for directory in ["", "sub/"]:
        entries = [n for n in got if n.startswith(directory) and "/" not in n[len(directory):]]
        inodes = [os.lstat(work / "top" / n).st_ino for n in entries]
        assert inodes == sorted(inodes), directory


def test_sort_none_is_the_directory_order(work):
    make_names(work / "top")
    assert listing("--sort=none") == listing()


OLD, DATE, NEW = 1000000000, 1500000000, 1600000000


@pytest.mark.parametrize("options, times", [
    (["--mtime=@%d" % DATE], [DATE, DATE, DATE]),
    (["--mtime=@%d" % DATE, "--clamp-mtime"], [OLD, DATE, DATE]),
    (["--clamp-mtime", "--mtime=@%d" % DATE], [OLD, DATE, DATE]),  # in either order
    ([], [OLD, DATE, NEW]),
])
@pytest.mark.parametrize("fmt", ["keb", "pax"])
def test_clamp_mtime_stores_the_date_only_for_newer_files(work, options, times, fmt):
    files = {"old": OLD, "same": DATE, "new": NEW}
    for name, t in files.items():
        (work / name).write_text(name)
        os.utime(work / name, (t, t))
    r = tar("-c", f"--format={fmt}", *options, "-f", "out.tar", *files)
    assert (r.stderr, r.returncode) == (b"", 0)
    with tarfile.open(work / "out.tar") as t:
        assert [m.mtime for m in t] == times


@pytest.mark.parametrize("options, message", [
    (["--clamp-mtime"], "--clamp-mtime needs --mtime"),
    (["--sort=size"], "invalid argument `size' for `--sort'"),
])
def test_refused_sort_and_clamp_options(work, options, message):
    (work / "f").write_text("f")
    r = tar("-c", *options, "-f", "out.tar", "f")
    assert message in r.stderr.decode()
    assert r.returncode == 2
    assert not (work / "out.tar").exists()
