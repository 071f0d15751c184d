"""The emulated tape drive itself, driven by tape_ops as a program that
reads, writes and positions a tape drives a drive in variable-block mode:
what each read, write and tape operation answers, and where the tape
stands afterwards."""
import pytest

from tapedrive import drive  # noqa: F401  (fixture)

ABC = ["open:rdwr", "write:1024:a", "marks:1", "write:512:b", "write:512:c", "marks:1"]

# id, operations on a new tape through the non-rewinding device, answers
CASES = [
    ("record-per-write", ["open:rdwr", "write:1024:a", "write:512:b", "rewind",
                          "read:4096", "read:4096", "read:4096", "read:4096", "read:4096"],
     ["0", "1024", "512", "0", "1024 a", "512 b", "0", "0", "EIO"]),
    ("short-buffer-passes-record", ["open:rdwr", "write:1024:a", "write:512:b", "rewind",
                                    "read:512", "read:512", "read:512"],
     ["0", "1024", "512", "0", "ENOMEM", "512 b", "0"]),
    ("new-tape", ["open:rdonly", "status", "read:512", "read:512"],
     ["0", "file 0 block 0 BOT EOD ONLINE", "0", "EIO"]),
    ("file-marks", ABC + ["rewind", "skip-files:1", "status", "read:512", "skip-files:1", "status", "read:512",
                          "read:512"],
     ["0", "1024", "0", "512", "512", "0", "0", "0", "file 1 block 0 EOF ONLINE", "512 b", "0",
      "file 2 block 0 EOF EOD ONLINE", "0", "EIO"]),
    ("space-at-the-ends", ABC + ["skip-files:1", "status", "rewind", "back-files:1", "status", "end", "back-records:1",
                                 "status"],
     ["0", "1024", "0", "512", "512", "0", "EIO", "file 2 block 0 EOF EOD ONLINE", "0", "EIO",
      "file 0 block 0 BOT ONLINE", "0", "EIO", "file 1 block -1 ONLINE"]),
    ("back-over-marks", ABC + ["back-files:1", "status", "read:4096", "back-files:2", "read:4096"],
     ["0", "1024", "0", "512", "512", "0", "0", "file 1 block -1 ONLINE", "0", "0", "0"]),
    ("records", ABC + ["rewind", "skip-records:1", "status", "skip-records:1", "status", "skip-records:1", "back-records:1",
                       "read:4096", "back-records:2", "status"],
     ["0", "1024", "0", "512", "512", "0", "0", "0", "file 0 block 1 ONLINE", "EIO",
      "file 1 block 0 EOF ONLINE", "0", "0", "512 b", "EIO", "file 0 block -1 ONLINE"]),
    # The driver ends a file being written before it moves backward.
    ("mark-before-moving-back", ["open:rdwr", "write:512:a", "back-files:1", "status", "read:512",
                                 "read:512"],
     ["0", "512", "0", "file 0 block -1 ONLINE", "0", "0"]),
    ("mark-before-rewinding", ["open:rdwr", "write:512:a", "rewind", "skip-files:1", "status"],
     ["0", "512", "0", "0", "file 1 block 0 EOF EOD ONLINE"]),
    ("no-mark-after-reading", ABC + ["rewind", "read:4096", "close", "open:rdonly", "status"],
     ["0", "1024", "0", "512", "512", "0", "0", "1024 a", "0", "0", "file 0 block 1 ONLINE"]),
    ("close-after-write", ["open:rdwr", "write:512:a", "close", "open:rdonly", "status",
                           "back-files:1", "read:512"],
     ["0", "512", "0", "0", "file 1 block 0 EOF EOD ONLINE", "0", "0"]),
    ("write-cuts-the-rest", ABC + ["rewind", "skip-records:1", "write:512:z", "rewind", "read:4096", "read:4096",
                                   "read:4096", "read:4096", "read:4096"],
     ["0", "1024", "0", "512", "512", "0", "0", "0", "512", "0", "1024 a", "512 z", "0", "0",
      "EIO"]),
    ("end-of-media", ABC + ["rewind", "end", "status", "write:512:d", "rewind", "skip-files:2", "read:512"],
     ["0", "1024", "0", "512", "512", "0", "0", "0", "file 2 block 0 EOF EOD ONLINE", "512", "0",
      "0", "512 d"]),
    ("not-seekable", ["open:rdwr", "seek", "fstat"], ["0", "ESPIPE", "0 char device"]),
    ("off-line", ["open:rdwr", "write:512", "offline", "read:512", "status"],
     ["0", "512", "0", "EIO", "file 0 block 0"]),
    ("read-only", ["open:rdonly", "write:512"], ["0", "EBADF"]),
]


@pytest.mark.parametrize("ops,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_operations(drive, ops, want):
    assert drive.ops(drive.nst, *ops) == want


def test_tape_files_and_records_in_the_directory(drive):
    # The process ends without closing: the system closes, the driver writes a mark.
    drive.ops(drive.nst, *ABC, "write:100:d")
    assert drive.files() == [([1024], True), ([512, 512], True), ([100], True)]
    assert (drive.tape("1") / "file1").read_bytes() == b"b" * 512 + b"c" * 512


def test_rewinding_device_and_positions_kept(drive):
    assert drive.ops(drive.st, "open:wronly", "write:512:a", "close") == ["0", "512", "0"]
    assert drive.ops(drive.nst, "open:rdonly", "status", "read:512") == [
        "0", "file 0 block 0 BOT ONLINE", "512 a"]
    # The non-rewinding device left the tape after the record.
    assert drive.ops(drive.nst, "open:rdonly", "status") == ["0", "file 0 block 1 ONLINE"]
    assert drive.position() == (0, 1)


def test_capacity_and_changing_tapes(drive):
    drive.capacity = 1024
    assert drive.ops(drive.nst, "open:wronly", "write:512", "write:512", "write:1", "status",
                     "close") == ["0", "512", "512", "ENOSPC", "file 0 block 2 EOD EOT ONLINE", "0"]
    assert drive.files() == [([512, 512], True)]
    drive.load("2")
    assert drive.ops(drive.nst, "open:rdonly", "status") == ["0", "file 0 block 0 BOT EOD ONLINE"]
    (drive.root / "drive").unlink()
    assert drive.ops(drive.nst, "open:rdonly") == ["ENOMEDIUM"]


def test_operations_are_logged(drive):
    drive.ops(drive.nst, "open:rdwr", "write:512", "back-records:1", "read:100", "status", "close")
    assert drive.take_log() == [
        f"open {drive.nst} O_RDWR -> 0", "write 512 -> 512", "ioctl MTBSR 1 -> ok",
        "read 100 -> ENOMEM", "ioctl MTIOCGET -> file 0 block 1", "close"]
