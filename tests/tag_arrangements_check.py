#!/usr/bin/env python3
"""Songs and tags in random arrangements (ID3v2 at the start, between songs
and two in a row; APEv2 with and without its header; Lyrics3v2; ID3v1),
their text holding CR LF pairs or not, each whole, CR-lost, careful-cooked
and blind-cooked, through the plain repair and -g, into a new file and in
place: whenever kelbrin exits 0 the file it leaves must be the original,
byte for byte.

Usage: tag_arrangements_check.py KELBRIN FIXTURE_DIR SAMPLE_MP3 [COUNT] [SEED]"""
import os
import random
import struct
import subprocess
import sys
import tempfile


def without_id3v2(song):
    if song[:3] != b"ID3":
        return song
    size = (song[6] & 127) << 21 | (song[7] & 127) << 14 | (song[8] & 127) << 7 | song[9] & 127
    return song[10 + size:]


def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])


def id3v2(text):
    body = b"\0" + text
    frame = b"TIT2" + struct.pack(">I", len(body)) + b"\0\0" + body
    return b"ID3\x03\x00\x00" + syncsafe(len(frame)) + frame


def ape(text, with_header):
    items = struct.pack("<II", len(text), 0) + b"Title\0" + text
    size = len(items) + 32
    def record(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, size, 1, flags) + b"\0" * 8
    return (record(0xA0000000) if with_header else b"") + items + record(0x80000000 if with_header else 0)


def id3v1(text):
    return b"TAG" + text[:30].ljust(30, b"\0") + b"\0" * 94 + b"\x0c"


def lyrics3(text):
    body = b"LYRICSBEGIN" + b"LYR" + b"%05d" % len(text) + text
    return body + b"%06d" % len(body) + b"LYRICS200"


TEXTS = [b"a\r\nb", b"one\r\ntwo\r\nthree", b"plain", b"x\ny\r\n", b"\r\n"]


def arrangement(r, songs):
    parts, names = [], []
    def add(data, name):
        parts.append(data)
        names.append(name)
    def song():
        k = r.randrange(len(songs))
        add(songs[k], "song%d" % k)
    def tag(make, name, *extra):
        text = r.choice(TEXTS)
        add(make(text, *extra), "%s:%r" % (name, text))
    if r.random() < 0.6:
        tag(id3v2, "id3v2")
    if r.random() < 0.2:
        tag(id3v2, "id3v2")
    song()
    if r.random() < 0.3:
        if r.random() < 0.5:
            tag(id3v2, "id3v2")
        song()
    if r.random() < 0.3:
        header = r.random() < 0.5
        tag(ape, "ape" if header else "ape-footer-only", header)
    if r.random() < 0.2:
        tag(lyrics3, "lyrics3")
        tag(id3v1, "id3v1")
    elif r.random() < 0.3:
        tag(id3v1, "id3v1")
    return b"".join(parts), " ".join(names)


DAMAGES = {
    "whole": lambda d: d,
    "CRs lost": lambda d: d.replace(b"\r\n", b"\n"),
    "careful": lambda d: d.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"),
    "blind": lambda d: d.replace(b"\n", b"\r\n"),
}


NEW_FILE = [["-g"], []]
IN_PLACE = [["-i", "-g"], ["-i"]]  # each run syncs: every fourth arrangement


def main():
    kelbrin, fixtures, sample = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    r = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    vbr = open(os.path.join(fixtures, "vbr-44k-mono-id3v1.mp3"), "rb").read()
    songs = [without_id3v2(open(os.path.join(fixtures, "cbr-44k-stereo-id3v2.mp3"), "rb").read()),
             vbr[:-128] if vbr[-128:-125] == b"TAG" else vbr,
             open(sample, "rb").read()]
    failures = 0
    # In place, each run syncs the file before it renames it: tmpfs makes that cheap.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="kelbrin-tags-", dir=shm) as work:
        source, target = os.path.join(work, "in.mp3"), os.path.join(work, "out.mp3")
        runs = 0
        for index in range(count):
            original, names = arrangement(r, songs)
            modes = NEW_FILE + (IN_PLACE if index % 4 == 0 else [])
            for damage, make in DAMAGES.items():
                with open(source, "wb") as f:
                    f.write(make(original))
                for mode in modes:
                    runs += 1
                    if os.path.exists(target):
                        os.unlink(target)
                    if "-i" in mode:
                        with open(target, "wb") as f:
                            f.write(make(original))
                    operands = [target] if "-i" in mode else [source, target]
                    run = subprocess.run([kelbrin, "-q", *mode, *operands], capture_output=True)
                    if run.returncode != 0:
                        continue
                    if open(target, "rb").read() != original:
                        failures += 1
                        print("FAIL: %s, %s, kelbrin %s: status 0, the file left is not the original"
                              % (names, damage, " ".join(mode) or "(plain)"))
    print("%d arrangements x %d damages, %d runs: %d failures" % (count, len(DAMAGES), runs, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
