"""--threads with an archive over several volumes: the workers make what the
loop reads from each volume, and the run asks, says and leaves what one
thread would, the volume prompt and the volume script included."""
import os
import pty
import select
import signal
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import BASE_ENV, TAR, contents, tar
from tapedrive import Drive, make_tree
from test_remote import Remote
from test_threads_extract import compare, outcome

MTIME = 1272715200
FUTURE = 4102444800   # a time stamp ahead: each worker that sets one warns
VOLUME = 20480        # -L 20


def write(path, data, mtime=MTIME):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


def spread(top):
    """Directories of small files, some dated ahead, and a file that runs
    over a volume's end: the volumes end inside members."""
    for d in "abc":
        for i in range(8):
            write(top / d / f"f{i}", bytes([65 + i]) * (i * 900 % 4000),
                  FUTURE if i % 3 == 1 else MTIME)
        if d == "b":
            write(top / d / "big", bytes(range(256)) * 100)
        os.utime(top / d, (MTIME, MTIME))


def aligned(top):
    """Files of ten blocks with their header, four to a volume: each volume
    ends where a member does, and the next header is on the next volume."""
    for i in range(12):
        write(top / f"x{i:02}", bytes([97 + i]) * (9 * 512), FUTURE if i % 2 else MTIME)


def make_volumes(base, layout):
    """The volumes v1, v2, ... of the tree LAYOUT makes, as this archiver
    writes them."""
    src = base / "src"
    layout(src)
    names = [base / f"v{k}" for k in range(1, 10)]
    r = tar("-c", "-M", "-L", VOLUME // 1024, *[a for n in names for a in ("-f", n)],
            *sorted(os.listdir(src)), cwd=src)
    assert (r.returncode, r.stderr) == (0, b"")
    used = [str(n) for n in names if n.exists()]
    assert len(used) >= 3
    return used


def names(vols):
    return [a for v in vols for a in ("-f", v)]


def answers(vols):
    return "".join(f"n {v}\n" for v in vols)


def namer(vols):
    """A volume script that names each further volume after its number."""
    return f"echo {vols[0][:-1]}$TAR_VOLUME >&$TAR_FD"


def existing(top):
    """A directory where a file of the first volume goes: the loop reports it."""
    (top / "a" / "f2").mkdir(parents=True)
    (top / "a" / "f2" / "keep").write_bytes(b"k")


# id, layout, setup, the arguments and what standard input gives (from
# the volumes), exit status
CASES = [
    ("volumes named", spread, None, lambda v: (names(v), ""), 0),
    ("listed, with totals", spread, None, lambda v: (["-v", "--totals", *names(v)], ""), 0),
    ("errors before a volume's end", spread, existing, lambda v: (names(v), ""), 2),
    ("prompt answered", spread, None, lambda v: (["-f", v[0]], answers(v[1:])), 0),
    ("prompt: help, same volume, out of sequence", spread, None,
     lambda v: (["-f", v[0]], "?\n\n" + answers([v[2], *v[1:]])), 0),
    ("prompt: a volume that does not open", spread, None,
     lambda v: (["-f", v[0], "-f", v[0] + "-missing", *names(v[2:])], answers(v[1:2])), 0),
    ("prompt: end of input", spread, None, lambda v: (["-f", v[0]], ""), 2),
    ("prompt: quit", spread, None, lambda v: (["-f", v[0]], answers(v[1:2]) + "q\n"), 2),
    ("volume script", spread, None,
     lambda v: (["-F", namer(v), "-f", v[0]], ""), 0),
    ("volume script fails", spread, None, lambda v: (["-F", "exit 3", "-f", v[0]], ""), 2),
    ("first volume on standard input", spread, None,
     lambda v: (["-F", namer(v), "-f", "-"], Path(v[0])), 0),
    ("volumes on a remote host", spread, None,
     lambda v: ([*Remote(Path(v[0]).parent).args, *names(f"localhost:{x}" for x in v)], ""), 0),
    ("volumes end between members", aligned, None, lambda v: (["-v", *names(v)], ""), 0),
    ("volumes end between members, prompt answered", aligned, None,
     lambda v: (["-f", v[0]], answers(v[1:])), 0),
    ("the volume script sees the members before", aligned, None,
     lambda v: (["-F", f"ls -s >&2; {namer(v)}", "-f", v[0]], ""), 0),
]


@pytest.mark.parametrize("layout, setup, args, status", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_same_as_one_thread(tmp_path, layout, setup, args, status):
    vols = make_volumes(tmp_path, layout)
    argv, given = args(vols)
    # What compare feeds on standard input answers the prompt, or is the
    # first volume.
    given = given.read_bytes() if isinstance(given, Path) else given.encode()
    compare(tmp_path, given, setup, ["-M", *argv], status)


def read_until(fd, text, seen=b""):
    """What descriptor FD gives until TEXT, or to its end when TEXT is None."""
    while text is None or text not in seen:
        ready, _, _ = select.select([fd], [], [], 30)
        assert ready, seen
        try:
            chunk = os.read(fd, 4096)
        except OSError:   # a terminal whose other side is closed
            chunk = b""
        if text is None and not chunk:
            return seen
        assert chunk, seen
        seen += chunk
    return seen


def interrupted_at_prompt(tmp_path, threads, vols):
    dest = tmp_path / f"t{threads}"
    dest.mkdir()
    proc = subprocess.Popen([TAR, f"--threads={threads}", "-x", "-M", "-f", vols[0]], cwd=dest,
                            env=BASE_ENV, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = read_until(proc.stderr.fileno(), b"hit return: ")
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=20)
    seen += proc.stderr.read()
    proc.stdin.close()
    proc.stderr.close()
    # The modes of directories that wait for their attributes may differ:
    # the workers give some their whole mode at once.
    said = outcome(dest, SimpleNamespace(returncode=proc.returncode, stdout=b"", stderr=seen),
                   0)[1:]
    return said, contents(dest)


def test_interrupted_at_the_prompt(tmp_path):
    """The file whose data runs over into the next volume is removed, and
    what came before it is there whole, as on one thread."""
    vols = make_volumes(tmp_path, spread)
    one = interrupted_at_prompt(tmp_path, 1, vols)
    assert one[0][0] == -signal.SIGINT
    assert interrupted_at_prompt(tmp_path, 8, vols) == one


def answered_on_the_terminal(tmp_path, threads, vols):
    """The first volume on standard input: the prompts are answered on the
    terminal, where the messages go as well."""
    dest = tmp_path / f"t{threads}"
    dest.mkdir()
    started = int(time.time()) - 1
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(dest)
            os.dup2(os.open(vols[0], os.O_RDONLY), 0)
            os.execve(TAR, [TAR, f"--threads={threads}", "-x", "-M", "-f", "-"], BASE_ENV)
        finally:
            os._exit(127)
    seen = b""
    for k, v in enumerate(vols[1:], 2):
        seen = read_until(fd, f"#{k} for ".encode(), seen)
        seen = read_until(fd, b"hit return: ", seen)
        os.write(fd, f"n {v}\n".encode())
    seen = read_until(fd, None, seen)
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return outcome(dest, SimpleNamespace(returncode=os.waitstatus_to_exitcode(status),
                                         stdout=b"", stderr=seen), started)


def test_prompt_on_the_terminal(tmp_path):
    vols = make_volumes(tmp_path, aligned)
    one = answered_on_the_terminal(tmp_path, 1, vols)
    assert one[1] == 0 and one[3].count("hit return") == len(vols) - 1
    assert answered_on_the_terminal(tmp_path, 8, vols) == one


def test_tape_set(tmp_path):
    """A set of tapes, changed by the volume script, read at 1 and 8 threads."""
    drive = Drive(tmp_path)
    files = {f"src/d{d}/f{i}": bytes([65 + i]) * (i * 1500 % 7000) for d in range(3)
             for i in range(10)}
    make_tree(tmp_path, files)
    script = tmp_path / "next-tape"
    script.write_text(f"#!/bin/sh\nln -sfn '{tmp_path}/tapes'/$TAR_VOLUME '{drive.slot}'\n")
    script.chmod(0o755)
    for k in range(1, 5):
        drive.tape(str(k))
    drive.capacity = 3 * 10240
    r = drive.tar("-cM", "-F", script, "-f", drive.st, "src", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert drive.files("3")
    runs = []
    for threads in (1, 8):
        drive.load("1")
        out = tmp_path / f"out{threads}"
        out.mkdir()
        started = int(time.time()) - 1
        r = drive.tar(f"--threads={threads}", "-xvM", "-F", script, "-f", drive.st, cwd=out)
        runs.append(outcome(out, r, started))
    assert (runs[0][1], runs[0][3]) == (0, "")
    assert runs[1] == runs[0]
