"""Checkpoints: messages, dots, commands and terminal output every Nth record
while an archive is listed or created."""
import io
import os
import pty
import select
import subprocess
import tarfile
import tty

import pytest

from conftest import BASE_ENV, TAR, tar

PROG = os.path.basename(TAR)
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
RECORD = 10240
RECORDS = 25  # in the fixture archive, end marker and padding included


def err(text):
    return f"{PROG}: {text}\n"


def errors(r):
    """Standard error with the program named as in err()."""
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def peer_archive():
    """A ustar archive of exactly RECORDS records from an independent writer:
    one header, 480 data blocks, the end marker, padding to a whole record."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("big")
        info.size = (RECORDS - 1) * RECORD
        info.mtime = 1272715200
        t.addfile(info, io.BytesIO(b"x" * info.size))
    data = out.getvalue()
    assert len(data) == RECORDS * RECORD
    return data


@pytest.fixture
def listed(work):
    """The fixture archive, fed through a pipe: a seekable archive would be
    skipped over by seeking, and seeks are no record transfers."""
    return peer_archive()


def test_default_messages_while_listing(listed):
    r = tar("-tf", "-", "--checkpoint", input=listed)
    assert (r.returncode, r.stdout, errors(r)) == (
        0, b"big\n", err("Read checkpoint 10") + err("Read checkpoint 20"))


def test_default_messages_while_creating(listed, work):
    (work / "big").write_bytes(b"y" * (RECORDS - 1) * RECORD)
    r = tar("-cf", "out.tar", "--checkpoint", "big")
    assert (r.returncode, r.stdout, errors(r)) == (
        0, b"", err("Write checkpoint 10") + err("Write checkpoint 20"))
    assert (work / "out.tar").stat().st_size == RECORDS * RECORD


@pytest.mark.parametrize("args, stdout, stderr", [
    pytest.param(["--checkpoint=7"], "big\n",
                 err("Read checkpoint 7") + err("Read checkpoint 14") + err("Read checkpoint 21"),
                 id="interval"),
    pytest.param(["--checkpoint=0x0c"], "big\n",
                 err("Read checkpoint 12") + err("Read checkpoint 24"), id="hexadecimal interval"),
    pytest.param(["--checkpoint=.10"], "big\n..", "", id="dots instead of messages"),
    pytest.param(["--checkpoint-action=dot"], "big\n..", "", id="action alone gets interval 10"),
    pytest.param(["--checkpoint=.20", "--checkpoint-action=echo"], "big\n.",
                 err("Read checkpoint 20"), id="dot form and an action"),
    pytest.param(["--checkpoint=10", "--checkpoint-action=echo=Hit %s checkpoint #%u %d"], "big\n",
                 err("Hit read checkpoint #10 %d") + err("Hit read checkpoint #20 %d"),
                 id="message escapes"),
    pytest.param(["--checkpoint=20", "--checkpoint-action=echo='two  spaces'",
                  "--checkpoint-action=echo=\"", "--checkpoint-action=echo=tab\\there"], "big\n",
                 err("two  spaces") + err('"') + err("tab\there"), id="unquoting, in the order given"),
    pytest.param(["--checkpoint=0"], "big\n", "", id="interval 0 is off"),
    pytest.param(["--checkpoint="], "big\n", "", id="empty value is interval 0"),
    pytest.param(["--checkpoint=", "--checkpoint-action=dot"], "big\n..", "",
                 id="empty value and an action get interval 10"),
    pytest.param(["--checkpoint=."], "big\n..", "", id="dot form with no number"),
    pytest.param(["--checkpoint=26"], "big\n", "", id="interval beyond the archive"),
])
def test_actions_while_listing(listed, args, stdout, stderr):
    r = tar("-tf", "-", *args, input=listed)
    assert (r.returncode, r.stdout.decode(), errors(r)) == (0, stdout, stderr)


@pytest.mark.parametrize("action, message", [
    ("sleep=1x", "sleep=1x: not a valid timeout"),
    ("sleep=-1", "sleep=-1: not a valid timeout"),
    ("beep", "beep: unknown checkpoint action"),
    ("exec", "exec: unknown checkpoint action"),
])
def test_bad_action_is_fatal(listed, action, message):
    r = tar("-tf", "-", "--checkpoint-action=" + action, input=listed)
    assert (r.returncode, r.stdout, errors(r)) == (2, b"", err(message) + FATAL)


def test_exec_runs_the_command_unexpanded(listed, work):
    r = tar("-tf", "-", "--checkpoint=10",
            "--checkpoint-action=exec=echo \"%u $TAR_CHECKPOINT $TAR_ARCHIVE\" >> log; false",
            "--checkpoint-action=echo=next", input=listed)
    assert (r.returncode, r.stdout, errors(r)) == (0, b"big\n", err("next") * 2)
    assert (work / "log").read_text() == "%u 10 -\n%u 20 -\n"


def run_on_terminal(args, data, cwd=None, stream=None):
    """Runs the archiver as the leader of a new session whose controlling
    terminal is a fresh pseudo-terminal in raw mode; returns the
    CompletedProcess and what reached the terminal. DATA is its standard
    input; its standard STREAM ("stdout" or "stderr"), when given, is the
    terminal too."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    slave_name = os.ttyname(slave)

    def take_terminal():
        os.setsid()
        os.close(os.open(slave_name, os.O_RDWR))

    try:
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        if stream:
            streams[stream] = slave
        proc = subprocess.run([TAR, *map(str, args)], env=BASE_ENV, cwd=cwd,
                              preexec_fn=take_terminal, input=data, timeout=60, **streams)
        # The slave stays open here, so what the child wrote is still there.
        seen = b""
        while select.select([master], [], [], 0.5)[0]:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            seen += chunk
        return proc, seen
    finally:
        os.close(slave)
        os.close(master)


def test_ttyout_and_bell_reach_the_terminal(listed):
    r, seen = run_on_terminal(["-tf", "-", "--checkpoint=10",
                               "--checkpoint-action=ttyout=\\r%s %u", "--checkpoint-action=bell"],
                              listed)
    assert (r.returncode, r.stdout, errors(r)) == (0, b"big\n", "")
    assert seen == b"\rread 10\a\rread 20\a"


def test_terminal_actions_without_a_terminal(listed):
    r = subprocess.run([TAR, "-tf", "-", "--checkpoint=10", "--checkpoint-action=bell",
                        "--checkpoint-action=ttyout=x", "--checkpoint-action=echo=%u"],
                       env=BASE_ENV, start_new_session=True, input=listed,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (r.returncode, r.stdout, errors(r)) == (0, b"big\n", err("10") + err("20"))
