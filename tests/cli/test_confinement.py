"""Extraction stays beneath its root: a symbolic link whose target leads
out of the directory extraction works in is never followed, whoever made
it (the archive in this run, an earlier run, the user inside the root, or
the user outside, reached from a link inside), whatever its spelling, the
member, the overwrite policy or the name changes, with the kernel's
confined lookup and with the component walk."""
import io
import os
import shutil
import stat
import tarfile
import tempfile

import pytest

from conftest import TAR, snapshot, tar
from tarcraft import KEB_MAGIC, MAY_2010, archive, dir_, hard, header, octal, pad, reg, sym

PROG = os.path.basename(TAR)
ENOTDIR = os.strerror(20)
FAILED = f"{PROG}: Exiting with failure status due to previous errors\n"

RESOLVERS = {"kernel": {}, "walk": {"TAR_RESOLVE": "walk"}}

# Where the link comes from.
ORIGINS = ["this run", "earlier run", "user inside", "user outside"]

# The links at "lnk" (and "c1" for a chain), as relative to OUTSIDE
# (spelled "{out}") and to the top directory (spelled "{top}").
SHAPES = {
    "absolute": [("lnk", "/{top}/{out}")],
    "relative ..": [("lnk", "../{out}")],
    "chain": [("lnk", "c1"), ("c1", "../{out}")],
    "./": [("lnk", "./../{out}")],
    "//": [("lnk", "//{top}//{out}")],
    "x/../": [("lnk", "sub/../../{out}")],
}


def sparse(name):
    """A keb sparse member: four bytes at the end of an 8196-byte file."""
    entries = octal(8192, 12) + octal(4, 12)
    tail = b"\0" * 41 + entries.ljust(96, b"\0") + b"\0" + octal(8196, 12)
    return header(name, size=4, typeflag=b"S", magic=KEB_MAGIC, mtime=MAY_2010,
                  tail=tail) + pad(b"data")


def dumpdir(name, text):
    return header(name, size=len(text), typeflag=b"D", mode=0o755, mtime=MAY_2010,
                  magic=KEB_MAGIC) + pad(text)


def hostile_dir(name):
    """A directory whose mode, owner and time would show where it went."""
    return header(name, typeflag=b"5", mode=0o777, uid=4242, gid=4242, mtime=978307200)


# Each member: how to make it from a function N that spells a name of the
# archive, the options it needs, whether it sits at the link's own name,
# and its error when refused (None: it is refused by the policy alone).
E = ENOTDIR
MEMBERS = {
    "file": (lambda n: [reg(n("lnk/pwn"))], [], False, "{lnk}/pwn: Cannot open: " + E),
    "directory": (lambda n: [hostile_dir(n("lnk/sub/"))], [], False,
                  "{lnk}/sub: Cannot mkdir: " + E),
    "hard link": (lambda n: [hard(n("h"), n("lnk/secret"))], [], False,
                  "h: Cannot hard link to `{lnk}/secret': " + E),
    "symbolic link": (lambda n: [sym(n("lnk/s"), "secret")], [], False,
                      "{lnk}/s: Cannot create symlink to `secret': " + E),
    "sparse file": (lambda n: [sparse(n("lnk/sp"))], [], False, "{lnk}/sp: Cannot open: " + E),
    "dumpdir R": (lambda n: [dumpdir(n("d/"), b"Rlnk/secret\0Tstolen\0\0")], ["-G"], False,
                  "Cannot rename `lnk/secret' to `stolen': " + E),
    "dumpdir T": (lambda n: [dumpdir(n("d/"), b"Rmine\0Tlnk/moved\0\0")], ["-G"], False,
                  "Cannot rename `mine' to `lnk/moved': " + E),
    "dumpdir X": (lambda n: [dumpdir(n("d/"), b"Xlnk\0Rmine\0T\0R\0Tmine\0\0")], ["-G"], False,
                  "Cannot create temporary directory using template `lnk/tar.XXXXXX': " + E),
    "directory at the link": (lambda n: [hostile_dir(n("lnk/"))], [], True,
                              "lnk: Cannot mkdir: " + E),
    "dumpdir at the link": (lambda n: [dumpdir(n("lnk/"), b"Nkeep\0\0")], ["-G"], True,
                            "lnk: Cannot mkdir: " + E),
}

POLICIES = {
    "default": [], "-k": ["-k"],
    "--keep-newer-files": ["--keep-newer-files"], "--overwrite": ["--overwrite"],
    "-U": ["-U"], "--recursive-unlink": ["--recursive-unlink"], "--backup": ["--backup"],
    "-G": ["-G"],
}

# Name changes that make a member's name pass through the link: the
# options (with the directory to extract into), how the archive spells a
# name, and how messages show "lnk". Two -C make the second the root.
VARIANTS = {
    "plain": (["-C", "{top}/t"], lambda name: name, "lnk"),
    "-C twice": (["-C", "{top}", "-C", "t"], lambda name: name, "lnk"),
    "--transform": (["-C", "{top}/t", "--transform", "s,^x/,lnk/,"],
                    lambda name: "x/" + name[4:] if name.startswith("lnk/") else name, "lnk"),
    "--strip-components": (["-C", "{top}/t", "--strip-components=1"],
                           lambda name: "top/" + name, "lnk"),
    "another spelling": (["-C", "{top}/t"],
                         lambda name: "u/" + name if name.startswith("lnk/") else name, "u/lnk"),
}


def rows():
    for origin in ORIGINS:
        for shape in SHAPES:
            for member in MEMBERS:
                yield origin, shape, member, "default", "plain"
        for member in MEMBERS:
            for policy in POLICIES:
                if policy != "default":
                    yield origin, "relative ..", member, policy, "plain"
        for variant in VARIANTS:
            if variant != "plain":
                for member in ("file", "directory", "hard link"):
                    yield origin, "relative ..", member, "default", variant


def expected_messages(origin, member, policy, links, lnk):
    """The diagnostics of the run that meets the link."""
    _, _, at_link, refusal = MEMBERS[member]
    refusal = refusal.format(lnk=lnk)
    earlier = origin == "earlier run"
    unlink_first = policy in ("-U", "--recursive-unlink")
    lines, failed = [], False
    if at_link:
        # Nothing there is passed through; only the link itself is met.
        if policy in ("default", "--overwrite", "-G"):
            if origin != "this run":
                lines, failed = [refusal], True
        elif policy == "--keep-newer-files":
            lines = ["Current `lnk' is newer or same age"]
    elif member.startswith("dumpdir"):
        # -U removes the directory first: it has nothing to rename then.
        if not unlink_first:
            lines, failed = [refusal], True
    elif unlink_first and member != "hard link":
        name = refusal.split(": Cannot")[0]
        lines, failed = [f"{name}: Cannot unlink: {ENOTDIR}"], True
    else:
        lines, failed = [refusal], True
    if earlier and policy == "--keep-newer-files":
        # The links of the first run are not followed: each is newer than its member.
        lines += [f"Current `{name}' is newer or same age" for name, _ in links]
    return "".join(f"{PROG}: {line}\n" for line in lines) + (FAILED if failed else ""), \
        2 if failed else 0


def xattrs(path):
    try:
        return {k: os.getxattr(path, k, follow_symlinks=False)
                for k in os.listxattr(path, follow_symlinks=False)}
    except OSError:
        return {}


def state(top, skip=()):
    """Everything an escape could change under TOP, with the extended attributes."""
    found = snapshot(top, skip=skip)
    return {name: info + (xattrs(os.path.join(top, name)),) for name, info in found.items()}


@pytest.fixture
def sandbox():
    """A short absolute top directory holding the root "t" (with a user's
    directory "sub" that a link from outside leads back to, an empty "d"
    and "mine" for the dumpdirs), OUTSIDE beside it, and the user's link
    "hop" outside, which leads back into t/sub."""
    top = tempfile.mkdtemp(prefix="cf", dir="/tmp")
    os.chmod(top, 0o755)
    t = os.path.join(top, "t")
    out = os.path.join(top, "OUTSIDE")
    for d in ("t/sub", "t/d", "t/mine", "OUTSIDE/sub"):
        os.makedirs(os.path.join(top, d))
    for name, data in (("OUTSIDE/secret", "secret"), ("OUTSIDE/sub/file", "file"),
                       ("t/sub/secret", "inside")):
        with open(os.path.join(top, name), "w") as f:
            f.write(data)
    try:
        os.setxattr(os.path.join(out, "secret"), "user.k", b"v")
        os.setxattr(os.path.join(out, "sub"), "user.k", b"v")
    except OSError:
        pass
    os.symlink("t/sub", os.path.join(top, "hop"))
    for d in ("OUTSIDE/sub", "OUTSIDE", "t/sub"):
        os.utime(os.path.join(top, d), ns=(10**18, 10**18))
    yield top
    shutil.rmtree(top)


@pytest.mark.parametrize("resolver", RESOLVERS)
@pytest.mark.parametrize("origin,shape,member,policy,variant", list(rows()))
def test_link_leading_out_is_not_followed(work, sandbox, resolver, origin, shape, member,
                                          policy, variant):
    top = sandbox
    t = os.path.join(top, "t")
    env = RESOLVERS[resolver]
    outside = "hop" if origin == "user outside" else "OUTSIDE"
    links = [(name, target.format(top=top.lstrip("/"), out=outside))
             for name, target in SHAPES[shape]]
    options, spell, lnk = VARIANTS[variant]
    options = [o.format(top=top) for o in options]
    build, member_options, at_link, _ = MEMBERS[member]
    run_options = [*options, *POLICIES[policy], *member_options]
    if variant == "another spelling":
        os.symlink(".", os.path.join(t, "u"))

    link_members = [sym(spell(name), target) for name, target in links]
    if origin == "this run":
        members = [*link_members, *build(spell)]
    elif origin == "earlier run":
        (work / "links.tar").write_bytes(archive(*link_members))
        r = tar("-xf", "links.tar", *options, env=env)
        assert (r.stderr.decode(), r.returncode) == ("", 0)
        # The links come after the member, which meets them as the first run left them.
        members = [*build(spell), *link_members]
    else:
        for name, target in links:
            os.symlink(target, os.path.join(t, name))
        members = build(spell)
    (work / "a.tar").write_bytes(archive(*members, reg(spell("ok"), b"fine")))
    before = state(top, skip={t})
    inside = state(os.path.join(t, "sub"))

    r = tar("-xf", "a.tar", *run_options, env=env)
    messages = r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")
    assert (messages, r.returncode) == expected_messages(origin, member, policy, links, lnk)
    assert state(top, skip={t}) == before
    assert state(os.path.join(t, "sub")) == inside
    with open(os.path.join(t, "ok"), "rb") as f:
        assert f.read() == b"fine"
    if not at_link:
        for name, target in links:
            assert os.readlink(os.path.join(t, name)) == target
        assert not os.path.lexists(os.path.join(t, "h"))
        assert not os.path.lexists(os.path.join(t, "stolen"))
        assert stat.S_ISDIR(os.lstat(os.path.join(t, "mine")).st_mode)


# Links that stay beneath the root are followed, from a link inside or
# one made by an earlier run; their members land where the links lead.
INSIDE = {
    "sibling": ([("lnk", "sub")], "lnk/pwn"),
    "./": ([("lnk", "./sub")], "lnk/pwn"),
    "x/../": ([("lnk", "d/../sub")], "lnk/pwn"),
    "//": ([("lnk", "sub//")], "lnk/pwn"),
    "chain": ([("lnk", "c1"), ("c1", "sub")], "lnk/pwn"),
    "climbs out of a directory entered before": ([("mine/up", "../sub")], "mine/up/pwn"),
}


@pytest.mark.parametrize("resolver", RESOLVERS)
@pytest.mark.parametrize("origin", ["user inside", "earlier run"])
@pytest.mark.parametrize("shape", INSIDE)
def test_link_staying_inside_is_followed(work, sandbox, resolver, origin, shape):
    t = os.path.join(sandbox, "t")
    env = RESOLVERS[resolver]
    links, name = INSIDE[shape]
    if origin == "user inside":
        for link, target in links:
            os.symlink(target, os.path.join(t, link))
    else:
        (work / "links.tar").write_bytes(archive(*[sym(link, target) for link, target in links]))
        assert tar("-xf", "links.tar", "-C", t, env=env).returncode == 0
    (work / "a.tar").write_bytes(archive(reg("mine/f", b"f"), reg(name, b"in")))
    r = tar("-xf", "a.tar", "-C", t, env=env)
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    with open(os.path.join(t, "sub/pwn"), "rb") as f:
        assert f.read() == b"in"
    for link, target in links:
        assert os.readlink(os.path.join(t, link)) == target


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_link_loop_is_refused(work, sandbox, resolver):
    t = os.path.join(sandbox, "t")
    os.symlink("b", os.path.join(t, "a"))
    os.symlink("a", os.path.join(t, "b"))
    (work / "a.tar").write_bytes(archive(reg("a/x"), reg("ok", b"fine")))
    r = tar("-xf", "a.tar", "-C", t, env=RESOLVERS[resolver])
    assert (r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: "), r.returncode) == (
        f"{PROG}: a/x: Cannot open: {os.strerror(40)}\n{FAILED}", 2)
    with open(os.path.join(t, "ok"), "rb") as f:
        assert f.read() == b"fine"


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_absolute_names_follow_every_link(work, sandbox, resolver):
    t = os.path.join(sandbox, "t")
    os.symlink("../OUTSIDE", os.path.join(t, "lnk"))
    (work / "a.tar").write_bytes(archive(reg("lnk/pwn", b"asked")))
    r = tar("-xPf", "a.tar", "-C", t, env=RESOLVERS[resolver])
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    with open(os.path.join(sandbox, "OUTSIDE/pwn"), "rb") as f:
        assert f.read() == b"asked"


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_directory_record_is_not_taken_for_what_reuses_its_inode(work, sandbox, resolver):
    """The placeholder of "d -> sub" may get the inode of the directory d
    it replaces: the directory's attributes must not land on it, and the
    link is made at the end."""
    t = os.path.join(sandbox, "t")
    (work / "a.tar").write_bytes(archive(
        dir_("s/"), hostile_dir("e/"), sym("e", "s"), reg("ok", b"fine")))
    r = tar("-xf", "a.tar", "-C", t, "--delay-directory-restore", env=RESOLVERS[resolver])
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    assert os.readlink(os.path.join(t, "e")) == "s"
    assert stat.S_IMODE(os.lstat(os.path.join(t, "s")).st_mode) == 0o755


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_renamed_directory_holding_a_link_does_not_open_it(work, sandbox, resolver):
    """An earlier run left a/lnk leading out; a dumpdir renames a to b, and
    a later member goes through b/lnk."""
    t = os.path.join(sandbox, "t")
    env = RESOLVERS[resolver]
    (work / "links.tar").write_bytes(archive(dir_("a/"), sym("a/lnk", "../../OUTSIDE")))
    assert tar("-xf", "links.tar", "-C", t, env=env).returncode == 0
    before = state(sandbox, skip={t})
    (work / "a.tar").write_bytes(archive(dumpdir("d/", b"Ra\0Tb\0\0"), reg("b/lnk/pwn")))
    r = tar("-xGf", "a.tar", "-C", t, env=env)
    assert (r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: "), r.returncode) == (
        f"{PROG}: b/lnk/pwn: Cannot open: {ENOTDIR}\n{FAILED}", 2)
    assert os.readlink(os.path.join(t, "b/lnk")) == "../../OUTSIDE"
    assert state(sandbox, skip={t}) == before


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_directory_member_at_a_users_link_sets_everything_on_its_target(work, sandbox,
                                                                          resolver):
    """The mode, times and extended attributes of "lib/" all go to the
    directory lib -> usr/lib leads to, once the member inside it is in;
    the link stays as it is."""
    t = os.path.join(sandbox, "t")
    os.makedirs(os.path.join(t, "usr/lib"))
    os.symlink("usr/lib", os.path.join(t, "lib"))
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as a:
        info = tarfile.TarInfo("lib")
        info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o750, MAY_2010
        info.pax_headers = {"SCHILY.xattr.user.k": "v"}
        a.addfile(info)
        info = tarfile.TarInfo("lib/x")
        info.size, info.mtime = 2, MAY_2010
        a.addfile(info, io.BytesIO(b"in"))
    (work / "a.tar").write_bytes(buf.getvalue())
    r = tar("--xattrs", "-xf", "a.tar", "-C", t, env=RESOLVERS[resolver])
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    assert os.readlink(os.path.join(t, "lib")) == "usr/lib"
    st = os.lstat(os.path.join(t, "usr/lib"))
    assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (0o750, MAY_2010)
    assert os.getxattr(os.path.join(t, "usr/lib"), "user.k") == b"v"
    with open(os.path.join(t, "usr/lib/x"), "rb") as f:
        assert f.read() == b"in"
