"""Archives over several volumes (-M, -L, -F, --volno-file) and volume
labels (-V): the volume switch when writing and reading, the continuation
headers, the volume prompt and the volume script."""
import errno
import os
import pty
import random
import re
import select
import subprocess
import tarfile
import time

import pytest

from conftest import BASE_ENV, TAR, tar
from tarcraft import KEB_MAGIC, archive, header, octal, pad

PROG = os.path.basename(TAR)
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
RECORD = 10240
MTIME = 1272715200
# Names each further volume after the volume number the script is given.
NAMER = 'echo vol$TAR_VOLUME >&$TAR_FD'


def err(text):
    return f"{PROG}: {text}\n"


INCOMPLETE = err("WARNING: Archive is incomplete")


def errors(r):
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def prompt(number, name):
    return f"\aPrepare volume #{number} for `{name}' and hit return: "


HELP = (" n name        Give a new file name for the next (and subsequent) volume(s)\n"
        " q             Abort tar\n"
        " y or newline  Continue operation\n")
HELP_SHELL = " !             Spawn a subshell\n"
HELP_END = " ?             Print this list\n"


def payload(size, seed):
    """Bytes that differ from block to block, so that a block out of place shows."""
    return random.Random(seed).randbytes(size)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def read(path):
    with open(path, "rb") as f:
        return f.read()


FILES = {"small": payload(3, 1), "mid": payload(30000, 2), "big": payload(25600, 3)}


def make_files():
    for name, data in FILES.items():
        write(name, data)
    return list(FILES)


def volume_files(prefix):
    """The volumes PREFIX1, PREFIX2, ... in order."""
    found = [f for f in os.listdir() if re.fullmatch(re.escape(prefix) + r"\d+", f)]
    return sorted(found, key=lambda f: int(f[len(prefix):]))


def m_header(name, size, offset):
    """A continuation header as the writer makes it: only the name, the
    type, the size and the offset at byte 369 are set."""
    return header(name, size=size, typeflag=b"M", mode=b"", uid=b"", gid=b"", mtime=b"",
                  magic=b"", devmajor=b"", devminor=b"", tail=b"\0" * 24 + octal(offset, 12))


# A name that needs a long-name record and fills the name field.
LONG = "d" * 60 + "/" + "e" * 89
FIRST_DATA = RECORD - 512         # data of f on the first volume
LONG_DATA = RECORD - 3 * 512      # of LONG, after its long-name record


def make_three_volumes():
    """f cut over a.tar, b.tar and c.tar, one record each."""
    write("f", payload(25600, 7))
    r = tar("-c", "-L", "10", "-f", "a.tar", "-f", "b.tar", "-f", "c.tar", "f")
    assert (errors(r), r.returncode) == ("", 0)


# ---------------------------------------------------------------------------
# Writing and reading back.

@pytest.mark.parametrize("args,volume_size,prefix", [
    pytest.param(["-L", "20", "-f", "a1", "-f", "a2", "-f", "a3"], 20480, "a",
                 id="three names"),
    pytest.param(["-b", "1", "-L", "1", "-F", NAMER, "-f", "vol1"], 1024, "vol",
                 id="one-block records, volumes named by the script"),
])
def test_round_trip(work, args, volume_size, prefix):
    names = make_files()
    r = tar("-c", *args, *names)
    assert (errors(r), r.returncode) == ("", 0)
    volumes = volume_files(prefix)
    assert len(volumes) >= 3
    sizes = [os.path.getsize(v) for v in volumes]
    record = 512 if "-b" in args else RECORD
    assert all(s == volume_size for s in sizes[:-1])
    assert 0 < sizes[-1] <= volume_size and sizes[-1] % record == 0

    r = tar("-t", "-M", *args)
    assert (r.stdout.decode(), errors(r), r.returncode) == ("".join(n + "\n" for n in names), "", 0)

    for n in names:
        os.remove(n)
    r = tar("-x", "-M", *args)
    assert (errors(r), r.returncode) == ("", 0)
    assert {n: read(n) for n in names} == FILES


def test_continuation_headers_byte_by_byte(work):
    data = payload(25600, 4)
    write("f", data)
    r = tar("-c", "-v", "-L", "10", "-f", "a.tar", "-f", "b.tar", "-f", "c.tar", "f")
    # The continuations are not listed as members.
    assert (r.stdout.decode(), errors(r), r.returncode) == ("f\n", "", 0)
    a, b, c = read("a.tar"), read("b.tar"), read("c.tar")
    assert len(a) == len(b) == len(c) == RECORD
    chunk = RECORD - 512
    assert a[512:] == data[:chunk]
    assert b[:512] == m_header("f", 25600 - chunk, chunk)
    assert b[512:] == data[chunk:2 * chunk]
    assert c[:512] == m_header("f", 25600 - 2 * chunk, 2 * chunk)
    assert c[512:512 + 25600 - 2 * chunk] == data[2 * chunk:]


def test_member_ending_at_a_volume_end_is_not_continued(work):
    # f and its header fill the first record exactly.
    write("f", payload(RECORD - 512, 5))
    write("g", b"gee\n")
    r = tar("-c", "-L", "10", "-f", "a.tar", "-f", "b.tar", "f", "g")
    assert (errors(r), r.returncode) == ("", 0)
    b = read("b.tar")
    assert (b[:2], b[156:157]) == (b"g\0", b"0")
    r = tar("-t", "-M", "-f", "a.tar", "-f", "b.tar")
    assert (r.stdout.decode(), errors(r), r.returncode) == ("f\ng\n", "", 0)


def test_posix_continuation(work):
    data = payload(25600, 6)
    write("f", data)
    r = tar("-c", "--format=posix", "-V", "Backup", "-L", "10",
            "-f", "a.tar", "-f", "b.tar", "-f", "c.tar", "-f", "d.tar", "f")
    assert (errors(r), r.returncode) == ("", 0)
    with tarfile.open("a.tar") as t:
        assert t.pax_headers == {"KEB.volume.label": "Backup Volume 1"}
    with tarfile.open("b.tar") as t:
        part = t.next()
        offset = int(t.pax_headers["KEB.volume.offset"])
        assert t.pax_headers == {"KEB.volume.label": "Backup Volume 2",
                                 "KEB.volume.filename": "f",
                                 "KEB.volume.size": str(25600 - offset),
                                 "KEB.volume.offset": str(offset)}
        assert re.fullmatch(r"\./KEBFileParts\.\d+/f\.1", part.name)
        assert (part.size, part.mode, part.type) == (25600 - offset, 0o644, tarfile.REGTYPE)
    volumes = ["-f", "a.tar", "-f", "b.tar", "-f", "c.tar", "-f", "d.tar"]
    r = tar("-t", "-M", "-V", "Backup", *volumes)
    assert (r.stdout.decode(), errors(r), r.returncode) == ("Backup Volume 1\nf\n", "", 0)
    os.remove("f")
    r = tar("-x", "-M", *volumes)
    assert (errors(r), r.returncode, read("f")) == ("", 0, data)


def test_long_name_cut_in_continuations(work):
    os.mkdir("d" * 60)
    data = payload(25600, 14)
    write(LONG, data)
    volumes = ["-f", "a.tar", "-f", "b.tar", "-f", "c.tar"]
    r = tar("-c", "-L", "10", *volumes, LONG)
    cut = err(f"{LONG}: file name too long to be stored in a KEB multivolume header, truncated")
    assert (errors(r), r.returncode) == (cut * 2, 0)
    assert read("b.tar")[:100] == LONG[:100].encode()
    os.remove(LONG)
    r = tar("-x", "-M", *volumes)
    possibly = err(f"{LONG} is possibly continued on this volume: header contains truncated name")
    assert (errors(r), r.returncode, read(LONG)) == (possibly * 2, 0, data)


def test_totals_count_every_volume(work):
    make_three_volumes()
    r = tar("-c", "--totals", "-L", "10", "-f", "a.tar", "-f", "b.tar", "-f", "c.tar", "f")
    assert re.fullmatch(r"Total bytes written: 30720 \(30KiB, [^)]*\)\n", errors(r))
    r = tar("-t", "--totals", "-M", "-f", "a.tar", "-f", "b.tar", "-f", "c.tar")
    assert re.fullmatch(r"Total bytes read: 30720 \(30KiB, [^)]*\)\n", errors(r))


# Where the blocks fall with -L 10 (one record per volume) when "big" is
# cut at the end of the first volume: its data blocks on that volume, the
# blocks the second volume starts with (label, continuation, the posix part
# header with its extended header), and the blocks between the end of big's
# data and tail's header (tail's extended header in the posix format).
LAYOUT = {
    "keb": (19, 1, 0), "oldkeb": (19, 1, 0), "posix": (17, 5, 2),
    "keb -V": (18, 2, 0), "posix -V": (15, 5, 2),
}
# How many blocks of tail's after its header end the second volume: none
# (the volume ends with the header), its data (of 512 bytes or padded),
# or the first of the two end-of-archive blocks.
BOUNDARY = {"header": (0, 300), "data": (1, 512), "padding": (1, 300), "first end block": (2, 300)}


@pytest.mark.parametrize("layout", list(LAYOUT))
@pytest.mark.parametrize("boundary", list(BOUNDARY))
def test_volume_ending_at_a_member_boundary(work, layout, boundary):
    fmt, *label = layout.split()
    label = ["-V", "Backup"] if label else []
    on_first, starting, between = LAYOUT[layout]
    after_header, tail_size = BOUNDARY[boundary]
    on_second = RECORD // 512 - 1 - starting - between - after_header
    files = {"big": payload((on_first + on_second) * 512, 15), "tail": payload(tail_size, 16)}
    for name, data in files.items():
        write(name, data)
    volumes = [arg for i in range(1, 6) for arg in ("-f", f"v{i}")]
    r = tar("-c", f"--format={fmt}", *label, "-L", "10", *volumes, "big", "tail")
    assert (errors(r), r.returncode) == ("", 0)
    used = volume_files("v")
    # The end-of-archive blocks, or the last of them, are on the third.
    assert [os.path.getsize(v) for v in used] == [RECORD] * 3
    volumes = [arg for v in used for arg in ("-f", v)]
    shown = ["Backup Volume 1"] if label else []
    r = tar("-t", "-M", *label, *volumes, input=b"")
    assert (r.stdout.decode().splitlines(), errors(r), r.returncode) == (shown + list(files), "", 0)
    for name in files:
        os.remove(name)
    r = tar("-x", "-M", *volumes, input=b"")
    assert (errors(r), r.returncode, {n: read(n) for n in files}) == ("", 0, files)


def test_member_ending_at_a_volume_end_continued_from_its_header(work):
    # tail's header ends the second volume; the third says that all of
    # its data is still to come.
    write("big", payload(37 * 512, 17))
    write("tail", payload(300, 18))
    r = tar("-c", "-L", "10", "-f", "v1", "-f", "v2", "-f", "v3", "big", "tail")
    assert (errors(r), r.returncode) == ("", 0)
    assert read("v3")[:512] == m_header("tail", 300, 0)


def test_posix_end_of_archive_alone_on_the_last_volume(work):
    # The case as reported: big and tail fill eight volumes exactly.
    write("big", payload(60000, 19))
    write("tail", payload(300, 20))
    volumes = [arg for i in range(1, 13) for arg in ("-f", f"v{i}")]
    r = tar("-c", "--format=posix", "-L", "10", *volumes, "big", "tail")
    assert (errors(r), r.returncode) == ("", 0)
    used = volume_files("v")
    assert [os.path.getsize(v) for v in used] == [RECORD] * 9
    assert read(used[-1]) == b"\0" * RECORD
    r = tar("-t", "-M", *[arg for v in used for arg in ("-f", v)], input=b"")
    assert (r.stdout.decode(), errors(r), r.returncode) == ("big\ntail\n", "", 0)


@pytest.mark.parametrize("blocking", ["20", "1"])
def test_single_volume_bytes_unchanged(work, blocking):
    names = make_files()
    plain = tar("-c", "-b", blocking, "-f", "plain.tar", *names)
    multi = tar("-c", "-b", blocking, "-M", "-L", "1000", "-f", "multi.tar", *names)
    assert (plain.returncode, multi.returncode) == (0, 0)
    data = read("plain.tar")
    assert read("multi.tar") == data
    assert len(data) % (int(blocking) * 512) == 0
    assert data[-1024:] == b"\0" * 1024


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_full_device(work):
    names = make_files()
    assert tar("-c", "-f", "plain.tar", *names).returncode == 0
    # Nothing fits on the first volume; all of it goes to the next.
    r = tar("-c", "-M", "-f", "/dev/full", "-f", "b.tar", *names)
    assert (errors(r), r.returncode, read("b.tar")) == ("", 0, read("plain.tar"))
    r = tar("-c", "-f", "/dev/full", *names)
    assert (errors(r), r.returncode) == (
        err(f"/dev/full: Cannot write: {os.strerror(errno.ENOSPC)}") + FATAL, 2)


# ---------------------------------------------------------------------------
# Volume labels.

def make_labelled():
    names = make_files()
    r = tar("-c", "-V", "Backup", "-L", "20", "-F", NAMER, "-f", "vol1", *names)
    assert (errors(r), r.returncode) == ("", 0)
    return volume_files("vol")


def test_label_on_every_volume(work):
    start = time.time()
    volumes = make_labelled()
    end = time.time()
    for number, name in enumerate(volumes, 1):
        first = read(name)[:1024]
        assert first[:100].rstrip(b"\0") == b"Backup Volume %d" % number
        assert first[156:157] == b"V"
        assert int(start) <= int(first[136:147], 8) <= int(end)
    # The first volume starts with the first member, the others with the
    # continuation of the member they carry on.
    assert read(volumes[0])[512 + 156:512 + 157] == b"0"
    assert read(volumes[1])[512 + 156:512 + 157] == b"M"


def test_label_without_multi_volume_is_unchanged(work):
    write("f", b"x")
    assert tar("-c", "-V", "Backup", "-f", "a.tar", "f").returncode == 0
    assert read("a.tar")[:100].rstrip(b"\0") == b"Backup"
    r = tar("--test-label", "-f", "a.tar")
    assert (r.stdout.decode(), r.returncode) == ("Backup\n", 0)


@pytest.mark.parametrize("pattern,status,message", [
    ("Backup", 0, ""),
    ("Back*", 0, ""),
    ("Backup Volume 1", 0, ""),
    ("Other", 2, err("Volume `Backup Volume 1' does not match `Other'") + FATAL),
])
def test_label_matched_when_reading(work, pattern, status, message):
    volumes = make_labelled()
    r = tar("-t", "-M", "-V", pattern, "-F", NAMER, "-f", volumes[0])
    assert (errors(r), r.returncode) == (message, status)
    if status == 0:
        assert r.stdout.decode() == "Backup Volume 1\n" + "".join(n + "\n" for n in FILES)


def test_unlabelled_archive_refused(work):
    write("f", b"x")
    assert tar("-c", "-f", "a.tar", "f").returncode == 0
    r = tar("-t", "-V", "Backup", "-f", "a.tar")
    assert (errors(r), r.returncode) == (err("Archive not labeled to match `Backup'") + FATAL, 2)


@pytest.mark.parametrize("args,out,status", [
    ([], "Backup Volume 2\n", 0),
    (["-M", "Backup"], "", 0),
    (["Backup"], "", 2),
])
def test_test_label_drops_volume_suffix_with_multi_volume(work, args, out, status):
    volumes = make_labelled()
    r = tar("--test-label", "-f", volumes[1], *args)
    assert (r.stdout.decode(), r.returncode) == (out, status)


# ---------------------------------------------------------------------------
# The volume prompt.

@pytest.mark.parametrize("args,answers,expected", [
    pytest.param([], "?\nn\nx\n!\nn  b.tar\nn\tc.tar\n",
                 prompt(2, "a.tar") + HELP + HELP_SHELL + HELP_END
                 + prompt(2, "a.tar") + "File name not specified. Try again.\n"
                 + prompt(2, "a.tar") + "Invalid input. Type ? for help.\n"
                 + prompt(2, "a.tar") + prompt(2, "a.tar") + prompt(3, "b.tar"),
                 id="every answer"),
    pytest.param(["--restrict"], "?\n!\nn b.tar\nn c.tar\n",
                 prompt(2, "a.tar") + HELP + HELP_END
                 + prompt(2, "a.tar") + "Invalid input. Type ? for help.\n"
                 + prompt(2, "a.tar") + prompt(3, "b.tar"),
                 id="restricted"),
])
def test_prompt_answers(work, args, answers, expected):
    data = payload(25600, 8)
    write("f", data)
    with open("shell", "w") as f:
        f.write("#!/bin/sh\ntouch spawned\n")
    os.chmod("shell", 0o755)
    r = tar("-c", *args, "-L", "10", "-f", "a.tar", "f", input=answers.encode(),
            env={"SHELL": str(work / "shell")})
    assert (errors(r), r.returncode) == (expected, 0)
    assert os.path.exists("spawned") == ("--restrict" not in args)
    os.remove("f")
    r = tar("-x", "-M", "-f", "a.tar", "-f", "b.tar", "-f", "c.tar")
    assert (errors(r), r.returncode, read("f")) == ("", 0, data)


@pytest.mark.parametrize("subcommand,answer,expected", [
    ("-c", "", err("EOF where user reply was expected") + INCOMPLETE),
    ("-c", "q\n", err("No new volume; exiting.\n") + INCOMPLETE),
    ("-t", "", err("EOF where user reply was expected")),
    ("-t", "q\n", err("No new volume; exiting.\n")),
])
def test_prompt_without_a_volume(work, subcommand, answer, expected):
    make_three_volumes()
    r = tar(subcommand, "-L", "10", "-f", "a.tar", *(["f"] if subcommand == "-c" else []),
            input=answer.encode())
    assert (errors(r), r.returncode) == (prompt(2, "a.tar") + expected + FATAL, 2)


def test_prompt_on_the_terminal_when_the_archive_is_standard_input(work):
    make_three_volumes()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.dup2(os.open("a.tar", os.O_RDONLY), 0)
            os.execve(TAR, [TAR, "-t", "-M", "-f", "-"], BASE_ENV)
        finally:
            os._exit(127)
    seen = b""

    def read_until(text):
        nonlocal seen
        while text not in seen:
            ready, _, _ = select.select([fd], [], [], 30)
            assert ready, seen
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                chunk = b""
            assert chunk, seen
            seen += chunk

    read_until(b"#2 for `-' and hit return: ")
    os.write(fd, b"n b.tar\n")
    read_until(b"#3 for `b.tar' and hit return: ")
    os.write(fd, b"n c.tar\n")
    try:
        while chunk := os.read(fd, 1024):
            seen += chunk
    except OSError:
        pass
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The member is listed before its data runs over into the next volumes.
    assert seen.startswith(b"f\r\n" + prompt(2, "-").encode())


def test_no_terminal_for_the_prompt(work):
    make_three_volumes()
    with open("a.tar", "rb") as archive:
        r = subprocess.run([TAR, "-t", "-M", "-f", "-"], stdin=archive, capture_output=True,
                           env=BASE_ENV, start_new_session=True, timeout=60)
    assert (r.stdout.decode(), errors(r), r.returncode) == (
        "f\n", err(f"/dev/tty: Cannot open: {os.strerror(errno.ENXIO)}") + FATAL, 2)


@pytest.mark.parametrize("order,answers,expected", [
    pytest.param(["a.tar", "c.tar", "b.tar"], "n c.tar\n",
                 err("This volume is out of sequence (25600 - 15872 != 19456)")
                 + prompt(3, "a.tar"), id="out of sequence"),
    pytest.param(["a.tar"], "\nn b.tar\nn c.tar\n",
                 prompt(2, "a.tar") + err("f is not continued on this volume")
                 + prompt(2, "a.tar") + prompt(3, "b.tar"), id="same volume again"),
])
def test_volumes_checked_when_read(work, order, answers, expected):
    make_three_volumes()
    names = [arg for name in order for arg in ("-f", name)]
    r = tar("-t", "-M", *names, input=answers.encode())
    assert (r.stdout.decode(), errors(r), r.returncode) == ("f\n", expected, 0)


def first_volume(name):
    """Member NAME (with a long-name record when it needs one) whose header
    and data fill one record; the last 512 bytes of data are to come."""
    records = b""
    if len(name) > 100:
        records = (header("././@LongLink", size=len(name) + 1, typeflag=b"L", magic=KEB_MAGIC)
                   + pad(name.encode() + b"\0"))
    on_volume = RECORD - len(records) - 512
    return (records + header(name[:100], size=on_volume + 512, magic=KEB_MAGIC)
            + payload(on_volume, 9))


@pytest.mark.parametrize("name,second,warning,accepted", [
    pytest.param("f", m_header("f", 512, FIRST_DATA), "", True, id="continued"),
    pytest.param("f", m_header("g", 512, FIRST_DATA),
                 err("f is not continued on this volume"), False, id="other member"),
    pytest.param("f", header("f", size=512, magic=KEB_MAGIC),
                 err("f is not continued on this volume"), False, id="no continuation"),
    pytest.param("f", m_header("f", 1024, FIRST_DATA),
                 err(f"f is the wrong size ({FIRST_DATA + 512} != 1024 + {FIRST_DATA})"), False,
                 id="wrong size"),
    pytest.param("f", m_header("f", 1536, FIRST_DATA - 1024),
                 err(f"This volume is out of sequence ({FIRST_DATA + 512} - 512 != "
                     f"{FIRST_DATA - 1024})"), False, id="wrong offset"),
    pytest.param(LONG, m_header(LONG[:100], 512, LONG_DATA),
                 err(f"{LONG} is possibly continued on this volume: header contains truncated name"),
                 True, id="name cut at 100 bytes"),
])
def test_crafted_continuations(work, name, second, warning, accepted):
    first = first_volume(name)
    assert len(first) == RECORD
    with open("v1", "wb") as f:
        f.write(first)
    with open("v2", "wb") as f:
        f.write(archive(second + b"\1" * 512))
    r = tar("-t", "-M", "-f", "v1", "-f", "v2", input=b"")
    if accepted:
        assert (r.stdout.decode(), errors(r), r.returncode) == (name + "\n", warning, 0)
    else:
        # Refused: another volume is asked for, and there is none.
        assert (errors(r), r.returncode) == (
            warning + prompt(2, "v1") + err("EOF where user reply was expected") + FATAL, 2)


# ---------------------------------------------------------------------------
# The volume script and the volume number file.

def test_info_script_names_the_volumes(work):
    data = payload(25600, 10)
    write("f", data)
    script = ('echo "$TAR_VOLUME $TAR_ARCHIVE $TAR_SUBCOMMAND $(cat vn)" >> log; '
              'echo v$TAR_VOLUME.tar >&$TAR_FD')
    r = tar("-c", "-F", script, "--volno-file", "vn", "-L", "10", "-f", "v1.tar", "f")
    assert (errors(r), r.returncode) == ("", 0)
    # The number file is written before each run of the script.
    assert read("log") == b"2 v1.tar -c 1\n3 v2.tar -c 2\n"
    assert read("vn") == b"3\n"
    assert [os.path.getsize(f"v{n}.tar") for n in (1, 2, 3)] == [RECORD] * 3
    os.remove("f")
    r = tar("-x", "-F", "echo v$TAR_VOLUME.tar >&$TAR_FD", "-f", "v1.tar")
    assert (errors(r), r.returncode, read("f")) == ("", 0, data)


def test_info_script_failure(work):
    write("f", payload(25600, 11))
    r = tar("-c", "-F", "exit 1", "-L", "10", "-f", "a.tar", "f")
    assert (errors(r), r.returncode) == (err("`exit 1' command failed") + FATAL, 2)


@pytest.mark.parametrize("contents,first", [(None, 2), (b"7\n", 8)])
def test_volume_number_file(work, contents, first):
    if contents is not None:
        write("vn", contents)
    write("f", payload(25600, 12))
    r = tar("-c", "--volno-file", "vn", "-L", "10", "-f", "a.tar", "f",
            input=b"n b.tar\nn c.tar\n")
    assert (errors(r), r.returncode) == (prompt(first, "a.tar") + prompt(first + 1, "b.tar"), 0)
    assert read("vn") == b"%d\n" % (first + 1)


@pytest.mark.parametrize("contents,message", [
    (b"abc\n", err("vn: contains invalid volume number")),
    (b"-1\n", err("vn: contains invalid volume number")),
    (b"", err("vn: contains invalid volume number")),
    (b"2147483647\n", err("Volume number overflow")),
])
def test_bad_volume_number(work, contents, message):
    write("vn", contents)
    write("f", payload(25600, 13))
    r = tar("-c", "--volno-file", "vn", "-L", "10", "-f", "a.tar", "-f", "b.tar", "f")
    assert (errors(r), r.returncode) == (message + FATAL, 2)
