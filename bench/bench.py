#!/usr/bin/env python3
"""Times kelbrin side by side with the tools a user has for the same job.

Makes the data sets (fixed seed) in a temporary directory, checks that
every tool's output is right, then runs the commands in turn, round after
round (each round in a new order), and prints the median wall time of
each, the spread of the rounds (fastest-slowest) and its ratio to a plain
copy (dd bs=128K; cp -t for batch mode): the ratio of the medians, and the
median of each round's own ratio ("paired"), which a drifting load upsets
less. Peak resident memory of kelbrin is taken from the kernel's
accounting of a finished run. This is done twice: on tmpfs (/dev/shm), and
on a disk file system (--disk, by default /var/tmp), files in the page
cache in both. The directories are removed at the end.

Needs: dd, tr and cp (coreutils), dos2unix (Debian: apt-get install
dos2unix). Installs nothing; a missing peer is named and its rows are left
out.

Usage: bench/bench.py [--kelbrin build/kelbrin] [--rounds 7] [--quick] [--disk DIR] [--only tmpfs|disk]
       bench/bench.py --sync-on DIR [--rounds 7] [--quick]
       bench/bench.py --formats [--rounds 7] [--quick]
       bench/bench.py --real-size DIR [--rounds 7]
       bench/bench.py --worst-case [--rounds 3] [--quick]
       bench/bench.py --jobs DIR [--rounds 3] [--files 100]

--formats times `kelbrin -g` on careful-cooked PNG, Ogg, FLAC, ZIP and gzip files
side by side with the plain repair (the column "vs kelbrin"), on tmpfs;
the files are made with sox, oggenc, flac and Debian's JARs, and from the
music of wesnoth-1.16-music (ffmpeg), each left out where its tool or
package is missing.

--real-size DIR times `kelbrin -g` and `--check` side by side with the plain
repair on each MP3 in DIR, careful-cooked: real-size tagged files, such as
the corpus tests/real_size_corpus.sh keeps in the build tree
(build/tests/real-size-corpus/originals). Whether -g makes them whole is
that test's business; here only the time counts.

--worst-case times them on the inputs that cost the guided repair the most
(bench/worst_case.py): Layer II frames each 1-3 bytes short with an LF every
few bytes (1 MiB), Layer III frames every third one short (16 MiB), and an
ID3v2 tag of 64 MiB that comes up short (its frames' sizes true, or huge).

--jobs DIR times a library run with -j 1 and -j 2 side by side (their
ratio is the column "vs -j 1"): `--check -r` and `-g -r -t` over FILES
MP3s made from those of DIR (the real-size corpus above), careful-cooked,
the same files again and again in folders of 10 when DIR holds fewer. The
outputs of each -j are compared with those of -j 1 first.

--sync-on DIR measures, in DIR (on a disk, not tmpfs), what it costs to
have the new file on the disk when the run ends: kelbrin as it is, kelbrin
-f (which syncs before it renames) and dd with and without conv=fdatasync.
"""

import argparse
import datetime
import glob
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
SEED = 20261216


def make_typical(size):
    """Random bytes, cooked: an LF about once per 256 bytes, like compressed audio."""
    generator = random.Random(SEED)
    piece = 16 * MiB
    original = b"".join(generator.randbytes(min(piece, size - at)) for at in range(0, size, piece))
    return original, original.replace(b"\n", b"\r\n")


def make_mp3(size):
    """The bundled sample MP3 over and over: frames for --check to walk."""
    sample = open(os.path.join(os.path.dirname(__file__), "..", "sample", "tone.mp3"), "rb").read()
    original = sample * (size // len(sample))
    return original, original.replace(b"\n", b"\r\n")


def make_careful_mp3(size):
    """Two test fixtures over and over, cooked carefully: about 24 original CR LF
    pairs per MiB, as in real MP3s, whose CRs only the guided repair puts back."""
    fixtures = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures")
    unit = b"".join(open(os.path.join(fixtures, name), "rb").read()
                    for name in ("cbr-44k-stereo-id3v2.mp3", "guided-pair-cbr.mp3"))
    original = unit * (size // len(unit))
    return original, re.sub(rb"(?<!\r)\n", b"\r\n", original)


def make_mp3_as_is(size):
    """The sample MP3 as it is: a whole frame chain, a few CR LF pairs of its own."""
    original, _ = make_mp3(size)
    return original.replace(b"\r\n", b"\n"), original


def make_dense(size):
    """Short text lines: a pair in every four bytes."""
    lines = size // 4
    return b"ab\n" * lines, b"ab\r\n" * lines


def make_constant(byte):
    """One byte over and over (a flash dump, padding): no LF, nothing to repair."""
    def make(size):
        data = bytes([byte]) * size
        return data, data
    return make


def carefully_cooked(original):
    """An LF becomes CR LF only where no CR is before it."""
    return re.sub(rb"(?<!\r)\n", b"\r\n", original)


def make_png(size):
    """A PNG of about `size` bytes: a noisy gradient, image data in 8 KiB chunks."""
    import struct
    import zlib
    width = 1024
    height = max(1, size // (width * 3))
    shuffler = random.Random(SEED)
    rows = bytearray()
    for y in range(height):
        rows.append(1)  # Sub
        rows += bytes((shuffler.getrandbits(5) + (x + y) % 8) & 0xFF for x in range(width * 3))
    data = zlib.compress(bytes(rows), 6)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    for at in range(0, len(data), 8192):
        png += chunk(b"IDAT", data[at:at + 8192])
    return png + chunk(b"IEND", b"")


def encoded(work, make_wav, encode):
    """The sound `make_wav` (argv, WAV for its output) makes, encoded by `encode` (IN, OUT), or None."""
    wav = os.path.join(work, "sound.wav")
    out = os.path.join(work, "sound.out")
    try:
        subprocess.run([a.replace("WAV", wav) for a in make_wav], check=True, stderr=subprocess.DEVNULL)
        subprocess.run([a.replace("IN", wav).replace("OUT", out) for a in encode], check=True,
                       stderr=subprocess.DEVNULL)
        return read_file(out)
    except (OSError, subprocess.CalledProcessError):
        return None
    finally:
        for path in (wav, out):
            if os.path.exists(path):
                os.unlink(path)


def make_encoded(work, seconds, encode):
    """A sound of sox's pink noise encoded by `encode` (IN, OUT), or None."""
    return encoded(work, ["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "WAV", "synth", str(seconds), "pinknoise",
                          "vol", "0.5"], encode)


def debian_music():
    """A track of real music from a Debian package (wesnoth-1.16-music), or None."""
    tracks = sorted(glob.glob("/usr/share/games/wesnoth/*/data/core/music/*.ogg"))
    return tracks[0] if tracks else None


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def flac_of(work, track):
    """`track` decoded by ffmpeg and encoded by flac, or None."""
    return encoded(work, ["ffmpeg", "-loglevel", "error", "-y", "-i", track, "WAV"], ["flac", "-s", "-f", "-o", "OUT", "IN"])


def gzip_with_one_pair():
    """A gzip file of a Debian package whose data lost one CR when cooked carefully: -g's search inflates every candidate."""
    paths = glob.glob("/usr/share/doc/*/*.gz")
    found = []
    for path in paths:
        if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) <= 64 * 1024:
            with open(path, "rb") as f:
                data = f.read()
            if data.count(b"\r\n") == 1:
                found.append((len(data), path, data))
    return max(found)[2] if found else None


def format_sets(kelbrin, available, rounds, scale):
    """kelbrin -g against the plain repair on careful-cooked files of the format layer."""
    with tempfile.TemporaryDirectory(prefix="kelbrin-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        target = os.path.join(work, "out")
        print("\n| data | command | median | spread | vs dd | vs dd, paired | vs kelbrin | peak RSS |")
        print("|---|---|---|---|---|---|---|---|")
        jars = sorted((os.path.getsize(p), p) for p in
                      (os.path.join("/usr/share/java", n) for n in (os.listdir("/usr/share/java") if os.path.isdir("/usr/share/java") else []))
                      if p.endswith(".jar") and not os.path.islink(p))
        music = debian_music()
        sets = [
            (f"PNG {32 // scale} MiB, 8 KiB chunks", lambda: make_png(32 * MiB // scale)),
            (f"Ogg Vorbis {240 // scale} s", lambda: make_encoded(work, 240 // scale, ["oggenc", "-Q", "-q", "8", "-o", "OUT", "IN"])),
            (f"FLAC {120 // scale} s", lambda: make_encoded(work, 120 // scale, ["flac", "-s", "-f", "-o", "OUT", "IN"])),
            ("Ogg Vorbis of real music (wesnoth-1.16-music)", lambda: read_file(music) if music else None),
            ("FLAC of the same music", lambda: flac_of(work, music) if music else None),
            ("JAR (largest of /usr/share/java under 8 MiB)",
             lambda: open([p for size, p in jars if size <= 8 * MiB][-1], "rb").read() if jars else None),
            ("gzip (largest of /usr/share/doc under 64 KiB with one CR LF pair)", gzip_with_one_pair),
        ]
        for label, make in sets:
            original = make()
            if original is None:
                print(f"| {label} | left out: its tool or file is missing | | | | | | |")
                continue
            cooked = carefully_cooked(original)
            source = os.path.join(work, "in")
            with open(source, "wb") as f:
                f.write(cooked)
            chosen = [available[n] for n in ("kelbrin --any-verdict", "kelbrin -g", "dd bs=128K") if n in available]
            for tool in chosen:
                expected = {"dd bs=128K": cooked, "kelbrin": cooked.replace(b"\r\n", b"\n")}.get(tool.name, original)
                check(tool, source, expected, target)
            compare(f"{label}, {len(original) / MiB:.1f} MiB", chosen, source, target, rounds)


def unchecked_rows(available, rounds, sets):
    """kelbrin -g and --check against the plain repair on careful-cooked files
    whose repair is measured elsewhere: -g may keep no output (status 5), or
    keep one with guesses nothing verified (6)."""
    guided = Tool("kelbrin -g", available["kelbrin -g"].argv, ok_statuses=(0, 5, 6))
    check = Tool("kelbrin --check", available["kelbrin --check"].argv, writes=False, ok_statuses=(0, 3, 4, 5))
    chosen = [available["kelbrin --any-verdict"], guided, check] + \
        ([available["dd bs=128K"]] if "dd bs=128K" in available else [])
    with tempfile.TemporaryDirectory(prefix="kelbrin-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        source, target = os.path.join(work, "in"), os.path.join(work, "out")
        print("\n| data | command | median | spread | vs dd | vs dd, paired | vs kelbrin | peak RSS |")
        print("|---|---|---|---|---|---|---|---|")
        for label, make in sets:
            cooked = make()
            with open(source, "wb") as f:
                f.write(cooked)
            compare(f"{label}, {len(cooked) / MiB:.1f} MiB", chosen, source, target, rounds)


def real_size_sets(directory):
    """Each MP3 of `directory`, careful-cooked."""
    names = sorted(n for n in os.listdir(directory) if n.endswith(".mp3"))
    if not names:
        sys.exit(f"bench: no MP3 in {directory}; make the corpus with ctest -R real_size_corpus")
    return [(name, lambda path=os.path.join(directory, name): carefully_cooked(open(path, "rb").read()))
            for name in names]


def worst_case_sets(scale):
    """The crafted inputs of bench/worst_case.py, careful-cooked."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    import worst_case
    return [("worst case: Layer II, every frame short", lambda: worst_case.carefully_cooked(worst_case.make("layer2", MiB // scale))),
            ("worst case: Layer III, every third frame short",
             lambda: worst_case.carefully_cooked(worst_case.make("layer3", 16 * MiB // scale))),
            (f"worst case: ID3v2 tag of {64 // scale} MiB, short",
             lambda: worst_case.carefully_cooked(worst_case.make("id3v2", 64 * MiB // scale))),
            (f"worst case: ID3v2 tag of {64 // scale} MiB, short, frames declaring huge sizes",
             lambda: worst_case.carefully_cooked(worst_case.make("id3v2-huge", 64 * MiB // scale)))] + (
        [("worst case: the largest JPEG cover decoded, its CRs lost, then 4 MiB of frames",
          lambda: worst_case.carefully_cooked(worst_case.make("jpeg-cover", 4 * MiB // scale))),
         ("worst case: 24 JPEG covers, their CRs lost, then 4 MiB of frames",
          lambda: worst_case.carefully_cooked(worst_case.make("jpeg-covers", 4 * MiB // scale)))]
        if shutil.which("ffmpeg") and os.path.exists(worst_case.PHOTO) else [])


def run_once(argv, stdout_path=None, ok_statuses=(0,)):
    """Wall seconds of one run; fails loudly."""
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        process = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    finally:
        if stdout_path:
            stdout.close()
    if process.returncode not in ok_statuses:
        sys.exit(f"bench: {' '.join(argv)} failed: {process.stderr.decode(errors='replace')}")
    return elapsed


def peak_rss_kib(argv):
    """Peak resident memory of one run, by GNU time: a child forked from this
    large Python process would report the parent's pages as its own."""
    if not os.path.exists("/usr/bin/time"):
        return None
    process = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    return int(process.stderr.decode().strip().splitlines()[-1])


class Tool:
    def __init__(self, name, argv, stdout=False, writes=True, ok_statuses=(0,)):
        self.name = name
        self.argv = argv  # with {in} and {out}
        self.stdout = stdout  # output goes to standard output
        self.writes = writes  # makes an output file at all
        self.ok_statuses = ok_statuses  # exit statuses that are answers, not failures

    def argv_for(self, source, target):
        return [a.replace("{in}", source).replace("{out}", target) for a in self.argv]

    def run(self, source, target):
        if os.path.lexists(target):
            os.unlink(target)
        return run_once(self.argv_for(source, target), target if self.stdout else None, self.ok_statuses)

    def peak_rss(self, source, target):
        if os.path.lexists(target):
            os.unlink(target)
        if self.stdout:
            return None
        return peak_rss_kib(self.argv_for(source, target))


def tools(kelbrin):
    found = {
        "kelbrin": Tool("kelbrin", [kelbrin, "{in}", "{out}"]),
        # The plain repair where its verdict would refuse it (careful cooking):
        # the time it takes all the same, the yardstick of -g.
        "kelbrin --any-verdict": Tool("kelbrin", [kelbrin, "--any-verdict", "{in}", "{out}"]),
        "kelbrin -g": Tool("kelbrin -g", [kelbrin, "-q", "-g", "{in}", "{out}"]),
        # --check answers by its status: 3 (leave it alone) and 4 (guided
        # repair) are verdicts like 0.
        "kelbrin --check": Tool("kelbrin --check", [kelbrin, "-q", "--check", "{in}"], writes=False,
                                ok_statuses=(0, 3, 4)),
        "kelbrin -f": Tool("kelbrin -f", [kelbrin, "-f", "{in}", "{out}"]),
        "dd bs=128K": Tool("dd bs=128K", ["dd", "bs=128K", "status=none", "if={in}", "of={out}"]),
        "dd bs=128K conv=fdatasync": Tool("dd bs=128K conv=fdatasync",
                                          ["dd", "bs=128K", "conv=fdatasync", "status=none", "if={in}", "of={out}"]),
        "tr -d '\\r'": Tool("tr -d '\\r'", ["sh", "-c", "exec tr -d '\\r' < \"$0\"", "{in}"], stdout=True),
        "dos2unix -f -n": Tool("dos2unix -f -n", ["dos2unix", "-q", "-f", "-n", "{in}", "{out}"]),
    }
    for name, program in (("dos2unix -f -n", "dos2unix"), ("tr -d '\\r'", "tr"), ("dd bs=128K", "dd"),
                          ("dd bs=128K conv=fdatasync", "dd")):
        if not shutil.which(program):
            print(f"bench: {program} not found (Debian: apt-get install {program}); leaving it out")
            del found[name]
    return found


def check(tool, source, expected, target):
    tool.run(source, target)  # fails loudly on a failing exit status
    if not tool.writes:
        return
    with open(target, "rb") as produced:
        if produced.read() != expected:
            sys.exit(f"bench: {tool.name} gave a wrong output on {os.path.basename(source)}")


def paired_ratio(times, baseline):
    """The median over the rounds of each round's ratio to the baseline: the
    load of a shared machine drifts, and both runs of a round share it."""
    return statistics.median(t / b for t, b in zip(times, baseline))


def compare(label, tool_list, source, target, rounds):
    """Runs the tools for `rounds` rounds, each round in a new order, and
    prints a row for each."""
    times = {tool.name: [] for tool in tool_list}
    for tool in tool_list:  # one warm-up each
        tool.run(source, target)
    order = list(tool_list)
    shuffler = random.Random(SEED)
    for _ in range(rounds):
        shuffler.shuffle(order)
        for tool in order:
            times[tool.name].append(tool.run(source, target))
    medians = {name: statistics.median(values) for name, values in times.items()}
    spreads = {name: f"{min(values) * 1000:.0f}-{max(values) * 1000:.0f}" for name, values in times.items()}
    baseline = medians.get("dd bs=128K")
    repair = medians.get("kelbrin")  # -g is compared with it too
    for tool in tool_list:
        median = medians[tool.name]
        ratio = f"{median / baseline:.2f}x" if baseline else "-"
        paired = f"{paired_ratio(times[tool.name], times['dd bs=128K']):.2f}x" if baseline else "-"
        versus_repair = f"{median / repair:.2f}x" if repair and tool.name != "kelbrin" else "-"
        peak = tool.peak_rss(source, target)
        peak_text = f"{peak / 1024:.1f} MiB" if peak else "-"
        print(f"| {label} | {tool.name} | {median * 1000:.1f} ms | {spreads[tool.name]} ms | {ratio} | {paired} "
              f"| {versus_repair} | {peak_text} |", flush=True)
    if os.path.lexists(target):
        os.unlink(target)


def sync_costs(available, directory, scale, rounds):
    """What a durable output costs on a real disk: with and without a sync."""
    with tempfile.TemporaryDirectory(prefix="kelbrin-bench-", dir=directory) as work:
        target = os.path.join(work, "out")
        print(f"{os.cpu_count()} cores; files in {directory}; median of {rounds} rounds, each in a new order\n")
        print("| data | command | median | spread | vs dd | vs dd, paired | vs kelbrin | peak RSS |")
        print("|---|---|---|---|---|---|---|---|")
        for size in (64 // scale, 256 // scale):
            original, cooked = make_typical(size * MiB)
            source = os.path.join(work, "in")
            with open(source, "wb") as f:
                f.write(cooked)
            chosen = [available[n] for n in ("kelbrin", "kelbrin -f", "dd bs=128K", "dd bs=128K conv=fdatasync")
                      if n in available]
            for tool in chosen:
                check(tool, source, cooked if tool.name.startswith("dd") else original, target)
            del original, cooked
            compare(f"typical {size} MiB", chosen, source, target, rounds)


def file_system_of(path):
    """The type of the file system that holds path: findmnt's answer (ext4),
    else stat -f's (which calls ext4 ext2/ext3)."""
    for argv in (["findmnt", "-n", "-o", "FSTYPE", "-T", path], ["stat", "-f", "-c", "%T", path]):
        try:
            return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.split("\n")[0].strip()
        except (OSError, subprocess.CalledProcessError):
            continue
    return "?"


def batch(work, kelbrin, rounds, count, size):
    """kelbrin -t against cp -t: `count` cooked files of `size` bytes into a
    fresh directory, emptied between runs (outside the time)."""
    source = os.path.join(work, "batch-in")
    target = os.path.join(work, "batch-out")
    os.mkdir(source)
    generator = random.Random(SEED)
    names = []
    for i in range(count):
        names.append(f"f{i:05}.mp3")
        with open(os.path.join(source, names[-1]), "wb") as f:
            f.write(generator.randbytes(size).replace(b"\n", b"\r\n"))
    # Small random files cooked blindly: about one in seven has none of the
    # CR CR LF a blind cooking leaves, and is judged likelier cooked
    # carefully (nothing written); --any-verdict keeps every repair, so that
    # each run writes what cp writes.
    commands = {"kelbrin -t": [kelbrin, "-q", "--any-verdict", "-t", target, *names],
                "cp -t": ["cp", "-t", target, *names]}

    def run(argv):
        shutil.rmtree(target, ignore_errors=True)
        os.mkdir(target)
        start = time.perf_counter()
        process = subprocess.run(argv, cwd=source, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if process.returncode != 0:
            sys.exit(f"bench: {argv[0]} -t failed: {process.stderr.decode(errors='replace')[:500]}")
        return elapsed

    times = {name: [] for name in commands}
    for argv in commands.values():
        run(argv)  # warm-up
    order = list(commands)
    shuffler = random.Random(SEED)
    for _ in range(rounds):
        shuffler.shuffle(order)
        for name in order:
            times[name].append(run(commands[name]))
    shutil.rmtree(target, ignore_errors=True)
    os.mkdir(target)
    peak = peak_rss_kib_in(commands["kelbrin -t"], source)
    shutil.rmtree(target, ignore_errors=True)
    shutil.rmtree(source)
    baseline = statistics.median(times["cp -t"])
    label = f"batch {count} x {size // 1024} KiB"
    for name, values in times.items():
        median = statistics.median(values)
        peak_text = f"{peak / 1024:.1f} MiB" if name == "kelbrin -t" and peak else "-"
        print(f"| {label} | {name} | {median * 1000:.1f} ms | {min(values) * 1000:.0f}-{max(values) * 1000:.0f} ms "
              f"| {median / baseline:.2f}x (cp -t) | {paired_ratio(values, times['cp -t']):.2f}x (cp -t) | - "
              f"| {peak_text} |", flush=True)


def peak_rss_kib_in(argv, cwd):
    if not os.path.exists("/usr/bin/time"):
        return None
    process = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, check=True)
    return int(process.stderr.decode().strip().splitlines()[-1])


def run_sets(base, kelbrin, available, rounds, scale, on_disk):
    with tempfile.TemporaryDirectory(prefix="kelbrin-bench-", dir=base) as work:
        target = os.path.join(work, "out")
        kind = "disk" if on_disk else "tmpfs"
        print(f"\n{kind}: {work} ({file_system_of(work)})\n")
        print("| data | command | median | spread | vs dd | vs dd, paired | vs kelbrin | peak RSS |")
        print("|---|---|---|---|---|---|---|---|")

        sets = [
            (f"typical {256 // scale} MiB", lambda: make_typical(256 * MiB // scale), ["kelbrin", "kelbrin --check", "dd bs=128K", "dos2unix -f -n"]),
            (f"cooked MP3 {256 // scale} MiB", lambda: make_mp3(256 * MiB // scale),
             ["kelbrin", "kelbrin --check", "dd bs=128K"]),
            (f"careful MP3 {100 // scale} MiB", lambda: make_careful_mp3(100 * MiB // scale),
             ["kelbrin --any-verdict", "kelbrin -g", "kelbrin --check", "dd bs=128K"]),
            (f"MP3 as it is {256 // scale} MiB", lambda: make_mp3_as_is(256 * MiB // scale),
             ["kelbrin --any-verdict", "kelbrin --check", "dd bs=128K"]),
            (f"dense {128 // scale} MiB", lambda: make_dense(128 * MiB // scale),
             ["kelbrin", "kelbrin --check", "dd bs=128K"]),
            (f"all 0xFF {256 // scale} MiB", lambda: make_constant(0xFF)(256 * MiB // scale),
             ["kelbrin", "kelbrin --check", "dd bs=128K"]),
            (f"all 0x00 {256 // scale} MiB", lambda: make_constant(0x00)(256 * MiB // scale),
             ["kelbrin", "kelbrin --check", "dd bs=128K"]),
            (f"typical {64 // scale} MiB", lambda: make_typical(64 * MiB // scale), ["kelbrin", "dd bs=128K", "tr -d '\\r'"]),
        ]
        if on_disk:  # what the goals are about; the rest is on tmpfs
            sets = [(label, make, ["kelbrin", "dd bs=128K"]) for label, make, _ in sets
                    if label.startswith(("typical 256", "dense", f"typical {256 // scale}"))]
        for label, make, names in sets:
            original, cooked = make()
            source = os.path.join(work, "in")
            with open(source, "wb") as f:
                f.write(cooked)
            chosen = [available[n] for n in names if n in available]
            for tool in chosen:
                expected = {"dd bs=128K": cooked, "tr -d '\\r'": cooked.replace(b"\r", b"")}.get(tool.name, original)
                if label.startswith("careful") and tool.name == "kelbrin":
                    expected = original.replace(b"\r\n", b"\n")  # the plain repair cannot do better
                check(tool, source, expected, target)
            del original, cooked
            compare(label, chosen, source, target, rounds)

        batch(work, kelbrin, rounds, 5000 // scale, 100 * 1024)

        if not on_disk:
            # Peak memory must not grow with the input.
            _, cooked = make_typical(1024 * MiB // scale)
            source = os.path.join(work, "in")
            with open(source, "wb") as f:
                f.write(cooked)
            del cooked
            compare(f"typical {1024 // scale} MiB", [available["kelbrin"], available["dd bs=128K"]], source, target, 3)


def library_jobs(kelbrin, directory, rounds, count):
    """--check -r and -g -r -t over a library, -j 1 against -j 2."""
    names = sorted(n for n in os.listdir(directory) if n.endswith(".mp3"))
    if not names:
        sys.exit(f"bench: no MP3 in {directory}; make the corpus with ctest -R real_size_corpus")
    work = tempfile.mkdtemp(prefix="kelbrin-bench-jobs-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        library = os.path.join(work, "library")
        total = 0
        cooked = {name: carefully_cooked(open(os.path.join(directory, name), "rb").read()) for name in names}
        for i in range(count):
            folder = os.path.join(library, f"{i // 10:02d}")
            os.makedirs(folder, exist_ok=True)
            name = names[i % len(names)]
            with open(os.path.join(folder, f"{i:03d}-{name}"), "wb") as f:
                f.write(cooked[name])
            total += len(cooked[name])
        print(f"\n{count} careful-cooked MP3s from the {len(names)} of {directory}, {total / MiB:.0f} MiB, tmpfs\n")
        print("| run | -j | median | spread | vs -j 1 | vs -j 1, paired |")
        print("|---|---|---|---|---|---|")
        target = os.path.join(work, "out")

        # --check reports in full (it previews -g for each file that needs
        # it); -g -t quietly. The outputs are compared with -q left out.
        def command(mode, jobs):
            if mode == "check":
                return [kelbrin, "-j", str(jobs), "--check", "-r", library]
            return [kelbrin, "-q", "-f", "-j", str(jobs), "-g", "-r", "-t", target, library]

        def run(mode, jobs):
            shutil.rmtree(target, ignore_errors=True)
            os.makedirs(target)
            return run_once(command(mode, jobs), ok_statuses=(0, 4, 5, 6))

        for mode, label in (("check", "--check -r"), ("guided", "-g -r -t")):
            outputs = {}
            for jobs in (1, 2):
                shutil.rmtree(target, ignore_errors=True)
                os.makedirs(target)
                process = subprocess.run([arg for arg in command(mode, jobs) if arg != "-q"], capture_output=True)
                written = sorted((root, f, os.path.getsize(os.path.join(root, f))) for root, _, fs in os.walk(target) for f in fs)
                outputs[jobs] = (process.returncode, process.stdout, process.stderr, written)
            if outputs[1] != outputs[2]:
                sys.exit(f"bench: {label} -j 2 printed or wrote otherwise than -j 1")
            times = {1: [], 2: []}
            for _ in range(rounds):
                order = [1, 2]
                random.shuffle(order)
                for jobs in order:
                    times[jobs].append(run(mode, jobs))
            for jobs in (1, 2):
                median = statistics.median(times[jobs])
                print(f"| {label} | {jobs} | {median:.2f} s | {min(times[jobs]):.2f}-{max(times[jobs]):.2f} s | "
                      f"{median / statistics.median(times[1]):.2f}x | {paired_ratio(times[jobs], times[1]):.2f}x |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelbrin", default="build/kelbrin")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="smaller files, for a first look")
    parser.add_argument("--disk", default="/var/tmp", help="a directory on a disk file system")
    parser.add_argument("--only", choices=["tmpfs", "disk"], help="run one of the two")
    parser.add_argument("--sync-on", metavar="DIR", help="time syncing the output, with files in DIR")
    parser.add_argument("--formats", action="store_true", help="kelbrin -g on PNG, Ogg, FLAC, ZIP and gzip against the plain repair")
    parser.add_argument("--real-size", metavar="DIR", help="kelbrin -g and --check on the MP3s of DIR against the plain repair")
    parser.add_argument("--worst-case", action="store_true", help="kelbrin -g and --check on crafted inputs against the plain repair")
    parser.add_argument("--jobs", metavar="DIR", help="a library of the MP3s of DIR checked and repaired with -j 1 and -j 2")
    parser.add_argument("--files", type=int, default=100, help="with --jobs, the files of the library")
    args = parser.parse_args()
    kelbrin = os.path.abspath(args.kelbrin)
    if not os.access(kelbrin, os.X_OK):
        sys.exit(f"bench: {kelbrin} not found; build it first (see README)")
    scale = 16 if args.quick else 1
    available = tools(kelbrin)
    if args.sync_on:
        sync_costs(available, args.sync_on, scale, args.rounds)
        return
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"{datetime.date.today()}, {os.cpu_count()} cores, {cpu}; load average {os.getloadavg()[0]:.2f} at the start; "
          f"median of {args.rounds} rounds, each in a new order; files in the page cache")
    if args.formats:
        format_sets(kelbrin, available, args.rounds, scale)
        return
    if args.jobs:
        library_jobs(kelbrin, args.jobs, args.rounds, args.files)
        return
    if args.real_size or args.worst_case:
        unchecked_rows(available, args.rounds, real_size_sets(args.real_size) if args.real_size else worst_case_sets(scale))
        return
    if args.only != "disk":
        run_sets("/dev/shm" if os.path.isdir("/dev/shm") else None, kelbrin, available, args.rounds, scale, False)
    if args.only != "tmpfs":
        run_sets(args.disk, kelbrin, available, args.rounds, scale, True)
    print(f"\nload average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
