"""Dates as people write them: what the system's own `date -d` makes of a
text is the expected answer, and the archiver must agree, both in the time
it stores (--mtime) and in the files it selects (--newer-mtime)."""
import os
import shutil
import tarfile

import pytest

from conftest import run, tar

pytestmark = pytest.mark.skipif(not os.path.isdir("/usr/share/zoneinfo"),
                                reason="the time-zone database (tzdata) is not installed")

# (process TZ, text) whose answer does not depend on the current time.
FIXED = [
    ("UTC", 'TZ="America/New_York" 2024-06-01 12:00'),
    ("Asia/Tokyo", 'TZ="America/New_York" 2024-01-15 08:30:00'),
    ("America/New_York", ' TZ="Europe/London"2024-06-01 12:00'),
    ("UTC", 'TZ="Europe/Berlin" 2024-03-30 12:00 next day'),  # across the spring change
    ("UTC", "2024-06-01 12:00 JST"),
    ("America/New_York", "2024-06-01 12:00 BST"),
    ("Europe/London", "2024-06-01 12:00 BST"),
    ("UTC", "2024-06-01 12:00 IST"),
    ("Asia/Jerusalem", "2024-01-01 12:00 IST"),  # the local zone's own IST wins
    ("Australia/Sydney", "2024-07-01 12:00 AEST"),
    ("UTC", 'TZ="Australia/Sydney" 2024-01-01 12:00 AEDT'),
    ("America/New_York", "2024-06-01 12:00 EST DST"),
    ("UTC", "2024-01-01 12:00 CET DST"),
    ("UTC", "2024-01-01 12:00 NZDT"),
    ("UTC", "2024-01-01 12:00 EST+1"),
    ("UTC", "Jan 1 2024 12:00 A"),
    ("UTC", "Jan 1 2024 12:00 Y"),
    ("America/New_York", "Sat, 1 Jun 2024 12:00:00 +0200 (CEST)"),
    ("UTC", "Jun-1-2024 10:00"),
    ("UTC", "2024-06-01 12:00:00,5"),
    ("America/New_York", "2024-06-01 12:00"),
    ("UTC", "@1717243200"),
]

# Texts relative to now.
RELATIVE = [
    ("UTC", "2 days ago"),
    ("America/New_York", 'TZ="Asia/Tokyo" yesterday'),
    ("Asia/Tokyo", 'TZ="America/New_York" next week'),
    ("Europe/London", "-90 minutes"),
    ("UTC", "now"),
]

REJECTED = [
    ("UTC", 'TZ="UTC'),
    ("UTC", "TZ=UTC 2024-06-01"),
    ("UTC", 'TZ="A\\B" 2024-06-01'),
    ("UTC", 'TZ="UTC" TZ="UTC" 2024-06-01'),
    ("UTC", '2024-06-01 TZ="UTC"'),
    ("UTC", "2024-06-01 12:00 XYZ"),
    ("UTC", "2024-06-01 12:00 J"),
    ("UTC", "2024-06-01 12:00 EDT DST"),
    ("UTC", "2024-06-01 12:00 T+1"),
    ("Australia/Sydney", "2024-01-01 12:00 AEST"),  # not in force in January
    ("UTC", 'TZ="Asia/Hong_Kong" 2024-01-01 12:00 HKT DST'),
    ("UTC", "2024-02-30 12:00 JST"),
    ("UTC", "2024-06-01 T"),
    ("UTC", "Jun-1"),
]


def oracle(zone, text):
    """Seconds since the epoch that `date -d` gives for TEXT, or None."""
    r = run([shutil.which("date"), "-d", text, "+%s"], env={"TZ": zone})
    return int(r.stdout) if r.returncode == 0 else None


def stored_mtime(zone, text):
    r = tar("--format=ustar", f"--mtime={text}", "-cf", "m.tar", "f", env={"TZ": zone})
    assert (r.returncode, r.stderr) == (0, b"")
    with tarfile.open("m.tar") as t:
        return t.getmember("f").mtime


def selected(zone, text):
    r = tar(f"--newer-mtime={text}", "-cf", "n.tar", "old", "new", env={"TZ": zone})
    assert (r.returncode, r.stderr) == (0, b"")
    with tarfile.open("n.tar") as t:
        return t.getnames()


def selected_of(work, zone, text, old, new):
    """The names --newer-mtime=TEXT takes of files "old" and "new" dated OLD
    and NEW."""
    for name, when in (("old", old), ("new", new)):
        (work / name).write_text("")
        os.utime(work / name, (when, when))
    return selected(zone, text)


@pytest.mark.parametrize("zone,text", FIXED)
def test_dates_agree_with_the_system_date(work, zone, text):
    want = oracle(zone, text)
    assert want is not None, "the oracle rejects a row meant to be accepted"
    (work / "f").write_text("")
    assert stored_mtime(zone, text) == want
    assert selected_of(work, zone, text, want - 2, want + 2) == ["new"]


@pytest.mark.parametrize("zone,text", RELATIVE)
def test_relative_dates_agree_with_the_system_date(work, zone, text):
    """The oracle is read before and after each run, so that the run's own
    reading of the clock lies between them however loaded the machine is."""
    (work / "f").write_text("")
    before = oracle(zone, text)
    assert before is not None, "the oracle rejects a row meant to be accepted"
    stored = stored_mtime(zone, text)
    after = oracle(zone, text)
    assert before <= stored <= after
    # The newer file must be newer than the threshold of a run still to
    # come: it is dated a minute ahead, and the oracle read after the run
    # says whether the run indeed came before that.
    before = oracle(zone, text)
    got = selected_of(work, zone, text, before - 2, before + 60)
    if oracle(zone, text) < before + 60:
        assert got == ["new"]
    else:
        assert got in ([], ["new"])

@pytest.mark.parametrize("zone,text", REJECTED)
def test_dates_both_reject(work, zone, text):
    assert oracle(zone, text) is None
    (work / "f").write_text("")
    r = tar(f"--newer-mtime={text}", "-cf", "n.tar", "f", env={"TZ": zone})
    assert b": Substituting " in r.stderr and b" for unknown date format `" in r.stderr
