#!/usr/bin/env python3
"""Makes the inputs that cost the guided repair the most, carefully cooked
(the CR LF pairs they held keep their CR; every other LF gets one), so that
the plain repair leaves them short:

  layer2  MPEG-1 Layer II frames (192 kbit/s), every one 1-3 bytes short,
          an LF every few bytes: many places for few CRs in every frame;
  layer3  MPEG-1 Layer III frames (128 kbit/s), every third one 1-3 bytes
          short, an LF every few bytes;
  id3v2   an ID3v2.3 tag of SIZE bytes that comes up 2 bytes short, its
          frames with an LF every few bytes, then Layer III frames;
  id3v2-huge  the same, every frame declaring a size larger than the tag.
  jpeg-cover  an ID3v2.3 tag holding the largest front cover the guided
          repair decodes (a photograph at 2720 x 1530, best quality, about
          1.9 MB: its CR LF pairs lose their CR), then SIZE bytes of Layer
          III frames, every 50th short. Needs ffmpeg and mate-backgrounds.
  jpeg-covers  the same with 24 covers of the photograph at 1400 x 788.

Fixed seed: the same bytes every time.
Usage: bench/worst_case.py layer2|layer3|id3v2|id3v2-huge|jpeg-cover|jpeg-covers SIZE OUT [--as-is]
(--as-is: the original, not cooked)
"""

import random
import re
import struct
import sys

SEED = 20261217
NO_LINE_BYTES = bytes.maketrans(b"\n\r", b"UU")


def body_with_lfs(generator, length, crs):
    """`length` random bytes with an LF every 2-8 bytes, `crs` of them after a CR."""
    body = bytearray(generator.randbytes(length).translate(NO_LINE_BYTES))
    lfs = []
    at = generator.randint(1, 4)
    while at < length:
        body[at] = 0x0A
        lfs.append(at)
        at += generator.randint(2, 8)
    for lf in generator.sample(lfs[1:], min(crs, len(lfs) - 1)):
        if body[lf - 1] != 0x0A:
            body[lf - 1] = 0x0D
    return bytes(body)


def frames(generator, size, header, length, short_every):
    """Frames of `length` bytes after `header` up to `size` bytes; every
    `short_every`-th holds 1-3 CR LF pairs (comes up short without them)."""
    out = bytearray()
    index = 0
    while len(out) + length <= size:
        crs = generator.randint(1, 3) if index % short_every == 0 else 0
        out += header + body_with_lfs(generator, length - len(header), crs)
        index += 1
    return bytes(out)


def layer2(size, generator):
    # MPEG-1 Layer II, no CRC, 192 kbit/s, 44.1 kHz, no padding, stereo: 626 bytes.
    return frames(generator, size, b"\xFF\xFD\xA0\x00", 626, 1)


def layer3(size, generator):
    # MPEG-1 Layer III, no CRC, 128 kbit/s, 44.1 kHz, no padding, joint stereo: 417 bytes.
    return frames(generator, size, b"\xFF\xFB\x90\x40", 417, 3)


def syncsafe(value):
    return bytes((value >> shift) & 0x7F for shift in (21, 14, 7, 0))


def id3v2(size, generator, declared=None):
    """A tag of `size` bytes that comes up 2 bytes short: frames of size/8
    bytes, each declaring its own length or `declared`, with an LF every few
    bytes; then Layer III frames."""
    body = bytearray()
    frame_length = max(64, size // 8)
    payload = body_with_lfs(generator, frame_length, 0)  # the same in every frame: quicker made
    while len(body) + 10 + frame_length <= size - 10:
        body += b"PRIV" + struct.pack(">I", declared or frame_length) + b"\x00\x00" + payload
    body += bytes(size - 10 - len(body))
    lfs = [m.start() for m in re.finditer(b"\n", bytes(body))]
    for lf in generator.sample(lfs[1:], min(2, len(lfs) - 1)):
        if body[lf - 1] != 0x0A:
            body[lf - 1] = 0x0D
    tag = b"ID3\x03\x00\x00" + syncsafe(len(body)) + bytes(body)
    return tag + layer3(max(16 * 417, size // 64), generator)


def id3v2_huge(size, generator):
    """As id3v2, every frame declaring more than the whole tag."""
    return id3v2(size, generator, 0x7FFFFFF0)


# A photograph (Debian's mate-backgrounds) for the cover: a drawn test
# pattern has none of a photograph's entropy-coded statistics.
PHOTO = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"


def jpeg_covers(size, generator, count=1, width=2720, quality=1):
    """`count` covers of the photograph at `width` in a tag, then `size`
    bytes of Layer III frames."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        picture = f"{work}/cover.jpg"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", PHOTO, "-vf", f"scale={width}:-2", "-q:v", str(quality),
                        picture], check=True)
        image = open(picture, "rb").read()
    tag_frames = b""
    for cover in range(count):
        body = b"\x00image/jpeg\x00\x03" + f"cover {cover}".encode() + b"\x00" + image
        tag_frames += b"APIC" + struct.pack(">I", len(body)) + b"\x00\x00" + body
    tag = b"ID3\x03\x00\x00" + syncsafe(len(tag_frames)) + tag_frames
    return tag + frames(generator, size, b"\xFF\xFB\x90\x40", 417, 50)


def jpeg_cover(size, generator):
    return jpeg_covers(size, generator)


def many_jpeg_covers(size, generator):
    return jpeg_covers(size, generator, count=24, width=1400, quality=2)


def carefully_cooked(original):
    return re.sub(rb"(?<!\r)\n", b"\r\n", original)


KINDS = {"layer2": layer2, "layer3": layer3, "id3v2": id3v2, "id3v2-huge": id3v2_huge, "jpeg-cover": jpeg_cover,
         "jpeg-covers": many_jpeg_covers}


def make(kind, size):
    generator = random.Random(SEED)
    return KINDS[kind](size, generator)


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in KINDS:
        sys.exit(__doc__.split("\n\n")[-1].strip())
    original = make(sys.argv[1], int(sys.argv[2]))
    with open(sys.argv[3], "wb") as out:
        out.write(original if sys.argv[4:] == ["--as-is"] else carefully_cooked(original))


if __name__ == "__main__":
    main()
