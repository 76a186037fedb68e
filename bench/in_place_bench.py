#!/usr/bin/env python3
"""In-place repair of a batch against the same batch repaired into a new
directory (-t): 500 cooked files of 5 MiB by default, on /dev/shm; the
files named one by one, and the directory walked with -r.

Each round starts from fresh cooked files (copied in, not timed); the
commands run in turn, round after round, and the median of each is printed
with its ratio to `kelbrin -t`. Outputs are checked against the originals.

    python3 bench/in_place_bench.py [--files N] [--mib M | --kib K] [--rounds R] [--dir D] [--kelbrin PATH]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time


def cooked_bytes(size, seed):
    rng = random.Random(seed)
    original = rng.randbytes(size)
    return original, original.replace(b"\n", b"\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=500)
    parser.add_argument("--mib", type=int, default=5)
    parser.add_argument("--kib", type=int, help="file size in KiB instead of --mib")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--kelbrin", default=os.path.join(os.path.dirname(__file__), "..", "build", "kelbrin"))
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kelbrin-in-place-bench-", dir=args.dir)
    try:
        size = args.kib << 10 if args.kib else args.mib << 20
        original, cooked = cooked_bytes(size, 13)
        seed_file = os.path.join(work, "seed.mp3")
        with open(seed_file, "wb") as f:
            f.write(cooked)
        batch = os.path.join(work, "batch")
        target = os.path.join(work, "fixed")

        def fresh():
            shutil.rmtree(batch, ignore_errors=True)
            shutil.rmtree(target, ignore_errors=True)
            os.mkdir(batch)
            os.mkdir(target)
            for i in range(args.files):
                shutil.copyfile(seed_file, os.path.join(batch, f"{i:04}.mp3"))
            return sorted(os.path.join(batch, name) for name in os.listdir(batch))

        commands = {
            "kelbrin -t DIR": lambda files: [args.kelbrin, "-q", "-t", target] + files,
            "kelbrin -i": lambda files: [args.kelbrin, "-q", "-i"] + files,
            "kelbrin -i -p --backup": lambda files: [args.kelbrin, "-q", "-i", "-p", "--backup"] + files,
            "kelbrin -r -t DIR": lambda files: [args.kelbrin, "-q", "-r", "-t", target, batch],
            "kelbrin -r -i": lambda files: [args.kelbrin, "-q", "-r", "-i", batch],
        }
        times = {name: [] for name in commands}
        for _ in range(args.rounds):
            for name, command in commands.items():
                files = fresh()
                subprocess.run(["sync"], check=True)
                start = time.perf_counter()
                subprocess.run(command(files), check=True)
                times[name].append(time.perf_counter() - start)
                written = files[0]
                if "-t" in name:
                    written = os.path.join(target, "batch" if "-r" in name else "", "0000.mp3")
                with open(written, "rb") as f:
                    assert f.read() == original, f"{name}: wrong output"
        base = statistics.median(times["kelbrin -t DIR"])
        shown_size = f"{args.kib} KiB" if args.kib else f"{args.mib} MiB"
        print(f"{args.files} files of {shown_size}, {args.rounds} rounds, on {args.dir or 'the temporary directory'}")
        print("| command | median | vs kelbrin -t |")
        print("|---|---|---|")
        for name, samples in times.items():
            median = statistics.median(samples)
            print(f"| {name} | {median * 1000:.0f} ms | {median / base:.2f}x |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
