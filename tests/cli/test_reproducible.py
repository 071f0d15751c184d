"""The README's recipe for archives that are the same, byte for byte, on
every run over the same tree."""
import os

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
