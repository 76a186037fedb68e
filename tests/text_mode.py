"""What text-mode handling does to bytes, for the corpus checks (the same
rules as tests/texts.h and tests/damage.cpp)."""


def careful(data):
    """Careful cooking: a CR before every LF that does not follow one."""
    out = bytearray()
    for byte in data:
        if byte == 0x0A and (not out or out[-1] != 0x0D):
            out.append(0x0D)
        out.append(byte)
    return bytes(out)


def lost(data):
    """CRs lost: every CR LF became LF."""
    return data.replace(b"\r\n", b"\n")
