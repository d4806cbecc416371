"""An independent, deliberately simple model of the conversion, used as the
oracle by the soak script: table bytes in, CSV bytes (or an error text) out.
It reads the whole table into memory, so it is only for test-sized tables."""

import struct

WHITE_SEQUENCES = [bytes([b]) for b in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20)] + [
    b"\xc2\x85", b"\xc2\xa0", b"\xe1\x9a\x80",
] + [b"\xe2\x80" + bytes([b]) for b in range(0x80, 0x8B)] + [
    b"\xe2\x80\xa8", b"\xe2\x80\xa9", b"\xe2\x80\xaf", b"\xe2\x81\x9f", b"\xe3\x80\x80",
]


def trim(raw):
    changed = True
    while changed and raw:
        changed = False
        for seq in WHITE_SEQUENCES:
            if raw.startswith(seq):
                raw = raw[len(seq):]
                changed = True
                break
    changed = True
    while changed and raw:
        changed = False
        for seq in WHITE_SEQUENCES:
            if raw.endswith(seq):
                # A trailing match must be a whole character: the bytes
                # before a multi-byte sequence cannot be part of it, since
                # continuation bytes never start these sequences.
                raw = raw[:-len(seq)]
                changed = True
                break
    return raw


def civil_from_days(z):
    z += 719468
    era = (z if z >= 0 else z - 146096) // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return (y + 1 if m <= 2 else y), m, d


def julian_text(julian, millis):
    if julian < 2440588:
        return b""
    seconds = (julian - 2440588) * 86400 + millis // 1000
    days, rem = divmod(seconds, 86400)
    y, m, d = civil_from_days(days)
    return ("%04d-%02d-%02d %02d:%02d:%02d" % (y, m, d, rem // 3600, rem // 60 % 60, rem % 60)).encode()


def field_text(ftype, raw):
    value = trim(raw)
    if ftype == ord("D"):
        return value[:4] + b"-" + value[4:6] + b"-" + value[6:8] if len(value) == 8 else value
    if ftype == ord("L"):
        if not value:
            return b""
        if value[0:1] in b"TtYy":
            return b"true"
        if value[0:1] in b"FfNn":
            return b"false"
        return value
    if ftype == ord("T"):
        if len(raw) < 8:
            return value
        julian, millis = struct.unpack("<II", raw[:8])
        return b"" if julian == 0 else julian_text(julian, millis)
    if ftype == ord("I"):
        if len(raw) < 4:
            return value
        return str(struct.unpack("<i", raw[:4])[0]).encode()
    return value


def csv_field(text):
    if not text:
        return b""
    quote = (text == b"\\." or any(c in text for c in b"\n\r\",") or
             any(text.startswith(seq) for seq in WHITE_SEQUENCES))
    if not quote:
        return text
    return b'"' + text.replace(b'"', b'""') + b'"'


def csv_line(texts):
    return b",".join(csv_field(t) for t in texts) + b"\n"


def convert(data):
    """Returns (csv_bytes, written, skipped) or raises ValueError with the
    service's error text."""
    if len(data) < 32:
        raise ValueError("invalid DBF header: " + ("EOF" if not data else "unexpected EOF"))
    records, header_size, record_size = struct.unpack("<IHH", data[4:12])
    if header_size < 33:
        raise ValueError("invalid DBF header size")
    if record_size == 0:
        raise ValueError("invalid DBF record size")
    count = (header_size - 33) // 32
    fields = []
    pos = 32
    offset = 1
    for k in range(count):
        if pos < len(data) and data[pos] == 0x0D:
            break
        d = data[pos:pos + 32]
        if len(d) < 32:
            raise ValueError("invalid field descriptor %d: %s" % (k + 1, "EOF" if not d else "unexpected EOF"))
        name = d[:11].rstrip(b"\x00 ")
        fields.append((name, d[11], d[16], offset))
        offset += d[16]
        pos += 32
    else:
        if pos >= len(data):
            raise ValueError("invalid DBF field terminator: EOF")
    out = [csv_line([f[0] for f in fields])]
    written = skipped = 0
    for i in range(records):
        start = header_size + i * record_size
        rec = data[start:start + record_size]
        if len(rec) < record_size:
            raise ValueError("read record %d: %s" % (i + 1, "EOF" if not rec else "unexpected EOF"))
        if rec[0:1] == b"*":
            skipped += 1
            continue
        texts = []
        for name, ftype, length, off in fields:
            if off + length > record_size:
                raise ValueError("read record %d: field %s exceeds record boundary"
                                 % (i + 1, name.decode("latin-1")))
            texts.append(field_text(ftype, rec[off:off + length]))
        out.append(csv_line(texts))
        written += 1
    return b"".join(out), written, skipped
