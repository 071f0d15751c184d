"""Extended attributes: stored as SCHILY.xattr.NAME pax records by --xattrs,
selected by --xattrs-include and --xattrs-exclude, set again on extraction
after the owner and before the mode, and exchanged with a peer."""
import os
import shutil
import struct
import subprocess

import tarfile

import pytest

from conftest import TAR, run, tar
from tarcraft import archive, member
from test_extract import as_nobody, shared_dir  # noqa: F401 (a fixture)
from test_pax import members, records, xmember

PROG = os.path.basename(TAR)
ROOT = os.geteuid() == 0
BSDTAR = shutil.which("bsdtar")
BINARY = b"a\0b\nc=d"  # a value that is no text: NUL, newline and "="
MAY_2010 = 1272715200
UNKNOWN = "Ignoring unknown extended header keyword"

root_only = pytest.mark.skipif(not ROOT, reason="needs the super-user")


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def xattrs(path):
    """The extended attributes of PATH, not following a symbolic link."""
    return {n: os.getxattr(path, n, follow_symlinks=False)
            for n in os.listxattr(path, follow_symlinks=False)}


def setx(path, name, value):
    os.setxattr(path, name, value, follow_symlinks=False)


@pytest.fixture
def tree(work):
    """A directory, a file and a symbolic link carrying attributes of the
    user namespace and, as the super-user, of the trusted one (the only
    ones a symbolic link can carry)."""
    src = work / "src"
    src.mkdir()
    (src / "f").write_bytes(b"data")
    os.symlink("f", src / "l")
    try:
        setx(src / "f", "user.bin", BINARY)
    except OSError as e:
        pytest.skip(f"the work directory takes no user extended attributes: {e.strerror}")
    setx(src, "user.dir", b"D")
    if ROOT:
        setx(src / "f", "trusted.t", b"T")
        setx(src / "l", "trusted.link", b"L")
    return src


def saved(top):
    return {p: xattrs(top / p) for p in ["", "f", "l"]}


def test_records_hold_the_bytes_and_pax_is_chosen(work, tree):
    r = tar("--xattrs", "-cf", "a.tar", "-C", "src", ".", "f", "l")
    assert (errors(r), r.returncode) == ("", 0)
    got = {}
    pending = []
    for h, data in members((work / "a.tar").read_bytes()):
        assert h[257:263] == b"ustar\0"
        if h[156:157] == b"x":
            pending = records(data)
            continue
        name = h[:100].split(b"\0")[0].decode()
        got[name] = {k: v for k, v in pending if k.startswith("SCHILY.xattr.")}
        pending = []
    want_f = {"SCHILY.xattr.user.bin": BINARY}
    if ROOT:
        want_f["SCHILY.xattr.trusted.t"] = b"T"
    assert got["f"] == want_f
    assert got["./"] == {"SCHILY.xattr.user.dir": b"D"}
    assert got["l"] == ({"SCHILY.xattr.trusted.link": b"L"} if ROOT else {})


def test_listing_is_the_same_with_and_without_attributes(work, tree):
    tar("--xattrs", "-cf", "x.tar", "-C", "src", ".")
    tar("--format=pax", "-cf", "p.tar", "-C", "src", ".")
    plain = tar("-tvf", "p.tar")
    for args in [[], ["--xattrs"]]:
        r = tar("-tvf", "x.tar", *args)
        assert (r.stdout, errors(r), r.returncode) == (plain.stdout, "", 0)


@pytest.mark.parametrize("opts,keep", [
    ([], set()),
    (["--xattrs", "--no-xattrs"], set()),
    (["--xattrs"], {"user.bin", "user.dir", "trusted.t", "trusted.link"}),
    (["--xattrs", "--xattrs-exclude=trusted.*"], {"user.bin", "user.dir"}),
    (["--xattrs", "--xattrs-include=trusted.*", "--xattrs-include=user.d*"],
     {"user.dir", "trusted.t", "trusted.link"}),
    (["--xattrs", "--xattrs-include=*", "--xattrs-exclude=*.t"],
     {"user.bin", "user.dir", "trusted.link"}),
])
@pytest.mark.parametrize("absolute", [[], ["-P"]], ids=["deferred-links", "direct-links"])
def test_extraction_sets_the_selected_attributes(work, tree, opts, keep, absolute):
    """As the super-user every namespace is restored by default, symbolic
    links included, whether they are made at once or at the end."""
    before = saved(tree)
    assert tar("--xattrs", "-cf", "a.tar", "-C", "src", ".").returncode == 0
    (work / "out").mkdir()
    r = tar("-xf", "a.tar", "-C", "out", *opts, *absolute)
    assert (errors(r), r.returncode) == ("", 0)
    want = {p: {n: v for n, v in a.items() if n in keep} for p, a in before.items()}
    assert saved(work / "out") == want


@pytest.mark.parametrize("fmt", ["keb", "oldkeb", "ustar", "v7"])
@pytest.mark.parametrize("sub", ["-c", "-r"])
def test_another_format_is_refused_before_writing(work, tree, fmt, sub):
    r = tar(sub, "--xattrs", f"--format={fmt}", "-f", "a.tar", "src")
    assert r.returncode == 2
    assert errors(r).splitlines()[0] == f"{PROG}: --xattrs needs the pax format (--format=pax)"
    assert not (work / "a.tar").exists()


def test_records_are_read_in_silence_without_the_option(work):
    """Without --xattrs the records set nothing and give no warning; an
    empty attribute name is no attribute and keeps the warning."""
    data = archive(xmember([(b"SCHILY.xattr.user.a", b"1")]), member(b"f", b"x", mtime=MAY_2010),
                   xmember([(b"SCHILY.xattr.", b"1")]), member(b"g", b"y", mtime=MAY_2010))
    (work / "a.tar").write_bytes(data)
    for args in [["-tf", "a.tar"], ["-xf", "a.tar"]]:
        r = tar(*args)
        assert (errors(r), r.returncode) == (
            f"{PROG}: {UNKNOWN} `SCHILY.xattr.'\n", 0)
    assert xattrs(work / "f") == {}


def test_a_name_that_cannot_be_a_keyword_is_left_out(work, tree):
    setx(tree / "f", "user.a=b", b"1")
    r = tar("--xattrs", "-cf", "a.tar", "-C", "src", "f")
    assert (errors(r), r.returncode) == (
        f"{PROG}: f: Extended attribute `user.a=b' cannot be stored\n", 0)
    # The archive holds the other attributes and nothing of that one.
    with tarfile.open("a.tar") as t:
        stored = {k for k in t.getmember("f").pax_headers if k.startswith("SCHILY.xattr.")}
    assert stored == {f"SCHILY.xattr.{n}" for n in xattrs(tree / "f") if n != "user.a=b"}
    (work / "out").mkdir()
    r = tar("--xattrs", "-xf", "a.tar", "-C", "out")
    assert (errors(r), r.returncode) == ("", 0)
    got = xattrs(work / "out" / "f")
    assert "user.a=b" not in got and got["user.bin"] == BINARY


def test_an_ordinary_user_gets_only_the_user_namespace(shared_dir, tmp_path):  # noqa: F811
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"x")
    try:
        setx(src / "f", "user.a", b"1")
        if ROOT:
            setx(src / "f", "trusted.t", b"T")
    except OSError as e:
        pytest.skip(f"no user extended attributes here: {e.strerror}")
    archive_path = os.path.join(shared_dir, "a.tar")
    assert tar("--xattrs", "-cf", archive_path, "-C", str(src), "f").returncode == 0
    os.chmod(archive_path, 0o644)
    out = os.path.join(shared_dir, "out")
    os.mkdir(out)
    os.chmod(out, 0o777)
    r = as_nobody(["--xattrs", "-xf", "../a.tar"], cwd=out)
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    assert xattrs(os.path.join(out, "f")) == {"user.a": b"1"}


# ---- What a backup and restore as the super-user must keep ----

def capability(permitted):
    """A file capability set (revision 2) with PERMITTED effective."""
    return struct.pack("<IIIII", 0x02000001, permitted, 0, 0, 0)


def acl(*entries):
    """A POSIX ACL in its extended-attribute form: (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 0xFFFFFFFF
ACCESS_ACL = acl((0x01, 7, NO_ID), (0x02, 4, 65534), (0x04, 5, NO_ID), (0x10, 5, NO_ID),
                 (0x20, 0, NO_ID))
DEFAULT_ACL = acl((0x01, 7, NO_ID), (0x04, 5, NO_ID), (0x08, 6, 65534), (0x10, 7, NO_ID),
                  (0x20, 1, NO_ID))


@root_only
def test_capabilities_and_acls_survive_a_restore(work):
    """The owner is set first (a change of owner clears the capability),
    the mode last (it must agree with the access ACL)."""
    src = work / "src"
    src.mkdir()
    (src / "prog").write_bytes(b"#!/bin/sh\n")
    os.chmod(src / "prog", 0o750)
    os.chown(src / "prog", 65534, 65534)
    try:
        setx(src / "prog", "security.capability", capability(1 << 10))
        setx(src / "prog", "system.posix_acl_access", ACCESS_ACL)
        setx(src, "system.posix_acl_default", DEFAULT_ACL)
    except OSError as e:
        pytest.skip(f"the work directory takes no capabilities or ACLs: {e.strerror}")
    before = {p: (xattrs(src / p), os.lstat(src / p).st_mode) for p in ["", "prog"]}
    assert tar("--xattrs", "-cf", "a.tar", "-C", "src", ".").returncode == 0
    (work / "out").mkdir()
    r = tar("--xattrs", "-xf", "a.tar", "-C", "out")
    assert (errors(r), r.returncode) == ("", 0)
    after = {p: (xattrs(work / "out" / p), os.lstat(work / "out" / p).st_mode)
             for p in ["", "prog"]}
    assert after == before
    assert os.stat(work / "out" / "prog").st_uid == 65534


# ---- Interoperability ----

@pytest.mark.skipif(BSDTAR is None, reason="bsdtar is not installed")
def test_peer_reads_ours(work, tree):
    before = saved(tree)
    assert tar("--xattrs", "-cf", "a.tar", "-C", "src", ".").returncode == 0
    (work / "out").mkdir()
    r = run([BSDTAR, "--xattrs", "-xpf", "../a.tar"], cwd=work / "out")
    assert (r.stderr, r.returncode) == (b"", 0)
    assert saved(work / "out") == before


@pytest.mark.skipif(BSDTAR is None, reason="bsdtar is not installed")
def test_we_read_the_peers(work, tree):
    """Its own keywords for the same attributes keep the unknown-keyword
    warning; the SCHILY.xattr records give none."""
    before = saved(tree)
    r = run([BSDTAR, "--xattrs", "--format=pax", "-cf", "../a.tar", "."], cwd=tree)
    assert r.returncode == 0
    (work / "out").mkdir()
    r = tar("--xattrs", "-xf", "a.tar", "-C", "out")
    assert r.returncode == 0
    for line in errors(r).splitlines():
        assert line.startswith(f"{PROG}: {UNKNOWN} `") and "SCHILY" not in line
    assert saved(work / "out") == before


@pytest.mark.skipif(not shutil.which("strace"), reason="counts the calls")
def test_regular_files_are_read_through_their_descriptor(work, tree):
    # One list call per file, none more when it has no attribute, one call
    # per value.
    (tree / "bare").write_bytes(b"b")
    big = bytes(range(256)) * 8
    setx(tree / "f", "user.big", big)
    r = run(["strace", "-f", "-o", "trace.txt", "-e", "trace=/xattr", TAR,
             "--xattrs", "-cf", "a.tar", "-C", "src", "f", "bare"], cwd=work)
    assert (errors(r), r.returncode) == ("", 0)
    calls = [line.split()[1].split("(")[0]
             for line in (work / "trace.txt").read_text().splitlines() if "(" in line]
    small = 2 if ROOT else 1  # user.bin, trusted.t
    assert sorted(calls) == sorted(["flistxattr"] * 2 + ["fgetxattr"] * (small + 1))
    (work / "out").mkdir()
    tar("--xattrs", "-xf", "a.tar", "-C", "out")
    assert xattrs(work / "out" / "f")["user.big"] == big
