"""The command line end to end: help and version output, old-style clusters,
TAR_OPTIONS, the consistency checks with their exit statuses, and the
options whose effect shows in a listing."""
import calendar
import io
import os
import re
import shutil
import tarfile
import time

import pytest

import tarcraft
from conftest import TAR, run, tar

PROG = os.path.basename(TAR)
HINT = f"Try `{PROG} --help' or `{PROG} --usage' for more information.\n"
FATAL = f"{PROG}: Error is not recoverable: exiting now\n"
DEFAULTS = ("--format=keb -f- -b20 --quoting-style=escape "
            "--velin-command=/usr/local/libexec/velin --rsh-command=/usr/bin/rsh")


def errors(r):
    """Standard error with the program named by its short name throughout."""
    return r.stderr.decode().replace(f"{TAR}: ", f"{PROG}: ")


def usage_error(message):
    return f"{PROG}: {message}\n{HINT}"


# What --warning accepts, as the ambiguity message lists it.
WARNING_KEYWORDS = [
    "all", "alone-zero-block", "bad-dumpdir", "cachedir", "contiguous-cast", "file-changed",
    "file-ignored", "file-removed", "file-shrank", "file-unchanged", "filename-with-nuls",
    "ignore-archive", "ignore-newer", "new-directory", "rename-directory", "symlink-cast",
    "timestamp", "unknown-cast", "unknown-keyword", "xdev"]
AMBIGUOUS_FILE = (f"{PROG}: ambiguous argument `file' for `--warning'\nValid arguments are:\n"
                  + "".join(f"  - `{k}'\n" for k in WARNING_KEYWORDS))


def make_archive(path, names, mtime=1272715200):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
        for name in names:
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = mtime
            if name.endswith("/"):
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                data = name.encode()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


@pytest.fixture
def archive(work):
    make_archive(work / "a.tar", ["dir/", "dir/x", "b"])
    return work / "a.tar"


def test_show_defaults():
    r = tar("--show-defaults")
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, DEFAULTS + "\n", b"")


def test_help_groups_texts_and_defaults():
    r = tar("--help")
    assert r.returncode == 0 and r.stderr == b""
    out = r.stdout.decode()
    assert out.startswith(f"Usage: {PROG} [OPTION...] [FILE]...\n"
                          "KEB `tar' saves many files together")
    for example in ("  tar -cf archive.tar foo bar  # Create archive.tar from files foo and bar.\n",
                    "  tar -tvf archive.tar         # List all files in archive.tar verbosely.\n",
                    "  tar -xf archive.tar          # Extract all files from archive.tar.\n"):
        assert example in out
    groups = ["Main operation mode:", "Operation modifiers:", "Overwrite control:",
              "Select output stream:", "Handling of file attributes:",
              "Device selection and switching:", "Device blocking:",
              "Archive format selection:", "FORMAT is one of the following:",
              "Compression options:", "Local file selection:", "File name transformations:",
              "File name matching options (affect both exclude and include patterns):",
              "Informative output:", "Compatibility options:", "Other options:"]
    positions = [out.index("\n " + g + "\n") for g in groups]
    assert positions == sorted(positions)
    # Help texts come from the table rows, the filter options' from their program.
    for line in ("-t, --list", "list the contents of an archive", "--exclude-backups",
                 "-z, --gzip, --gunzip, --ungzip", "filter the archive through gzip",
                 "filter the archive through xz", "--restrict", "-o ",
                 "--occurrence[=NUMBER]", "--pax-option=keyword[[:]=value][,keyword[[:]=value]]...",
                 "POSIX 1003.1-2001 (pax) format", "old V7 tar format"):
        assert line in out, line
    assert "-[0-7]" not in out and "  -0" not in out
    tail = out[out.index("The backup suffix is"):]
    assert tail.startswith(
        "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
        "The version control may be set with --backup or VERSION_CONTROL, values are:\n\n"
        "  none, off       never make backups\n"
        "  t, numbered     make numbered backups\n"
        "  nil, existing   numbered if numbered backups exist, simple otherwise\n"
        "  never, simple   always make simple backups\n")
    styles = "".join(f"  {s}\n" for s in
                     ["literal", "shell", "shell-always", "c", "c-maybe", "escape", "locale",
                      "clocale"])
    assert "\nValid arguments for the --quoting-style option are:\n\n" + styles in tail
    # The parser wraps the long defaults line; its words are the line's.
    end = tail[tail.index("\n*This* tar defaults to:\n") + len("\n*This* tar defaults to:\n"):]
    assert end.split() == DEFAULTS.split() and end.endswith("\n")


def test_help_abbreviation_and_question_mark():
    assert tar("-?").stdout == tar("--help").stdout == tar("--he").stdout


def test_usage_and_version():
    r = tar("--usage")
    assert r.returncode == 0
    assert r.stdout.decode().startswith(f"Usage: {PROG} [-")
    assert "[--exclude=PATTERN]" in r.stdout.decode()
    r = tar("--version")
    assert r.returncode == 0
    first = r.stdout.decode().splitlines()[0]
    assert re.fullmatch(r"tar \(KEB tar\) \d+(\.\d+)+", first), first


@pytest.mark.parametrize("args, status, err", [
    (["-c", "-x"], 2,
     usage_error("You may not specify more than one `-Acdtrux' or `--test-label' option")),
    (["-t", "-z", "-j"], 2, usage_error("Conflicting compression options")),
    (["-t", "--format=tar"], 2, usage_error("tar: Invalid archive format")),
    (["-t", "-b", "8388608"], 2, usage_error("8388608: Invalid blocking factor")),
    (["-t", "--record-size=1000"], 2, usage_error("Record size must be a multiple of 512.")),
    (["cf"], 2, usage_error("Old option `f' requires an argument.")),
    (["-c", "-f", "x.tar"], 2, usage_error("Cowardly refusing to create an empty archive")),
    (["-r", "-f", "-", "x"], 2, usage_error("Options `-Aru' are incompatible with `-f -'")),
    (["-t", "-f", "a", "-f", "b"], 2, usage_error("Multiple archive files require `-M' option")),
    (["-t", "-f", "-", "-T", "-"], 2,
     usage_error("Options `-T' and `-f' both want standard input")),
    (["-t", "-0"], 64, f"{PROG}: Options `-[0-7][lmh]' not supported by *this* tar\n{HINT}"),
    (["-t", "-9"], 64, f"{PROG}: invalid option -- '9'\n{HINT}"),
    (["-t", "--bogus"], 64, f"{PROG}: unrecognized option '--bogus'\n{HINT}"),
    (["-t", "--owner=4294967296"], 2, f"{PROG}: 4294967296: Invalid owner\n{FATAL}"),
    (["-t", "--totals=SIGTERM"], 2, f"{PROG}: Unknown signal name: SIGTERM\n{FATAL}"),
    (["-t", "--warning=file"], 2, AMBIGUOUS_FILE),
])
def test_errors(work, args, status, err):
    r = tar(*args)
    assert r.returncode == status
    if err is not None:
        assert errors(r) == err
    assert r.stdout == b""


def test_warning_keywords(work):
    r = tar("-t", "--warning=file", "-f", "/dev/null")
    assert (errors(r), r.stdout, r.returncode) == (AMBIGUOUS_FILE, b"", 2)
    # A unique prefix selects its keyword: "alone" switches the lone zero
    # block's warning back on after "none", and "no-alone" switches it off.
    (work / "a.tar").write_bytes(tarcraft.member("a", b"hi") + bytes(512))
    lone = f"{PROG}: A lone zero block at 3\n"
    for warnings, err in [([], lone), (["--warning=none"], ""),
                          (["--warning=none", "--warning=alone"], lone),
                          (["--warning=no-alone"], "")]:
        r = tar("-t", *warnings, "-f", "a.tar")
        assert (errors(r), r.stdout, r.returncode) == (err, b"a\n", 0), warnings


def test_cluster_and_tar_options_reach_the_listing(archive):
    long_b = "-rw-r--r-- 0/0               1 2010-05-01 12:00 b\n"
    r = tar("tvf", archive, "b")
    assert (r.returncode, r.stdout.decode()) == (0, long_b)
    r = tar("tf", archive, "b", env={"TAR_OPTIONS": "-v"})
    assert r.stdout.decode() == long_b
    r = tar("-t", "-f", archive, env={"TAR_OPTIONS": "-v --exclude=a\\ b"})
    assert r.stdout.decode().count("\n") == 3 and "dir/x" in r.stdout.decode()
    # The word "a b" excludes the member of that name.
    make_archive(archive, ["a b", "a", "b"])
    r = tar("-t", "-f", archive, env={"TAR_OPTIONS": "--exclude=a\\ b"})
    assert r.stdout.decode() == "a\nb\n"
    # Options of TAR_OPTIONS come first; a later command-line option wins.
    r = tar("-t", "-f", archive, "--no-wildcards", "--exclude=?", env={"TAR_OPTIONS": "--wildcards"})
    assert r.stdout.decode() == "a b\na\nb\n"


@pytest.mark.parametrize("args, long", [
    (["-t"], False), (["-t", "-v"], True), (["-v", "-t"], True), (["-t", "--utc"], True),
])
def test_verbosity(archive, args, long):
    r = tar(*args, "-f", archive, "b")
    assert r.stdout.decode() == ("-rw-r--r-- 0/0               1 2010-05-01 12:00 b\n"
                                 if long else "b\n")


def test_threshold_dates(archive, work):
    old = work / "old"
    old.write_text("")
    os.utime(old, (1272715200 - 60, 1272715200 - 60))
    new = work / "new"
    new.write_text("")
    os.utime(new, (1272715200 + 60, 1272715200 + 60))
    assert tar("-t", "-f", archive, "-N", "./old").stdout.decode() == "dir/\ndir/x\nb\n"
    assert tar("-t", "-f", archive, "-N", "./new").stdout == b""
    r = tar("-t", "-f", archive, "-N", "./missing")
    assert r.returncode == 2
    assert errors(r) == (f"{PROG}: ./missing: Cannot stat: {os.strerror(2)}\n"
                         + usage_error("Date sample file not found"))
    r = tar("-t", "-v", "-f", archive, "--newer-mtime=2010-05-01 11:00", "b")
    assert errors(r) == (f"{PROG}: Option --newer-mtime: Treating date `2010-05-01 11:00' as "
                         "2010-05-01 11:00:00\n")
    assert r.stdout.decode().endswith(" b\n")
    # A relative date is the system's own reading of it at some moment of
    # the run: between the readings taken just before and just after.
    before = system_date("last week")
    r = tar("-t", "-f", archive, "-N", "last week")
    after = system_date("last week")
    m = re.fullmatch(rf"{PROG}: Option --after-date: Treating date `last week' as "
                     r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d+)?\n", errors(r))
    assert m, errors(r)
    told = calendar.timegm(time.strptime(m[1], "%Y-%m-%d %H:%M:%S")) + float(m[2] or 0)
    assert before - 1e-6 <= told <= after + 1e-6
    assert (r.stdout, r.returncode) == (b"", 0)  # every member is from 2010


def system_date(text):
    """What `date -d` makes of TEXT in UTC, in seconds."""
    r = run([shutil.which("date"), "-d", text, "+%s.%N"])
    return float(r.stdout)


def test_pax_option_dates(archive):
    r = tar("-t", "-f", archive, "--pax-option=mtime={/no/such}")
    assert r.returncode == 2
    assert errors(r).endswith(usage_error("Date sample file not found"))
    r = tar("-t", "-f", archive, "--pax-option=mtime={2010-01-01}", "b")
    assert (r.returncode, r.stdout) == (0, b"b\n")
    # Written, the date is the global record's number of seconds.
    r = tar("-c", "--format=pax", "--pax-option=mtime={2010-01-01}", "-f", "p.tar", "a.tar")
    assert r.returncode == 0, errors(r)
    with tarfile.open("p.tar") as t:
        t.getmembers()
        assert t.pax_headers == {"mtime": "1262304000"}
