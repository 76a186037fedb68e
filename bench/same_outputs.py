#!/usr/bin/env python3
"""Checks that a change left `kelbrin -g` and `--check` as they were.

Makes each MP3 of DIR careful-cooked (an LF becomes CR LF only where no CR
is before it) and CR-lost (each CR LF pair loses its CR), runs `-g` and
`--check` of both builds on each, and compares the output bytes, the exit
status and the report text (stdout and stderr). Prints the differences and
exits 1 where there are any. Files are made in a temporary directory on
tmpfs and removed at the end.

Usage: bench/same_outputs.py BEFORE AFTER DIR
(for speed work: BEFORE is the build from before the change, AFTER the new one)
"""

import os
import re
import subprocess
import sys
import tempfile


def damaged_copies(original):
    """The ways of damage compared: careful-cooked and CR-lost."""
    return {"careful": re.sub(rb"(?<!\r)\n", b"\r\n", original), "crlost": original.replace(b"\r\n", b"\n")}


def outcome(kelbrin, source, work):
    """What -g writes, exits with and prints, and what --check prints and exits with."""
    target = os.path.join(work, "out.mp3")  # the same name each time: the report names it
    if os.path.exists(target):
        os.unlink(target)
    guided = subprocess.run([kelbrin, "-g", source, target], capture_output=True)
    written = open(target, "rb").read() if os.path.exists(target) else None
    check = subprocess.run([kelbrin, "--check", source], capture_output=True)
    return {"-g status": guided.returncode, "-g output": written, "-g stdout": guided.stdout,
            "-g stderr": guided.stderr, "--check status": check.returncode, "--check stdout": check.stdout,
            "--check stderr": check.stderr}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    before, after, directory = (os.path.abspath(a) for a in sys.argv[1:])
    names = sorted(n for n in os.listdir(directory) if n.endswith(".mp3"))
    differences = 0
    with tempfile.TemporaryDirectory(prefix="kelbrin-same-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        for name in names:
            with open(os.path.join(directory, name), "rb") as f:
                original = f.read()
            for damage, data in damaged_copies(original).items():
                source = os.path.join(work, f"{damage}-{name}")
                with open(source, "wb") as f:
                    f.write(data)
                old, new = outcome(before, source, work), outcome(after, source, work)
                for what in old:
                    if old[what] != new[what]:
                        differences += 1
                        print(f"{name}, {damage}: {what} differs")
                os.unlink(source)
    print(f"{len(names)} files, 2 ways of damage each: " + ("the same" if differences == 0 else f"{differences} differences"))
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
