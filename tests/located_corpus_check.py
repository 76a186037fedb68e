#!/usr/bin/env python3
"""Fonts, PDF files, JPEG photos and Windows programs (wine's) of this
machine's Debian packages, each holding CR LF pairs of its own, careful-
cooked and stripped of its CRs:
whenever the plain repair or -g exits 0 the file it writes must be the
original (a careful-cooked font was once written broken with status 0) or
the damaged copy unchanged (a file with no CR LF pair that the line endings
cannot call damaged gets an unchanged copy and the warning that it may not
have been cooked), and --check prints which unit came up short. Prints, per
format, how many damaged copies had their damage located and how many got
an unchanged copy with status 0.

Usage: located_corpus_check.py KELBRIN [MAX_FILES_PER_FORMAT]"""
import glob
import os
import subprocess
import sys
import tempfile

from text_mode import careful, lost

SOURCES = {
    "font": ["/usr/share/fonts-font-awesome/**/*.woff", "/usr/share/fonts/**/*.ttc", "/usr/share/fonts/**/*.ttf",
             "/usr/share/fonts/**/*.otf", "/usr/share/wine/fonts/*.ttf"],
    "PDF": ["/usr/share/doc/**/*.pdf"],
    "JPEG": ["/usr/share/backgrounds/**/*.jpg", "/usr/share/pixmaps/**/*.jpg"],
    "PE": ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.exe",
           "/usr/lib/wine/**/*.dll"],
}
LARGEST = 16 * 1024 * 1024
# Where a format's CR LF pairs of its own start: a PE file's DOS stub ends
# CR CR LF, and what it loses is not located (the walk starts after it).
OWN_PAIRS_FROM = {"PE": lambda data: int.from_bytes(data[0x3C:0x40], "little")}


def files_of(name, patterns, most):
    seen = set()
    for pattern in patterns:
        for path in sorted(glob.glob(pattern, recursive=True)):
            real = os.path.realpath(path)
            if real in seen or not os.path.isfile(real) or os.path.getsize(real) > LARGEST:
                continue
            seen.add(real)
            with open(real, "rb") as file:
                data = file.read()
            if b"\r\n" in data[OWN_PAIRS_FROM.get(name, lambda _: 0)(data):]:
                yield path, data
                most -= 1
                if most == 0:
                    return


def run(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).returncode


def main():
    kelbrin = sys.argv[1]
    most = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        damaged_path = os.path.join(work, "in")
        out_path = os.path.join(work, "out")
        for name, patterns in SOURCES.items():
            copies = located = unchanged = 0
            for path, original in files_of(name, patterns, most):
                for damage in (careful, lost):
                    copies += 1
                    damaged = damage(original)
                    with open(damaged_path, "wb") as file:
                        file.write(damaged)
                    for mode in ([], ["-g"]):
                        if os.path.exists(out_path):
                            os.remove(out_path)
                        status = run([kelbrin, "-q"] + mode + [damaged_path, out_path])
                        written = open(out_path, "rb").read() if status == 0 else None
                        if written is not None and written != original and written == damaged:
                            unchanged += 1
                        elif written is not None and written != original:
                            failures += 1
                            print(f"{path} ({damage.__name__}, {' '.join(mode) or 'plain'}): exit 0 and not the original")
                    report = subprocess.run([kelbrin, "--check", damaged_path], stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
                    located += f"  {name}: " in report and " short by " in report
            checked += copies
            print(f"{name}: {copies} damaged copies, the damage located in {located}; "
                  f"{unchanged} runs gave an unchanged copy with status 0")
    if checked == 0:
        print("no font, PDF, JPEG or PE file with CR LF pairs here: not checked")
        return 77
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
