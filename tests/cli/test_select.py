"""Member selection end to end through the listing: names, patterns and
their flags, exclusion, name files, --starting-file, --occurrence,
--same-order, the not-found report and the cost of selecting."""
import io
import os
import tarfile

import pytest

from conftest import TAR, tar

PROG = os.path.basename(TAR)
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
HINT = (f"{PROG}: Pattern matching characters used in file names\n"
        f"{PROG}: Use --wildcards to enable pattern matching, or --no-wildcards to suppress "
        "this warning\n")


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def not_found(*names):
    return "".join(f"{PROG}: {n}: Not found in archive\n" for n in names)


def make_archive(path, names):
    """A ustar archive of NAMES (a trailing "/" makes a directory); a name
    given as (name, data) gets that content."""
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
        for entry in names:
            name, data = entry if isinstance(entry, tuple) else (entry, b"")
            info = tarfile.TarInfo(name.rstrip("/"))
            if name.endswith("/"):
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


TREE = ["dir/", "dir/x", "dir/y/", "dir/y/z", "dirx", "a/", "a/dir/", "a/dir/q", "f.c",
        "s/", "s/g.c", "B", "b", "foo~", "x/.#lock", "#a#", "a~b", ".git/", ".git/config",
        "src/", "src/.svn", "src/main.c"]


@pytest.fixture
def tree(work):
    make_archive(work / "t.tar", TREE)
    return work / "t.tar"


def listing(*names):
    return "".join(n + "\n" for n in names)


ALL = listing(*TREE)


@pytest.mark.parametrize("args, out, err, status", [
    (["dir"], listing("dir/", "dir/x", "dir/y/", "dir/y/z"), "", 0),
    (["dir/"], listing("dir/", "dir/x", "dir/y/", "dir/y/z"), "", 0),
    (["--no-recursion", "dir"], listing("dir/"), "", 0),
    (["--no-anchored", "dir"],
     listing("dir/", "dir/x", "dir/y/", "dir/y/z", "a/dir/", "a/dir/q"), "", 0),
    (["a/dir", "b"], listing("a/dir/", "a/dir/q", "b"), "", 0),
    (["--ignore-case", "b"], listing("B", "b"), "", 0),
    (["*.c"], "", HINT + not_found("*.c") + EXITING, 2),
    (["--wildcards", "*.c"], listing("f.c", "s/g.c", "src/main.c"), "", 0),
    (["--wildcards", "--no-wildcards-match-slash", "*.c"], listing("f.c"), "", 0),
    (["--wildcards", "d*", "--no-wildcards", "s*"], listing("dir/", "dir/x", "dir/y/", "dir/y/z",
                                                            "dirx"),
     not_found("s*") + EXITING, 2),
    (["nothing", "b"], listing("b"), not_found("nothing") + EXITING, 2),
    (["--exclude", "dir"],
     listing(*[n for n in TREE if not n.startswith(("dir/", "a/dir"))]), "", 0),
    (["--anchored", "--exclude", "dir"],
     listing(*[n for n in TREE if not n.startswith("dir/")]), "", 0),
    (["--exclude", "*.c"], listing(*[n for n in TREE if not n.endswith(".c")]), "", 0),
    (["--no-wildcards", "--exclude", "*.c"], ALL, "", 0),
    (["--exclude", "*.c", "--no-wildcards"],
     listing(*[n for n in TREE if not n.endswith(".c")]), "", 0),
    (["--exclude-vcs"],
     listing(*[n for n in TREE if n not in (".git/", "src/.svn")]), "", 0),
    (["--exclude-backups"],
     listing(*[n for n in TREE if n not in ("foo~", "x/.#lock", "#a#")]), "", 0),
    # A member is credited to the first entry matching it, literal or pattern.
    (["--wildcards", "dir/*", "dir/x"], listing("dir/x", "dir/y/", "dir/y/z"),
     not_found("dir/x") + EXITING, 2),
    (["dir", "dir/x"], listing("dir/", "dir/x", "dir/y/", "dir/y/z"),
     not_found("dir/x") + EXITING, 2),
    (["--ignore-case", "DIR/Y/Z", "--no-ignore-case", "dir/y/z"], listing("dir/y/z"),
     not_found("dir/y/z") + EXITING, 2),
    (["--no-anchored", "y/z", "a/dir", "--anchored", "dir/q"],
     listing("dir/y/z", "a/dir/", "a/dir/q"), not_found("dir/q") + EXITING, 2),
    (["-K", "b"], listing(*TREE[TREE.index("b"):]), "", 0),
    (["-K", "dir/y"], listing(*TREE[TREE.index("dir/y/"):]), "", 0),
])
def test_listing_selection(tree, args, out, err, status):
    r = tar("-t", "-f", tree, *args)
    assert (r.stdout.decode(), errors(r), r.returncode) == (out, err, status)


def test_exclude_from_file(tree, work):
    (work / "ex").write_text("dirx  \n   \n*.c\n  b\n")
    r = tar("-t", "-f", tree, "-X", "ex")
    assert r.stdout.decode() == listing(*[n for n in TREE if n != "dirx" and not n.endswith(".c")])
    r = tar("-t", "-f", tree, "-X", "missing")
    assert (errors(r), r.returncode) == (f"{PROG}: missing: {os.strerror(2)}\n{FATAL}", 2)


@pytest.mark.parametrize("content, args, out, err", [
    (b"b\nf.c\n", [], listing("f.c", "b"), ""),
    (b"b\n\n\nf.c", [], listing("f.c", "b"), ""),
    (b"--wildcards\n*.c\n", [], listing("f.c", "s/g.c", "src/main.c"), ""),
    (b"b\0f.c\0", ["--null"], listing("f.c", "b"), ""),
    # A NUL in a newline-separated list: the text before it is one name.
    (b"b\nf.c\0dirx", [], listing("dirx"),
     "{PROG}: names: file name read contains nul character\n"
     "{PROG}: b\\nf.c: Not found in archive\n" + EXITING),
    (b"b\nf.c\0dirx", ["--warning=no-filename-with-nuls"], listing("dirx"),
     "{PROG}: b\\nf.c: Not found in archive\n" + EXITING),
    # Names are unquoted unless --no-unquote.
    (b"a\\x7e\\142\n", [], "", "{PROG}: a\\\\x7eb: Not found in archive\n" + EXITING),
    (b"\\142\n", [], listing("b"), ""),
    (b"\\142\n", ["--no-unquote"], "", "{PROG}: \\\\142: Not found in archive\n" + EXITING),
])
def test_name_files(tree, work, content, args, out, err):
    (work / "names").write_bytes(content)
    r = tar("-t", "-f", tree, *args, "-T", "names")
    assert (r.stdout.decode(), errors(r)) == (out, err.replace("{PROG}", PROG))


def test_name_file_from_stdin_and_nested(tree, work):
    (work / "inner").write_text("dirx\n")
    r = tar("-t", "-f", tree, "-T", "-", input=b"b\n-T\ninner\n")
    assert (r.stdout.decode(), r.returncode) == (listing("dirx", "b"), 0)
    r = tar("-t", "-f", tree, "-T", "inner", "-T", "inner")
    assert errors(r) == f"{PROG}: inner: file list already read\n{FATAL}"


def test_name_file_directory_changes(work):
    (work / "sub").mkdir()
    (work / "sub" / "hello").write_text("hi")
    make_archive(work / "t.tar", ["x", "hello"])
    (work / "names").write_text("-C\nsub\nhello\n")
    r = tar("-t", "-f", "t.tar", "-T", "names")
    assert (r.stdout.decode(), r.returncode) == ("hello\n", 0)
    # With --null, "-C" is a name like any other.
    (work / "names").write_bytes(b"-C\0sub\0hello\0")
    r = tar("-t", "-f", "t.tar", "--null", "-T", "names")
    assert r.stdout.decode() == "hello\n"
    assert errors(r) == not_found("-C", "sub") + EXITING


def test_each_name_extracts_into_its_directory(work):
    make_archive(work / "t.tar", [("x", b"1"), "d/", ("d/y", b"2"), ("z", b"3")])
    (work / "one" / "two").mkdir(parents=True)
    # A relative -C is taken from the one before it.
    (work / "names").write_text("-C\ntwo\nz\n")
    r = tar("-xmf", "t.tar", "-C", "one", "d", "x", "-T", "names")
    assert (errors(r), r.returncode) == ("", 0)
    found = sorted(str(p.relative_to(work)) for p in work.glob("*/**/*") if p.is_file())
    assert found == ["one/d/y", "one/two/z", "one/x"]


@pytest.mark.parametrize("line, option", [
    ("-v", "-v"), ("--verbose", "--verbose"), ("--to-command=sh -c 'rm x'", "--to-command"),
    ("--file=/dev/sda", "--file"), ("-xvf", "-x"), ("--", "--"), ("--remove-files", "--remove-files"),
])
def test_name_file_refuses_other_options(tree, work, line, option):
    (work / "names").write_text(f"b\n{line}\n")
    r = tar("-t", "-f", tree, "-T", "names")
    assert r.returncode == 2 and r.stdout == b""
    assert errors(r) == f"{PROG}: names: Option `{option}' is not allowed in a file list\n{FATAL}"


def test_occurrence(work):
    make_archive(work / "o.tar", [("x", b"1"), ("y", b""), ("x", b"22"), ("x", b"333")])
    r = tar("-tv", "-f", "o.tar", "--occurrence=2", "x")
    assert r.returncode == 0
    assert r.stdout.decode().split() [2] == "2"
    r = tar("-t", "-f", "o.tar", "--occurrence=4", "x")
    assert errors(r) == f"{PROG}: x: Required occurrence not found in archive\n" + EXITING
    assert r.returncode == 2


def test_occurrence_stops_reading(work):
    make_archive(work / "o.tar", ["x", "y"])
    data = (work / "o.tar").read_bytes()
    # Garbage right after the first member: only a full read meets it.
    (work / "o.tar").write_bytes(data[:1024] + b"\xff" * 512 + data[1024:])
    assert tar("-t", "-f", "o.tar", "x").returncode == 2
    r = tar("-t", "-f", "o.tar", "--occurrence", "x")
    assert (r.stdout, r.stderr, r.returncode) == (b"x\n", b"", 0)


def test_same_order(work):
    make_archive(work / "s.tar", ["a", "a/1", "b", "c", "c/1"])
    r = tar("-t", "-s", "-f", "s.tar", "a", "c")
    assert (r.stdout.decode(), r.returncode) == (listing("a", "a/1", "c", "c/1"), 0)
    # Out of archive order, the later names are never reached.
    r = tar("-t", "-s", "-f", "s.tar", "c", "a", "*x")
    assert r.stdout.decode() == "c\nc/1\n"
    assert errors(r) == not_found("a") + HINT + not_found("*x") + EXITING


def test_selecting_from_a_large_archive(work):
    # What selection costs is timed by bench/select.sh; this checks what it finds.
    names = [f"d{i % 100}/file{i:06d}" for i in range(100000)]
    with tarfile.open(work / "big.tar", "w", format=tarfile.USTAR_FORMAT) as t:
        for n in names:
            t.addfile(tarfile.TarInfo(n))

    r = tar("-t", "-f", "big.tar")
    assert r.stdout.count(b"\n") == 100000
    r = tar("-t", "-f", "big.tar", names[5], names[77777], "d7")
    assert r.returncode == 0 and r.stdout.count(b"\n") == 1002
    # Many names, literal and patterns mixed.
    (work / "names").write_text("".join(n + "\n" for n in names[::10]))
    r = tar("-t", "-f", "big.tar", "-T", "names", "--wildcards", "d7/file00?007")
    assert r.returncode == 0 and r.stdout.count(b"\n") == 10000 + 10

