"""Builds archive bytes by hand, field by field, for tests that need exact
or deliberately damaged headers."""

KEB_MAGIC = b"ustar  \0"      # magic and version of the keb formats
USTAR_MAGIC = b"ustar\x0000"   # magic "ustar\0" and version "00"


def octal(value, width):
    """WIDTH-1 zero-padded octal digits and a NUL."""
    return b"%0*o\0" % (width - 1, value)


def field(value, width):
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, int):
        value = octal(value, width)
    assert len(value) <= width, (value, width)
    return value.ljust(width, b"\0")


def header(name, size=0, typeflag=b"0", mode=0o644, uid=0, gid=0, mtime=0,
           linkname=b"", magic=USTAR_MAGIC, uname=b"", gname=b"",
           devmajor=0, devminor=0, tail=b"", chksum=None):
    """One 512-byte header block. Numeric arguments may be bytes to store
    raw field contents. TAIL fills offsets 345..511."""
    block = b"".join([
        field(name, 100), field(mode, 8), field(uid, 8), field(gid, 8),
        field(size, 12), field(mtime, 12), b" " * 8, field(typeflag, 1),
        field(linkname, 100), magic.ljust(8, b"\0")[:8], field(uname, 32),
        field(gname, 32), field(devmajor, 8), field(devminor, 8),
        tail.ljust(167, b"\0"),
    ])
    assert len(block) == 512
    if chksum is None:
        chksum = b"%06o\0 " % sum(block)
    return block[:148] + chksum + block[156:]


def pad(data):
    """DATA padded with zeros to whole blocks."""
    return data + b"\0" * (-len(data) % 512)


def member(name, data=b"", **kw):
    return header(name, size=len(data), **kw) + pad(data)


def archive(*members, eot=True, record_size=10240):
    """The members, the end-of-archive marker, padded to whole records."""
    body = b"".join(members) + (b"\0" * 1024 if eot else b"")
    if record_size:
        body += b"\0" * (-len(body) % record_size)
    return body


# The members of hostile archives: links, directories and files, all dated
# MAY_2010.
MAY_2010 = 1272715200


def sym(name, target):
    return header(name, typeflag=b"2", linkname=target, mode=0o777, mtime=MAY_2010)


def hard(name, target):
    return header(name, typeflag=b"1", linkname=target, mtime=MAY_2010)


def dir_(name, mode=0o755):
    return header(name, typeflag=b"5", mode=mode, mtime=MAY_2010)


def reg(name, data=b"pwned", mode=0o644):
    return member(name, data, mode=mode, mtime=MAY_2010)
