"""--threads with checkpoints: the actions run in the loop that reads the
archive, and what they print, run or see is what one thread gives, in
the same place among the workers' messages."""
import gzip
import re
import time

import pytest

from test_checkpoint import run_on_terminal
from test_threads_extract import CASES as EXTRACT_CASES
from test_threads_extract import JOINED, compare, cut_short, existing, outcome, tree, troubles

# The tree as a command sees it at each checkpoint: what is made so far, how
# much of each file is in, and the modes that wait for the end.
LIST_TREE = "exec=echo \"$TAR_CHECKPOINT\"; find . -printf '%p %s %m\\n' | sort"
CASES = [
    # id, archive, setup, arguments, exit status, standard error joined to output
    ("echo between the workers' warnings and errors", troubles, None, ["--checkpoint=1"], 2,
     False),
    ("echo with a text, every tenth record", tree, None,
     ["--checkpoint-action=echo=Hit %s checkpoint #%u"], 0, False),
    ("echo, a listing", troubles, None, ["-v", "--checkpoint=1"], 2, False),
    ("dots among the listing", tree, None, ["-v", "--checkpoint=.2"], 0, False),
    ("dots and echo among the messages", troubles, None,
     ["--checkpoint=.1", "--checkpoint-action=echo=%u"], 2, True),
    ("files kept", tree, existing, ["-k", "--checkpoint=1"], 2, False),
    # Not seekable: the loop, not a seek, meets the end inside the data.
    ("archive cut short", lambda: gzip.compress(cut_short(), mtime=0), None,
     ["-z", "--checkpoint=1"], 2, True),
    # Kept files are skipped by seeking over their records, on one thread.
    ("files kept, one block a record", tree, existing, ["-k", "-b", "1", "--checkpoint=3"], 2,
     True),
    ("files replaced", tree, existing, ["--checkpoint=1"], 2, True),
    ("a command lists the tree", tree, None, ["--checkpoint=3", "--checkpoint-action=" + LIST_TREE],
     0, False),
    ("a command, every tenth record", troubles, None, ["--checkpoint-action=" + LIST_TREE], 2,
     True),
    ("a command, files kept", tree, existing,
     ["-k", "--checkpoint=7", "--checkpoint-action=" + LIST_TREE], 2, True),
    ("a pause", tree, None,
     ["--checkpoint=60", "--checkpoint-action=sleep=1", "--checkpoint-action=echo"], 0, False),
]


@pytest.mark.parametrize("make, setup, args, status, joined",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_same_as_one_thread(tmp_path, make, setup, args, status, joined):
    compare(tmp_path, make(), setup, args, status, prefix=JOINED if joined else ())


def on_terminal(base, threads, data, args, stream):
    """Extracts DATA with the terminal of test_checkpoint as its standard
    STREAM; gives the outcome, as compare has it, and what reached the
    terminal."""
    dest = base / f"threads{threads}"
    dest.mkdir(parents=True)
    started = int(time.time()) - 1
    r, seen = run_on_terminal([f"--threads={threads}", "-xf", "-", *args], data, cwd=dest,
                              stream=stream)
    r.stdout, r.stderr = r.stdout or b"", r.stderr or b""
    return outcome(dest, r, started), re.sub(rb"is [0-9.]+ s in the future", b"is N s", seen)


@pytest.mark.parametrize("stream, args", [
    ("stderr", ["--checkpoint=1", "--checkpoint-action=ttyout=[%u]", "--checkpoint-action=bell",
                "--checkpoint-action=echo"]),
    ("stdout", ["-v", "--checkpoint=1", "--checkpoint-action=ttyout=[%u]",
                "--checkpoint-action=dot", "--checkpoint-action=echo"]),
], ids=["the messages' terminal", "the listing's terminal"])
def test_terminal_same_as_one_thread(tmp_path, stream, args):
    """The bell and the terminal text in their places among what else goes
    to the terminal: the messages, or the listing."""
    one, eight = [on_terminal(tmp_path / f"t{threads}", threads, troubles(), args, stream)
                  for threads in (1, 8)]
    assert one[0][1] == 2
    assert b"[3]" in one[1]
    assert eight[1] == one[1]
    assert eight[0] == one[0]


@pytest.mark.parametrize("make, setup, args, status, prefix",
                         [(*c[1:5], c[5] if len(c) > 5 else ()) for c in EXTRACT_CASES],
                         ids=[c[0] for c in EXTRACT_CASES])
def test_every_extraction_case_with_checkpoints(tmp_path, make, setup, args, status, prefix):
    """Each case of test_threads_extract, with a checkpoint at every record
    and the messages and the output in one stream."""
    compare(tmp_path, make(), setup, [*args, "--checkpoint=1", "--checkpoint-action=dot"],
            status, prefix=(*prefix, *JOINED))
