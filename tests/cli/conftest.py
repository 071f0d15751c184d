"""Shared fixtures of the black-box tests: the built binaries, a pinned
environment, archives written by the peer and snapshots of trees."""
import io
import os
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TAR = os.environ.get("TAR_BIN", str(ROOT / "build" / "tar"))
VELIN = os.environ.get("VELIN_BIN", str(ROOT / "build" / "velin"))

# Every run sees the same clock zone, locale and umask, so listings are stable.
BASE_ENV = {
    "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
    "TZ": "UTC",
    "LC_ALL": "C",
    "HOME": os.environ.get("HOME", "/tmp"),
}
os.umask(0o022)


def run(argv, cwd=None, input=None, env=None, timeout=60):
    """Runs a command with the pinned environment; returns the CompletedProcess (bytes)."""
    full_env = dict(BASE_ENV)
    if env:
        full_env.update(env)
    return subprocess.run(argv, cwd=cwd, input=input, env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def tar(*args, **kw):
    """Runs the built archiver."""
    return run([TAR, *map(str, args)], **kw)


def velin(*args, **kw):
    """Runs the built remote tape server."""
    return run([VELIN, *map(str, args)], **kw)


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A fresh directory that is also the current one."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


T0 = 1272715200  # 2010-05-01 12:00 UTC: the date of the peer's members


def peer_bytes(members, **kw):
    """An archive written by the peer (ustar unless KW says otherwise), all
    dated T0; MEMBERS are (name, data), data None for a directory."""
    kw.setdefault("format", tarfile.USTAR_FORMAT)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", **kw) as t:
        for name, data in members:
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = T0
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def peer_archive(path, members, **kw):
    """Writes peer_bytes(MEMBERS, **KW) to PATH."""
    path.write_bytes(peer_bytes(members, **kw))


def layout(data):
    """(header offset, end of data) of each member, as the peer reads them."""
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return [(m.offset, m.offset_data + -(-m.size // 512) * 512) for m in t]


def data_end(data):
    """Offset just past the last member's data (0 for no members)."""
    members = layout(data)
    return members[-1][1] if members else 0


def check_archive(path, expected, record_size=10240):
    """The archive holds EXPECTED, (name, data) with data None for a
    directory, for our listing and for the peer, and ends as our writer
    ends archives: two zero blocks, then zeros to the end of a record.
    Returns its bytes."""
    r = tar("-tf", path)
    assert (r.stdout.decode(), r.returncode) == ("".join(n + "\n" for n, _ in expected), 0)
    data = path.read_bytes()
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        got = [(m.name + "/", None) if m.isdir() else (m.name, t.extractfile(m).read())
               for m in t]
    assert got == expected
    end = data_end(data)
    assert len(data) == -(-(end + 1024) // record_size) * record_size
    assert data[end:] == bytes(len(data) - end)
    return data


def snapshot(top, skip=()):
    """Everything about the tree under TOP that an escape could change,
    leaving out the subtrees named in SKIP."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in ["."] + dirnames + filenames:
            path = os.path.normpath(os.path.join(dirpath, name))
            if path in skip:
                continue
            st = os.lstat(path)
            info = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_nlink,
                    st.st_uid, st.st_gid, st.st_mtime_ns)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    info += (f.read(),)
            elif stat.S_ISLNK(st.st_mode):
                info += (os.readlink(path),)
            found[os.path.relpath(path, top)] = info
    return found


def contents(top):
    """What the tree under TOP holds, by relative name: "/" for a
    directory, the bytes of a file, "-> TARGET" for a symbolic link."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                what = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                what = "/"
            else:
                with open(path, "rb") as f:
                    what = f.read()
            found[os.path.relpath(path, top)] = what
    return found


def expand(expected, **names):
    """EXPECTED, a `contents` dictionary, with NAMES put in for their
    {placeholders} in its names and link targets."""
    return {k.format(**names): v.format(**names) if isinstance(v, str) else v
            for k, v in expected.items()}
