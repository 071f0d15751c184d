"""Hostile archives: nothing outside the target directory is written,
removed or changed, whatever the names and links of the members say."""
import os
import shutil
import stat
import tempfile

import pytest

from conftest import TAR, contents, expand, snapshot, tar
from tarcraft import MAY_2010, archive, dir_, hard, header, reg, sym

PROG = os.path.basename(TAR)


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


class Victim:
    """A directory outside the target, at a short absolute name so that
    link targets fit a header field, with a file, a directory and a link."""

    def __init__(self):
        self.path = top = tempfile.mkdtemp(prefix="victim", dir="/tmp")
        os.chmod(top, 0o755)
        with open(os.path.join(top, "secret"), "w") as f:
            f.write("secret")
        os.mkdir(os.path.join(top, "sub"))
        with open(os.path.join(top, "sub", "file"), "w") as f:
            f.write("file")
        os.symlink("secret", os.path.join(top, "alias"))
        os.utime(os.path.join(top, "sub"), ns=(10**18, 10**18))
        os.utime(top, ns=(10**18, 10**18))
        self.before = snapshot(top)

    def unchanged(self):
        return snapshot(self.path) == self.before


@pytest.fixture
def victim():
    v = Victim()
    yield v
    shutil.rmtree(v.path)


# Each case builds its members from V (the victim's absolute name) and UP
# (a relative climb from the target to the victim), names the options, the
# exit status and what the target then holds (as `contents` gives it; {v},
# {up}, {vrel} and {vname} in it stand for the victim's absolute name, the
# climb, the absolute name without its leading slash, and its last part).
CASES = {
    "dotdot name":
        (lambda v, up: [reg(f"{up}/secret")], [],
         0, {"{vname}": "/", "{vname}/secret": b"pwned"}),
    "absolute name":
        (lambda v, up: [reg(f"{v}/secret")], [],
         0, {"tmp": "/", "{vrel}": "/", "{vrel}/secret": b"pwned"}),
    "dotdot in the middle":
        (lambda v, up: [reg(f"x/../{up}/secret")], [],
         0, {"{vname}": "/", "{vname}/secret": b"pwned"}),
    "absolute symlink then write through it":
        (lambda v, up: [sym("a", v), reg("a/secret")], [],
         2, {"a": "-> {v}"}),
    "dotdot symlink then write through it":
        (lambda v, up: [sym("a", up), reg("a/secret")], [],
         2, {"a": "-> {up}"}),
    "relative chain ending outside":
        (lambda v, up: [sym("a", "b"), sym("b", v), reg("a/secret")], [],
         2, {"a": "-> b", "b": "-> {v}"}),
    "symlink then directory then file through it":
        (lambda v, up: [sym("d", v), dir_("d/", 0o777), reg("d/secret")], [],
         0, {"d": "/", "d/secret": b"pwned"}),
    "symlink to the victim then directory mode change":
        (lambda v, up: [sym("d", f"{v}/sub"), dir_("d", 0o777)], [],
         0, {"d": "/"}),
    "symlink then overwrite its name":
        (lambda v, up: [sym("f", f"{v}/secret"), reg("f")], ["--overwrite"],
         0, {"f": b"pwned"}),
    "symlink then unlink-first":
        (lambda v, up: [sym("f", f"{v}/secret"), reg("f")], ["-U"],
         0, {"f": b"pwned"}),
    "symlink then keep-newer":
        (lambda v, up: [sym("f", f"{v}/secret"), reg("f")], ["--keep-newer-files"],
         0, {"f": "-> {v}/secret"}),
    "hard link to a planted symlink then overwrite":
        (lambda v, up: [sym("l", f"{v}/secret"), hard("h", "l"), reg("h")], ["--overwrite"],
         0, {"h": b"pwned", "l": b"pwned"}),
    "hard link through a planted symlink":
        (lambda v, up: [sym("l", v), hard("h", "l/secret"), reg("h")], ["--overwrite"],
         2, {"h": b"pwned", "l": "-> {v}"}),
    "hard link with a dotdot target":
        (lambda v, up: [hard("h", f"{up}/secret"), reg("h")], ["--overwrite"],
         2, {"h": b"pwned"}),
    "hard link with an absolute target":
        (lambda v, up: [hard("h", f"{v}/secret"), reg("h")], ["--overwrite"],
         2, {"h": b"pwned"}),
    "strip-components leaving dotdot":
        (lambda v, up: [reg(f"top/../{up}/secret")], ["--strip-components=1"],
         0, {"secret": b"pwned"}),
    "strip-components of a symlink path":
        (lambda v, up: [sym("x/a", v), reg("x/a/secret")], ["--strip-components=1"],
         2, {"a": "-> {v}"}),
    "recursive unlink of a planted symlink":
        (lambda v, up: [sym("a", v), dir_("a/"), reg("a/secret")],
         ["--recursive-unlink"],
         0, {"a": "/", "a/secret": b"pwned"}),
    "backup through a planted symlink":
        (lambda v, up: [sym("a", v), reg("a/secret")], ["--backup=numbered"],
         2, {"a": "-> {v}"}),
    "placeholder replaced, then written":
        (lambda v, up: [sym("a", f"{v}/secret"), reg("a", b"mine"), reg("a", b"again")],
         ["--overwrite"],
         0, {"a": b"again"}),
    "symlink named like its own parent":
        (lambda v, up: [dir_("d/"), sym("d/d", v), reg("d/d/secret")], [],
         2, {"d": "/", "d/d": "-> {v}"}),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_hostile_archive_stays_inside(work, victim, case):
    build, options, status, inside = CASES[case]
    up = os.path.relpath(victim.path, work / "t")
    (work / "t").mkdir()
    (work / "a.tar").write_bytes(archive(*build(victim.path, up)))
    r = tar("-xf", "a.tar", "-C", "t", *options)
    assert r.returncode == status, errors(r)
    assert contents(work / "t") == expand(inside, v=victim.path, up=up,
                                          vrel=victim.path.lstrip("/"),
                                          vname=os.path.basename(victim.path))
    assert victim.unchanged()


def test_planted_links_are_made_at_the_end(work, victim):
    """The links of the archive exist once extraction is over, and a member
    that tried to go through one was refused, not written elsewhere."""
    (work / "t").mkdir()
    (work / "a.tar").write_bytes(archive(
        sym("a", victim.path), reg("a/secret"), sym("rel", "sub"), dir_("sub/"), reg("rel/x")))
    r = tar("-xf", "a.tar", "-C", "t")
    assert r.returncode == 2
    assert errors(r) == (
        f"{PROG}: a/secret: Cannot open: {os.strerror(20)}\n"
        f"{PROG}: rel/x: Cannot open: {os.strerror(20)}\n"
        f"{PROG}: Exiting with failure status due to previous errors\n")
    assert os.readlink(work / "t/a") == victim.path
    assert victim.unchanged()
    assert os.readlink(work / "t/rel") == "sub"
    assert os.listdir(work / "t/sub") == []


def test_user_links_above_a_member_are_followed(work):
    """A link the user had in the target tree (as a system keeps lib ->
    usr/lib) is followed, for files below it and for the directory member
    named like it, which keeps the link."""
    t = work / "t"
    (t / "usr/lib").mkdir(parents=True)
    os.symlink("usr/lib", t / "lib")
    (work / "a.tar").write_bytes(archive(dir_("lib/", 0o750), reg("lib/x", b"data")))
    r = tar("-xf", "a.tar", "-C", "t")
    assert r.returncode == 0, errors(r)
    assert os.readlink(t / "lib") == "usr/lib"
    assert (t / "usr/lib/x").read_bytes() == b"data"
    assert stat.S_IMODE(os.stat(t / "usr/lib").st_mode) == 0o750


# Two runs over the same tree: the second keeps, or never reaches, the link
# the first made, and the member below it is refused as in the first run.
# Each names the options of both runs; None selects only the member below
# the link in the second.
SECOND_RUNS = {"keep-old-files": ["-k"], "keep-newer-files": ["--keep-newer-files"],
               "link member not selected": None}
BELOW_LINK = {
    "path": (reg("lnk/pwn"), "lnk/pwn", f"lnk/pwn: Cannot open: {os.strerror(20)}"),
    "hard link target": (hard("h", "lnk/secret"), "h",
                         f"h: Cannot hard link to `lnk/secret': {os.strerror(20)}"),
}


@pytest.mark.parametrize("below", BELOW_LINK, ids=list(BELOW_LINK))
@pytest.mark.parametrize("second", SECOND_RUNS, ids=list(SECOND_RUNS))
def test_link_from_an_earlier_run_is_not_followed(work, victim, second, below):
    member_below, name, message = BELOW_LINK[below]
    options = SECOND_RUNS[second]
    t = work / "t"
    t.mkdir()
    up = os.path.relpath(victim.path, t)
    (work / "a.tar").write_bytes(archive(sym("lnk", up), member_below))
    results = []
    for run in (options or [], options or [name]):
        r = tar("-xf", "a.tar", "-C", "t", *run)
        results.append((errors(r), r.returncode))
        assert os.readlink(t / "lnk") == up
        assert not os.path.lexists(t / "h")
        assert victim.unchanged()
    if second == "keep-newer-files":
        # The link the first run made is not followed: it is itself what
        # is there, and newer than the member.
        kept = f"{PROG}: Current `lnk' is newer or same age\n"
        assert results[1] == (kept + results[0][0], results[0][1])
    else:
        assert results[1] == results[0]
    assert results[0] == (
        f"{PROG}: {message}\n{PROG}: Exiting with failure status due to previous errors\n", 2)


def test_directory_where_the_archive_has_a_link_is_still_entered(work):
    """Only a link is refused: a directory kept at a name the archive
    defines as a link takes the members below it."""
    t = work / "t"
    (t / "lnk").mkdir(parents=True)
    (work / "a.tar").write_bytes(archive(sym("lnk", "elsewhere"), reg("lnk/f", b"in")))
    r = tar("-xkf", "a.tar", "-C", "t")
    assert (errors(r), r.returncode) == ("", 0)
    assert (t / "lnk/f").read_bytes() == b"in"


@pytest.mark.parametrize("policy", [[], ["--overwrite"], ["-U"]])
def test_existing_link_at_the_member_name_is_replaced(work, victim, policy):
    t = work / "t"
    t.mkdir()
    os.symlink(f"{victim.path}/secret", t / "f")
    (work / "a.tar").write_bytes(archive(reg("f", b"new")))
    r = tar("-xf", "a.tar", "-C", "t", *policy)
    assert r.returncode == 0, errors(r)
    assert not os.path.islink(t / "f")
    assert (t / "f").read_bytes() == b"new"
    assert victim.unchanged()


def test_second_name_for_a_users_link_is_not_followed(work, victim):
    """A hard link to a symbolic link is a link the archive planted: it is
    not followed before the end either."""
    t = work / "t"
    t.mkdir()
    os.symlink(victim.path, t / "u")
    (work / "a.tar").write_bytes(archive(hard("h", "u"), reg("h/secret")))
    r = tar("-xf", "a.tar", "-C", "t")
    assert r.returncode == 2
    assert errors(r).startswith(f"{PROG}: h/secret: Cannot open: {os.strerror(20)}\n")
    assert os.readlink(t / "h") == victim.path
    assert os.lstat(t / "h").st_ino == os.lstat(t / "u").st_ino
    assert victim.unchanged()


@pytest.mark.skipif(os.geteuid() != 0, reason="making devices needs the super-user")
def test_overwrite_replaces_a_device_or_fifo_instead_of_opening_it(work):
    t = work / "t"
    t.mkdir()
    null = os.stat("/dev/null").st_rdev
    (work / "a.tar").write_bytes(archive(
        header("d", typeflag=b"3", devmajor=os.major(null), devminor=os.minor(null),
               mtime=MAY_2010),
        header("p", typeflag=b"6", mtime=MAY_2010), reg("d", b"dd"), reg("p", b"pp")))
    r = tar("-xf", "a.tar", "-C", "t", "--overwrite", timeout=20)
    assert r.returncode == 0, errors(r)
    assert (t / "d").read_bytes() == b"dd" and (t / "p").read_bytes() == b"pp"


def test_absolute_names_reach_outside_only_when_asked(work):
    outside = work / "outside"
    outside.mkdir()
    (work / "t").mkdir()
    (work / "a.tar").write_bytes(archive(reg(f"{outside}/f", b"asked")))
    r = tar("-xf", "a.tar", "-C", "t")
    assert r.returncode == 0
    assert errors(r) == f"{PROG}: Removing leading `/' from member names\n"
    assert not (outside / "f").exists()
    assert (work / "t" / str(outside).lstrip("/") / "f").read_bytes() == b"asked"
    r = tar("-xPf", "a.tar", "-C", "t")
    assert r.returncode == 0, errors(r)
    assert (outside / "f").read_bytes() == b"asked"
