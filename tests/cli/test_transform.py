"""--transform: member names and link targets rewritten by kind when an
archive is listed or created, the safety steps that follow, and malformed
expressions rejected before any archive is opened."""
import ctypes
import io
import os
import tarfile

import pytest

from conftest import TAR, tar

PROG = os.path.basename(TAR)
MAY_2010 = 1272715200  # 2010-05-01 12:00 UTC
DATE = "2010-05-01 12:00"


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def usage_error(msg):
    return f"{PROG}: {msg}\nTry `{PROG} --help' or `{PROG} --usage' for more information.\n"


def peer_archive():
    """A directory, a file, a hard link to it and a symbolic link, written
    by an independent implementation in ustar format."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        def add(name, type, linkname="", data=b""):
            m = tarfile.TarInfo(name)
            m.type, m.linkname, m.mtime, m.size = type, linkname, MAY_2010, len(data)
            m.mode = 0o755 if type == tarfile.DIRTYPE else 0o644
            t.addfile(m, io.BytesIO(data))
        add("dir", tarfile.DIRTYPE)
        add("dir/a.txt", tarfile.REGTYPE, data=b"abc")
        add("dir/ha", tarfile.LNKTYPE, "dir/a.txt")
        add("dir/sa", tarfile.SYMTYPE, "a.txt")
    return buf.getvalue()


def names(r):
    """The name part of each verbose listing line."""
    return [line.split(DATE + " ", 1)[1] for line in r.stdout.decode().splitlines()]


@pytest.mark.parametrize("args, want, stderr", [
    (["--transform=s/a/A/g"],
     ["dir", "dir/A.txt", "dir/hA link to dir/A.txt", "dir/sA -> A.txt"], ""),
    (["--transform=flags=s;s/a/A/"],
     ["dir", "dir/a.txt", "dir/ha link to dir/a.txt", "dir/sa -> A.txt"], ""),
    (["--transform=s/a/A/S"],
     ["dir", "dir/A.txt", "dir/hA link to dir/A.txt", "dir/sA -> a.txt"], ""),
    # Several options accumulate, in order; the second sees the first's result.
    (["--xform=s,^dir,top,H", "--transform=s,^top/,x/,"],
     ["top", "x/a.txt", "x/ha link to dir/a.txt", "x/sa -> a.txt"], ""),
    # Anchored: one prefix per name even with 'g'.
    (["--transform=s,^,pre/,g"],
     ["pre/dir", "pre/dir/a.txt", "pre/dir/ha link to pre/dir/a.txt", "pre/dir/sa -> pre/a.txt"],
     ""),
    # The result is made safe afterwards, except symbolic-link targets.
    (["--transform=s,^,/abs/,"],
     ["abs/dir", "abs/dir/a.txt", "abs/dir/ha link to abs/dir/a.txt", "abs/dir/sa -> /abs/a.txt"],
     f"{PROG}: Removing leading `/' from member names\n"
     f"{PROG}: Removing leading `/' from hard link targets\n"),
    # Components are stripped from the transformed name.
    (["--transform=s,^dir,top/dir,", "--strip-components=1"],
     ["dir", "dir/a.txt", "dir/ha link to dir/a.txt", "dir/sa -> a.txt"], ""),
])
def test_listing_shows_transformed_names(work, args, want, stderr):
    (work / "a.tar").write_bytes(peer_archive())
    r = tar("-tvf", "a.tar", "--show-transformed-names", *args)
    assert (names(r), errors(r), r.returncode) == (want, stderr, 0)
    # Without --show-transformed-names the member names are listed as stored.
    r = tar("-tf", "a.tar", *args)
    assert (r.stdout.decode(), r.returncode) == ("dir/\ndir/a.txt\ndir/ha\ndir/sa\n", 0)


@pytest.mark.parametrize("exprs, msg", [
    (["s/a/b/; s/c/d/"], "Invalid transform expression"),
    (["s/a/b"], "Invalid transform expression"),
    (["flags=rz"], "Unknown transform flag: z"),
    (["s/a/b/w"], "Unknown flag in transform expression: w"),
    (["s/a/\\1/"], "Invalid transform replacement: back reference out of range"),
    # The first bad one, in command-line order.
    (["s/a/b/", "s/a/b/q", "flags=z"], "Unknown flag in transform expression: q"),
])
def test_malformed_expression_ends_run_before_archive_is_opened(work, exprs, msg):
    r = tar("-tf", "missing.tar", *[f"--transform={e}" for e in exprs])
    assert (errors(r), r.stdout, r.returncode) == (usage_error(msg), b"", 2)


def regex_error(pattern):
    """The C library's own message for a basic regex that does not compile."""
    libc = ctypes.CDLL(None)
    regex = ctypes.create_string_buffer(256)  # larger than any regex_t
    rc = libc.regcomp(regex, pattern, 0)
    assert rc != 0
    msg = ctypes.create_string_buffer(512)
    libc.regerror(rc, regex, msg, len(msg))
    return msg.value.decode()


def test_bad_regex_reports_the_engine_message(work):
    r = tar("-tf", "missing.tar", "--transform=s/\\(/x/")
    want = usage_error("Invalid transform expression: " + regex_error(b"\\("))
    assert (errors(r), r.returncode) == (want, 2)


def test_create_stores_transformed_names(work):
    os.mkdir("dir")
    (work / "dir" / "a.txt").write_bytes(b"abc")
    os.link("dir/a.txt", "dir/ha")
    os.symlink("dirx", "dir/sa")
    # Named one by one, so that the file comes before its hard link.
    r = tar("-cf", "out.tar", "--format=ustar", "--transform=s,^dir,top,S",
            "dir/a.txt", "dir/ha", "dir/sa")
    assert (r.stderr, r.returncode) == (b"", 0)
    with tarfile.open("out.tar") as t:
        got = [(m.name, m.type, m.linkname) for m in t.getmembers()]
    assert got == [
        ("top/a.txt", tarfile.REGTYPE, ""),
        ("top/ha", tarfile.LNKTYPE, "top/a.txt"),
        ("top/sa", tarfile.SYMTYPE, "dirx"),
    ]
