"""--to-command: the command run for each regular member, the environment
that describes the member, its data on standard input, and how its end is
reported."""
import io
import re
import subprocess
import tarfile

import pytest

from conftest import TAR, tar

PROG = TAR  # diagnostics name the program as invoked
EXITING = f"{PROG}: Exiting with failure status due to previous errors\n"
MAY_2010 = 1272715200

# Appends, per run, the member's name, its TAR_ variables and the byte count
# of its data to "log".
LOG_COMMAND = ('{ echo "== $TAR_FILENAME"; env | grep "^TAR_" | sort; '
               'echo "bytes=$(wc -c | tr -d " ")"; } >> log')


def peer_archive(entries, fmt=tarfile.USTAR_FORMAT, **open_kw):
    """Entries are (TarInfo fields, data or None); the peer writes them."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, **open_kw) as t:
        for fields, data in entries:
            info = tarfile.TarInfo(fields.pop("name"))
            info.mtime = MAY_2010
            for k, v in fields.items():
                setattr(info, k, v)
            if data is not None:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def regular(name, data, **fields):
    # Owner names that no system has, so that the numeric ids stand.
    return (dict(name=name, mode=0o644, uid=1000, gid=100, uname="nosuch-user-x",
                 gname="nosuch-group-x", **fields), data)


def extract(*args, **kw):
    return tar(*args, **kw)


def runs(work):
    """The log as {file name: {variable: value}}, in order of the runs."""
    result = {}
    current = None
    for line in (work / "log").read_text().splitlines():
        if line.startswith("== "):
            current = result.setdefault(line[3:], {})
        else:
            key, _, value = line.partition("=")
            current[key] = value
    return result


def test_environment_of_a_regular_member(work):
    data = b"0123456789" * 100
    (work / "arch.tar").write_bytes(peer_archive([
        (dict(name="dir", type=tarfile.DIRTYPE, mode=0o755), None),
        regular("dir/file", data),
        (dict(name="dir/link", type=tarfile.SYMTYPE, linkname="file"), None),
    ]))
    r = extract("-xf", "arch.tar", "--to-command", LOG_COMMAND)
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)
    got = runs(work)
    assert list(got) == ["dir/file"]  # only regular members reach the command
    env = got["dir/file"]
    assert re.fullmatch(r"\d+(\.\d+)+", env.pop("TAR_VERSION"))
    # ustar stores no access or change time: whatever stands in for them is
    # a whole number of seconds.
    for name in ("TAR_ATIME", "TAR_CTIME"):
        assert re.fullmatch(r"\d+(\.\d*[1-9])?", env.pop(name)), name
    assert env == {
        "TAR_ARCHIVE": "arch.tar", "TAR_VOLUME": "1", "TAR_BLOCKING_FACTOR": "20",
        "TAR_FORMAT": "ustar", "TAR_FILETYPE": "f", "TAR_MODE": "0100644",
        "TAR_FILENAME": "dir/file", "TAR_REALNAME": "dir/file",
        "TAR_UNAME": "nosuch-user-x", "TAR_GNAME": "nosuch-group-x",
        "TAR_MTIME": str(MAY_2010), "TAR_SIZE": "1000", "TAR_UID": "1000", "TAR_GID": "100",
        "bytes": "1000",
    }
    assert not (work / "dir").exists()  # nothing is written to the file system


def test_environment_follows_the_archive(work):
    # A pax time with a fraction keeps it; the blocking factor in force and
    # the format read are passed on.
    (work / "arch.tar").write_bytes(peer_archive(
        [regular("f", b"x", pax_headers={"mtime": "946684800.25"}), regular("g", b"")],
        fmt=tarfile.PAX_FORMAT))
    r = extract("-xf", "arch.tar", "-b", "4", "--to-command", LOG_COMMAND)
    assert (r.stderr, r.returncode) == (b"", 0)
    got = runs(work)
    assert got["f"]["TAR_MTIME"] == "946684800.25"
    assert got["f"]["TAR_FORMAT"] == "posix"
    assert got["f"]["TAR_BLOCKING_FACTOR"] == "4"
    assert (got["g"]["TAR_SIZE"], got["g"]["bytes"]) == ("0", "0")


STATUS = [
    # id, command, extra options, stderr pattern, exit status
    ("exit status", "cat >/dev/null; exit 3", [],
     rf"({re.escape(PROG)}: \d+: Child returned status 3\n){{2}}{re.escape(EXITING)}", 2),
    ("exit status ignored", "cat >/dev/null; exit 3", ["--ignore-command-error"], "", 0),
    ("signal is a warning", "kill -TERM $$", [],
     rf"({re.escape(PROG)}: \d+: Child terminated on signal 15\n){{2}}", 0),
    ("signal also when ignoring", "kill -TERM $$", ["--ignore-command-error"],
     rf"({re.escape(PROG)}: \d+: Child terminated on signal 15\n){{2}}", 0),
]


@pytest.mark.parametrize("command,opts,pattern,status", [s[1:] for s in STATUS],
                         ids=[s[0] for s in STATUS])
def test_command_end_is_reported(work, command, opts, pattern, status):
    (work / "arch.tar").write_bytes(peer_archive([regular("a", b"1"), regular("b", b"2")]))
    r = extract("-xf", "arch.tar", *opts, "--to-command", command)
    assert re.fullmatch(pattern, r.stderr.decode()), r.stderr
    assert r.returncode == status


def test_command_that_stops_reading(work):
    # The member's data goes into a closed pipe: tar must not die of it,
    # and the next member still gets its command.
    (work / "arch.tar").write_bytes(
        peer_archive([regular("big", b"x" * (1 << 20)), regular("next", b"y")]))
    r = extract("-xf", "arch.tar", "--to-command", 'echo "$TAR_FILENAME" >> log')
    # A short write to a command is no error of the archiver's.
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / "log").read_text() == "big\nnext\n"


def test_command_on_a_compressed_archive(work):
    data = peer_archive([regular("a", b"alpha"), regular("b", b"beta")])
    gz = subprocess.run(["gzip"], input=data, stdout=subprocess.PIPE, check=True).stdout
    (work / "arch.tgz").write_bytes(gz)
    r = extract("-xzf", "arch.tgz", "--to-command", 'cat >> out')
    assert (r.stderr, r.returncode) == (b"", 0)
    assert (work / "out").read_bytes() == b"alphabeta"
