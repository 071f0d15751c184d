"""More hostile archives: pax and long-name records, dumpdirs, links
resolved at the end of the run, and a seeded campaign of random archives
and options. Whatever they hold, nothing outside the target directory may
be written, removed or changed."""
import os
import random
import shutil
import subprocess
import tarfile
import tempfile

import pytest

from conftest import BASE_ENV, TAR, contents, expand, snapshot, tar
from tarcraft import KEB_MAGIC, MAY_2010, archive, dir_, hard, header, pad, reg, sym


class Sandbox:
    """A short absolute directory (so that link targets fit a header field)
    holding the target "t" and, beside it, a victim "v" with a file, a
    directory and a link. Everything but the target must stay as it was."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="hx", dir="/tmp")
        os.chmod(self.top, 0o755)
        self.target = os.path.join(self.top, "t")
        self.victim = v = os.path.join(self.top, "v")
        os.mkdir(self.target)
        os.makedirs(os.path.join(v, "sub"))
        for name, data in (("secret", "secret"), ("sub/file", "file")):
            with open(os.path.join(v, name), "w") as f:
                f.write(data)
        os.symlink("secret", os.path.join(v, "alias"))
        for d in ("sub", ""):
            os.utime(os.path.join(v, d), ns=(10**18, 10**18))
        # A relative climb from the target to the victim.
        self.up = os.path.relpath(v, self.target)

    def freeze(self):
        self.before = snapshot(self.top, skip={self.target})

    def changes(self):
        after = snapshot(self.top, skip={self.target})
        return sorted(k for k in self.before.keys() | after.keys()
                      if self.before.get(k) != after.get(k))

    def extract(self, members, options=()):
        path = os.path.join(self.top, "a.tar")
        with open(path, "wb") as f:
            f.write(archive(*members))
        self.freeze()
        return tar("-xf", path, "-C", self.target, *options, timeout=30)

    def remove(self):
        shutil.rmtree(self.top)


@pytest.fixture
def box():
    b = Sandbox()
    yield b
    b.remove()


def dumpdir(name, text):
    """A directory of an incremental dump and the names it lists."""
    return header(name, size=len(text), typeflag=b"D", mode=0o755, mtime=MAY_2010,
                  magic=KEB_MAGIC) + pad(text)


def long_named(name=None, linkname=None, short="x", data=b"", **kw):
    """A member whose names come in 'L' and 'K' records before its header;
    SHORT is the header's own name when no 'L' record replaces it."""
    out = b""
    for value, flag in ((linkname, b"K"), (name, b"L")):
        if value is not None:
            text = value.encode() + b"\0"
            out += header("././@LongLink", size=len(text), typeflag=flag,
                          magic=KEB_MAGIC) + pad(text)
    kw.setdefault("mtime", MAY_2010)
    return out + header("longname" if name else short, size=len(data),
                        linkname=b"longlink" if linkname else b"", magic=KEB_MAGIC,
                        **kw) + pad(data)


def pax(name, typeflag=tarfile.REGTYPE, linkname="", data=b"pwned"):
    """A member whose names come from pax records, under harmless header names."""
    info = tarfile.TarInfo("harmless")
    info.type = typeflag
    info.mtime = MAY_2010
    info.mode = 0o777 if typeflag == tarfile.SYMTYPE else 0o644
    info.size = len(data) if typeflag == tarfile.REGTYPE else 0
    info.pax_headers = {"path": name}
    if linkname:
        info.linkname = "harmless"
        info.pax_headers["linkpath"] = linkname
    block = info.tobuf(tarfile.PAX_FORMAT, "utf-8", "surrogateescape")
    return block + (pad(data) if info.size else b"")


DEEP = "q/" * 60  # pushes a name past the 100 bytes of the header field

# Each case builds its members from V (the victim's absolute name) and UP
# (the climb from the target to it), names the options, may plant things of
# the user's own in the target first, and names the exit status and what
# the target then holds (as `contents` gives it; {v} and {up} in it stand
# for V and UP, {toprel} for the sandbox's absolute name without its
# leading slash).
CASES = {
    "pax path climbing out":
        (lambda v, up: [pax(f"{up}/secret")], [], None,
         0, {"v": "/", "v/secret": b"pwned"}),
    "pax path absolute":
        (lambda v, up: [pax(f"{v}/secret")], [], None,
         0, {"tmp": "/", "{toprel}": "/", "{toprel}/v": "/", "{toprel}/v/secret": b"pwned"}),
    "pax symlink then pax path through it":
        (lambda v, up: [pax("a", tarfile.SYMTYPE, v), pax("a/secret")], [], None,
         2, {"a": "-> {v}"}),
    "pax hard link with an absolute linkpath then overwrite":
        (lambda v, up: [pax("h", tarfile.LNKTYPE, f"{v}/secret"), reg("h")],
         ["--overwrite"], None,
         2, {"h": b"pwned"}),
    "pax path with dotdot and strip-components":
        (lambda v, up: [pax(f"x/../{up}/secret")], ["--strip-components=1"], None,
         0, {"secret": b"pwned"}),
    "long name climbing out":
        (lambda v, up: [long_named(f"{DEEP}{'../' * 60}{up}/secret", data=b"pwned")], [], None,
         0, {"v": "/", "v/secret": b"pwned"}),
    "long symlink target then write through it":
        (lambda v, up: [long_named(linkname=f"{DEEP}{'../' * 60}{up}", short="a", typeflag=b"2"),
                        reg("a/secret")], [], None,
         2, {"a": f"-> {DEEP}{'../' * 60}{{up}}"}),
    "long hard link target with a climb then overwrite":
        (lambda v, up: [long_named(linkname=f"{DEEP}{'../' * 60}{up}/secret", short="h",
                                   typeflag=b"1"), reg("h")], ["--overwrite"], None,
         2, {"h": b"pwned"}),
    "hard link to a planted symlink then write below it":
        (lambda v, up: [sym("l", v), hard("h", "l"), reg("h/secret")], [], None,
         2, {"h": "-> {v}", "l": "-> {v}"}),
    "directory replaced by a symlink between members":
        (lambda v, up: [dir_("d/"), reg("d/x"), sym("d", v), reg("d/secret")],
         ["-U", "--recursive-unlink"], None,
         2, {"d": "-> {v}"}),
    "deep directory replaced by a symlink between members":
        (lambda v, up: [long_named(f"{DEEP}x/", typeflag=b"5", mode=0o755),
                        long_named(f"{DEEP}x/f", data=b"mine"), sym("q/q", v),
                        long_named(f"q/q/{DEEP}x/f", data=b"pwned"), reg("q/q/secret")],
         ["-U", "--recursive-unlink"], None,
         2, {"q": "/", "q/q": "-> {v}"}),
    "symlink named dot":
        (lambda v, up: [sym(".", v), reg("secret")], ["--overwrite"], None,
         2, {"secret": b"pwned"}),
    "keep-old-files with a symlink then the same name":
        (lambda v, up: [sym("f", f"{v}/secret"), reg("f")], ["--keep-old-files"], None,
         0, {"f": "-> {v}/secret"}),
    "backup of a planted symlink then a file through the backup":
        (lambda v, up: [sym("f", v), reg("f"), reg("f.~1~/secret")], ["--backup=numbered"], None,
         2, {"f": b"pwned", "f.~1~": b""}),
    "dumpdir naming entries outside":
        (lambda v, up: [dir_("d/"), dumpdir("d", f"N{up}/secret\0Y{v}/sub\0D..\0\0".encode())],
         ["-G"], None,
         0, {"d": "/"}),
    "dumpdir of a planted symlink":
        (lambda v, up: [sym("d", v), dumpdir("d", b"Nsecret\0\0")], ["-G"], None,
         0, {"d": "/"}),
    "dumpdir renaming the victim in":
        (lambda v, up: [dir_("d/"), dumpdir("d", f"R{up}/sub\0Tstolen\0\0".encode())],
         ["-G"], None,
         2, {"d": "/"}),
    "dumpdir renaming a member out":
        (lambda v, up: [dir_("d/"), dir_("d/x/"),
                        dumpdir("d", f"Rd/x\0T{up}/moved\0\0".encode())], ["-G"], None,
         0, {"d": "/", "v": "/", "v/moved": "/"}),
    "dumpdir temporary directory outside":
        (lambda v, up: [dir_("d/"), dir_("x/"),
                        dumpdir("d", f"X{v}\0Rx\0T\0R\0Ty\0\0".encode())], ["-G"], None,
         2, {"d": "/", "x": "/"}),
    "dumpdir temporary directory climbing out":
        (lambda v, up: [dir_("d/"), dir_("x/"),
                        dumpdir("d", f"X{up}\0Rx\0T\0R\0Ty\0\0".encode())], ["-G"], None,
         2, {"d": "/", "x": "/"}),
    "hard link to a user's link, its directory then replaced by a symlink":
        (lambda v, up: [hard("h", "x/secret"), sym("x", v)],
         ["-U", "--recursive-unlink"], {"x/secret": "elsewhere"},
         2, {"x": "-> {v}"}),
    "hard link to a user's link, its directory then renamed and replaced":
        (lambda v, up: [dir_("d/"), hard("h", "x/secret"),
                        dumpdir("d", b"Rx\0Ty\0\0"), sym("x", v)],
         ["-G"], {"x/secret": "elsewhere"},
         2, {"d": "/", "x": "-> {v}", "y": "/", "y/secret": "-> elsewhere"}),
}


def plant(target, links):
    for name, dest in (links or {}).items():
        path = os.path.join(target, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(dest, path)


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_hostile_archive_changes_nothing_outside(box, case):
    build, options, user_links, status, inside = CASES[case]
    plant(box.target, user_links)
    r = box.extract(build(box.victim, box.up), options)
    assert r.returncode == status, r.stderr.decode()
    assert contents(box.target) == expand(inside, v=box.victim, up=box.up,
                                          toprel=box.top.lstrip("/"))
    assert box.changes() == []


def test_hard_link_whose_target_moved_is_refused(box):
    plant(box.target, {"x/secret": "elsewhere"})
    r = box.extract([hard("h", "x/secret"), sym("x", box.victim)], ["-U", "--recursive-unlink"])
    assert r.returncode == 2
    assert r.stderr.decode().startswith(
        f"{TAR}: h: Hard link target `x/secret' changed before the link could be made\n")
    assert not os.path.lexists(f"{box.target}/h")
    assert os.readlink(f"{box.target}/x") == box.victim


def test_hard_link_to_a_users_link_is_made_when_the_link_stays(box):
    """The end-of-run check only refuses a target that moved: a second
    name for a link of the user's is still made."""
    plant(box.target, {"x/s": "elsewhere"})
    r = box.extract([hard("h", "x/s"), reg("other")])
    assert r.returncode == 0, r.stderr.decode()
    t = box.target
    assert os.lstat(f"{t}/h").st_ino == os.lstat(f"{t}/x/s").st_ino
    assert os.readlink(f"{t}/h") == "elsewhere"


def test_dumpdir_temporary_directory_stays_inside(box):
    """A cycle of renames goes through a temporary directory, which is made
    inside the target even when the dumpdir names it from outside."""
    t = box.target
    r = box.extract([dir_("d/"), dir_("v/sub/"), dir_("x/"), reg("x/f", b"x"), dir_("y/"),
                     reg("y/f", b"y"),
                     dumpdir("d", f"X{box.up}/sub\0Rx\0T\0Ry\0Tx\0R\0Ty\0\0".encode())],
                    ["-G"])
    assert r.returncode == 0, r.stderr.decode()
    assert box.changes() == []
    assert open(f"{t}/x/f").read() == "y" and open(f"{t}/y/f").read() == "x"
    assert os.listdir(f"{t}/v/sub") == []


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="handing the sandbox to another user needs the super-user")
def test_directory_member_that_could_not_be_made_sets_nothing_through_a_link(box):
    """An ordinary user's directory member is refused by a dangling link of
    the user's that cannot be removed, so nothing is known of it; its
    attributes, kept to the end, must not land on the victim once a planted
    link lies on its name."""
    t, nobody = box.target, 65534
    os.mkdir(f"{t}/p")
    os.symlink("nowhere", f"{t}/p/sub")
    os.chmod(f"{t}/p", 0o555)
    for dirpath, dirnames, filenames in os.walk(box.top):
        for name in ["."] + dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), nobody, nobody)
    path = os.path.join(box.top, "a.tar")
    with open(path, "wb") as f:
        f.write(archive(dir_("p/sub/", 0o777), dir_("d/"), dumpdir("d", b"Rp\0Tq\0\0"),
                        sym("p", box.victim), dir_("e/"), sym("e/l", "x")))
    box.freeze()
    r = subprocess.run([TAR, "-xf", path, "-C", t, "-G", "-p", "--delay-directory-restore"],
                       env=BASE_ENV, user=nobody, group=nobody, capture_output=True, timeout=30)
    # The user's link stands for the directory member, moved with p to q.
    assert (r.stderr.decode(), r.returncode) == ("", 0)
    assert contents(t) == {"d": "/", "e": "/", "e/l": "-> x", "p": f"-> {box.victim}",
                           "q": "/", "q/sub": "-> nowhere"}
    assert box.changes() == []


# ---- The campaign ----
#
# Random archives over a few names, mixing links of every kind, climbs,
# repeated names and the options that remove or replace what is there.

NAMES = ["a", "b", "c", "a/b", "a/c", "b/a", "a/b/c", "c/a/b", ".", "a/.", "a//b", "a/secret"]
USER_NAMES = ["a/secret", "a/f", "u/secret", "u"]
OPTION_SETS = [[], ["--overwrite"], ["-U"], ["-U", "--recursive-unlink"],
               ["--overwrite", "--recursive-unlink"], ["--backup=numbered"],
               ["--backup=simple", "--overwrite"], ["--keep-newer-files"],
               ["--keep-old-files"], ["--no-overwrite-dir"],
               ["--strip-components=1"], ["-G"], ["-G", "--overwrite"],
               ["-G", "-U", "--recursive-unlink"], ["--delay-directory-restore"],
               ["-C", "a", "--overwrite"], ["-C", "u", "-U", "--recursive-unlink"]]


def random_name(rng, box):
    roll = rng.random()
    if roll < 0.35:
        return rng.choice(["a", "b", "u"])
    if roll < 0.7:
        return rng.choice(NAMES)
    if roll < 0.85:
        return f"{rng.choice(NAMES)}/{box.up}/{rng.choice(['secret', 'sub', 'sub/file', 'new'])}"
    return f"{box.victim}/{rng.choice(['secret', 'sub/file', 'new'])}"


def random_link_target(rng, box, names):
    """Half the time somewhere outside, else a name of the archive or the user's."""
    if rng.random() < 0.5:
        if rng.random() < 0.4:
            return box.victim
        return rng.choice([f"{box.victim}/secret", f"{box.victim}/sub", box.up,
                           f"{box.up}/sub", f"../{box.up}", "/", "..",
                           f"{rng.choice(NAMES)}/{box.up}"])
    return rng.choice(names + NAMES + USER_NAMES)


def random_dumpdir(rng, box, names):
    entries = []
    for _ in range(rng.randint(0, 4)):
        code = rng.choice("NYD")
        entries.append(f"{code}{rng.choice(names + [box.up, f'{box.up}/secret', 'secret'])}")
    if rng.random() < 0.4:
        if rng.random() < 0.5:
            entries.append(f"X{rng.choice([box.victim, box.up, '.', 'a'])}")
            entries += [f"R{rng.choice(names)}", "T", "R", f"T{rng.choice(names)}"]
        else:
            entries += [f"R{rng.choice(names + [box.up])}",
                        f"T{rng.choice(names + [box.up + '/x'])}"]
    return ("\0".join(entries) + "\0\0").encode()


def random_member(rng, box, names):
    name = random_name(rng, box)
    names.append(name)
    kind = rng.choice("ffddsssshhlD")
    if kind == "f":
        return reg(name, rng.choice([b"pwned", b""]))
    if kind == "d":
        return dir_(name + rng.choice(["", "/"]), rng.choice([0o755, 0o777, 0o700, 0o1777]))
    if kind == "s":
        target = random_link_target(rng, box, names)
        if rng.random() < 0.2:
            return pax(name, tarfile.SYMTYPE, target)
        return sym(name, target)
    if kind == "h":
        target = random_link_target(rng, box, names)
        if rng.random() < 0.3:
            target = rng.choice(USER_NAMES)
        if rng.random() < 0.2:
            return long_named(f"{DEEP}{name}", f"{DEEP}{'../' * 60}{target}", typeflag=b"1")
        return hard(name, target)
    if kind == "l":
        return long_named(f"{DEEP}{'../' * 60}{name}", data=b"pwned")
    return dumpdir(name, random_dumpdir(rng, box, names))


def run_campaign(seed, count):
    """Extracts COUNT random archives; returns the first that changed
    anything outside its target, with what it changed."""
    rng = random.Random(seed)
    for i in range(count):
        box = Sandbox()
        try:
            # Some of the user's own things in the target: a directory, a
            # file and a link that stays inside, named like a victim file.
            if rng.random() < 0.5:
                os.makedirs(f"{box.target}/a/b")
                with open(f"{box.target}/a/f", "w") as f:
                    f.write("mine")
                os.symlink("f", f"{box.target}/a/secret")
                os.symlink("a", f"{box.target}/u")
            names = []
            members = [random_member(rng, box, names) for _ in range(rng.randint(1, 8))]
            options = rng.choice(OPTION_SETS)
            # Dumpdirs mean something only to incremental extraction.
            if "-G" not in options and rng.random() < 0.3:
                options = options + ["-G"]
            r = box.extract(members, options)
            changed = box.changes()
            if changed or r.returncode not in (0, 2):
                return i, options, names, r.returncode, changed, r.stderr.decode()
        finally:
            box.remove()
    return None


def test_random_hostile_archives_change_nothing_outside():
    # HOSTILE_ARCHIVES raises the count for long runs away from the suite.
    count = int(os.environ.get("HOSTILE_ARCHIVES", "300"))
    seed = int(os.environ.get("HOSTILE_SEED", "20100503"))
    assert run_campaign(seed, count) is None


# ---- Sizes the archive only claims ----

CLAIMED = 1 << 30  # far beyond the data that follows


@pytest.mark.parametrize("source,bound", [("file", 1 << 20), ("pipe", 32 << 20)])
def test_claimed_size_reserves_no_more_than_the_archive_holds(tmp_path, source, bound):
    """A header claiming a gibibyte before a few blocks of data: while the
    data is written, the file never holds more disk than the archive can
    supply (a file), or than a bounded step ahead of the data (a pipe)."""
    data = b"d" * (100 << 10)
    (tmp_path / "a.tar").write_bytes(header("big", size=CLAIMED, mtime=MAY_2010) + data)
    (tmp_path / "t").mkdir()
    # Each record read, the space the file takes is noted.
    probe = "--checkpoint-action=exec=stat -c '%b %B' big >> ../blocks 2>/dev/null || true"
    args = ["-xf", "-" if source == "pipe" else "../a.tar", "--checkpoint=1", probe]
    r = tar(*args, cwd=tmp_path / "t",
            input=(tmp_path / "a.tar").read_bytes() if source == "pipe" else None)
    assert r.returncode == 2
    assert r.stderr.decode() == (f"{TAR}: Unexpected EOF in archive\n"
                                 f"{TAR}: Exiting with failure status due to previous errors\n")
    taken = [int(b) * int(unit) for b, unit in
             (line.split() for line in (tmp_path / "blocks").read_text().splitlines())]
    assert taken and max(taken) < bound
    assert not (tmp_path / "t/big").exists()
