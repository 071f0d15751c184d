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


# Reading by hand what the peer reads only in part: the records of pax
# extended headers and the pax sparse forms, whose keywords are this
# system's own.


def record(keyword, value):
    """One extended-header record (KEYWORD and VALUE as bytes, or anything
    else as its text), its length counting its own digits."""
    body = b" %s=%s\n" % tuple(v if isinstance(v, bytes) else str(v).encode()
                               for v in (keyword, value))
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length = len(b"%d" % length) + len(body)
    return b"%d" % length + body


def records(text):
    """The (keyword, value bytes) records of an extended header's data, in order."""
    out, pos = [], 0
    while pos < len(text) and text[pos:pos + 1] != b"\0":
        length = int(text[pos:text.index(b" ", pos)])
        record = text[pos:pos + length]
        assert record.endswith(b"\n"), record
        keyword, _, value = record[record.index(b" ") + 1:-1].partition(b"=")
        out.append((keyword.decode(), value))
        pos += length
    return out


def own_records(data, m):
    """The records of the 'x' member in front of the peer's member M."""
    h = data[m.offset:m.offset + 512]
    if h[156:157] != b"x":
        return []
    size = int(h[124:136].strip(b"\0 "), 8)
    return records(data[m.offset + 512:m.offset + 512 + size])


def sparse_map(data, m):
    """(real name, real size, [(offset, length)], offset of the first data
    byte) of a pax sparse member M, or None for any other member."""
    recs = own_records(data, m)
    keys = dict(recs)
    stored = m.offset_data
    if "KEB.sparse.major" in keys:  # 1.0: the map leads the data, in lines
        lines, pos = [], stored
        count = None
        while count is None or len(lines) < 2 * count:
            end = data.index(b"\n", pos)
            if count is None:
                count = int(data[pos:end])
            else:
                lines.append(int(data[pos:end]))
            pos = end + 1
        pairs = list(zip(lines[::2], lines[1::2]))
        stored = pos + -(pos - stored) % 512
        return keys["KEB.sparse.name"].decode(), int(keys["KEB.sparse.realsize"]), pairs, stored
    if "KEB.sparse.map" in keys:  # 0.1: one comma-separated record
        numbers = [int(n) for n in keys["KEB.sparse.map"].split(b",")]
        pairs = list(zip(numbers[::2], numbers[1::2]))
        return keys["KEB.sparse.name"].decode(), int(keys["KEB.sparse.size"]), pairs, stored
    if "KEB.sparse.offset" in keys:  # 0.0: offset and length records in turn
        numbers = [int(v) for k, v in recs if k in ("KEB.sparse.offset", "KEB.sparse.numbytes")]
        pairs = list(zip(numbers[::2], numbers[1::2]))
        return m.name, int(keys["KEB.sparse.size"]), pairs, stored
    return None


def member_data(t, data, m):
    """(name, contents) of the peer's regular member M of T, read from the
    archive bytes DATA: a pax sparse member is expanded by hand from its map
    under its real name."""
    found = sparse_map(data, m)
    if found is None:
        return m.name, t.extractfile(m).read()
    name, size, pairs, pos = found
    file = bytearray(size)
    for offset, length in pairs:
        file[offset:offset + length] = data[pos:pos + length]
        pos += length
    return name, bytes(file)


def peer_files(data):
    """{name: contents} of the regular members of archive DATA."""
    import io
    import tarfile
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return dict(member_data(t, data, m) for m in t if m.isreg())


def walk(data):
    """(name, typeflag, size, header, data) of each member of DATA, found by
    the size fields alone and with each checksum checked by hand; the data
    of the last member may be cut short, as at the end of a volume."""
    out, pos = [], 0
    while pos + 512 <= len(data) and data[pos:pos + 512] != bytes(512):
        h = data[pos:pos + 512]
        assert int(h[148:156].strip(b"\0 "), 8) == sum(h[:148]) + 8 * 32 + sum(h[156:]), pos
        size = int(h[124:136].strip(b"\0 ") or b"0", 8)
        out.append((h[:100].rstrip(b"\0").decode(), h[156:157].decode(), size, h,
                    data[pos + 512:pos + 512 + size]))
        pos += 512 + -(-size // 512) * 512
    return out
