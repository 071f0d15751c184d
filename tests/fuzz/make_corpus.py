"""Writes the seed corpus of each fuzz target into OUT/<target>/: the golden
archives and their headers and extended-header records, and a few crafted
inputs for what the goldens do not hold (damaged headers, sparse maps,
server request streams).

    python3 make_corpus.py OUT
"""
import hashlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "cli"))
import tarcraft as tc  # noqa: E402

GOLDEN = HERE.parent / "fixtures" / "golden"


def crafted_archives():
    long_name = b"n" * 300 + b"\0"
    return [
        tc.archive(tc.header("././@LongLink", size=len(long_name), typeflag=b"L",
                             magic=tc.KEB_MAGIC) + tc.pad(long_name),
                   tc.member("short", b"data", magic=tc.KEB_MAGIC)),
        tc.archive(tc.member("a", b"x" * 5000))[:2048],           # cut inside the data
        tc.archive(tc.header("bad", chksum=b"0000000\0")),        # a wrong checksum
        tc.archive(tc.member("x", tc.record(b"path", b"ok") + b"9 bad\n", typeflag=b"x"),
                   tc.member("f")),
        tc.archive(tc.member("g", tc.record(b"comment", b"global"), typeflag=b"g"), tc.member("f")),
        tc.archive(tc.member("dir", b"Ya\0Db\0\0", typeflag=b"D", magic=tc.KEB_MAGIC)),
    ]


def crafted_records():
    return [
        tc.record(b"mtime", b"1234567890.123456789"),
        tc.record(b"KEB.sparse.size", b"9") + tc.record(b"KEB.sparse.map", b"0,1,4,2,9,0"),
        tc.record(b"KEB.sparse.offset", b"0") + tc.record(b"KEB.sparse.numbytes", b"5"),
        tc.record(b"uid", b"-1") + tc.record(b"atime", b"-1.5"),
        b"99 path=short\n",                                       # a length past the end
    ]


def velin_streams():
    session = (b"O/dev/tape\nO_RDWR|O_CREAT\nW5\nhelloL0\n0\nR5\nL2\n-3\nS\nI6\n1\n"
               b"Onew\n0101\nR0\nC\n")
    return [flag + stream for flag in (b"\0", b"\1") for stream in (
        session,
        b"Of\nO_RDONLY\nR999999999\nC\n",
        b"S1\nI9\n99999999999\nLSEEK_END\n9\nX\n",
        b"O" + b"p" * 100 + b"\nO_WRONLY\nW10\nshort",
    )]


def main(out):
    goldens = sorted(GOLDEN.glob("*.tar"))
    archives = [g.read_bytes() for g in goldens] + crafted_archives()
    headers, records = [], crafted_records()
    for data in archives:
        try:
            members = tc.walk(data)
        except (AssertionError, ValueError):
            continue  # a damaged crafted archive: whole, it is a seed already
        for name, flag, size, h, body in members:
            headers.append(h)
            if flag in ("x", "g"):
                records.append(body)
    maps = [b"3\n0\n1024\n299520\n1536\n600000\n0\n", b"1\n", b"2\n0\n"]
    seeds = {
        "read_header_fuzz": archives,
        "format_fuzz": headers + maps,
        "xheader_fuzz": records,
        "velin_request_fuzz": velin_streams(),
    }
    for target, inputs in seeds.items():
        directory = Path(out) / target
        directory.mkdir(parents=True, exist_ok=True)
        for data in inputs:
            (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
