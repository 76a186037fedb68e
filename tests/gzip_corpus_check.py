#!/usr/bin/env python3
"""gzip files of this machine's Debian packages (/usr/share/doc, the manual
pages) and tar.gz archives made of their documentation folders, each
careful-cooked and stripped of its CRs, given to kelbrin -g: a file -g
exits 0 for must be the original byte for byte, and of the files whose gzip
data held one CR LF pair (one CR lost) and are at most 64 KiB, at least
FLOOR per cent must come back. Prints the figures per number of lost CRs.

Usage: gzip_corpus_check.py KELBRIN [FLOOR] [MAX_FILES]"""
import glob
import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile

from text_mode import careful, lost

SMALL = 64 * 1024
LARGEST = 256 * 1024  # larger files only cost time: the search gives up on them


def shipped_files():
    paths = sorted(glob.glob("/usr/share/doc/*/*.gz") + glob.glob("/usr/share/man/man*/*.gz"))
    for path in paths:
        if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) <= LARGEST:
            with open(path, "rb") as file:
                yield path, file.read()


def documentation_archives():
    """A tar.gz of each documentation folder, as tar czf makes it."""
    for folder in sorted(glob.glob("/usr/share/doc/*/")):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    archive.add(path, arcname=os.path.basename(folder.rstrip("/")) + "/" + name)
        data = gzip.compress(buffer.getvalue(), mtime=0)
        if len(data) <= LARGEST:
            yield folder + " (tar.gz)", data


def main():
    kelbrin = sys.argv[1]
    floor = float(sys.argv[2]) if len(sys.argv) > 2 else 90.0
    max_files = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    if not os.path.isdir("/usr/share/doc"):
        print("no /usr/share/doc: not checked")
        return 77
    tally = {}  # lost CRs -> [copies, back whole, exit 0 but not the original]
    small_ones = [0, 0]
    files = 0
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        damaged_path = os.path.join(work, "in.gz")
        out_path = os.path.join(work, "out.gz")
        for source in (shipped_files(), documentation_archives()):
            taken = 0
            for name, original in source:
                pairs = original.count(b"\r\n")
                if pairs == 0 or taken >= max_files:
                    continue
                taken += 1
                files += 1
                for damage in (careful, lost):
                    with open(damaged_path, "wb") as file:
                        file.write(damage(original))
                    if os.path.exists(out_path):
                        os.remove(out_path)
                    status = subprocess.run([kelbrin, "-q", "-g", damaged_path, out_path],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                    whole = os.path.exists(out_path) and open(out_path, "rb").read() == original
                    row = tally.setdefault(min(pairs, 4), [0, 0, 0])
                    row[0] += 1
                    row[1] += whole
                    if status == 0 and not whole:
                        row[2] += 1
                        failures += 1
                        print(f"{name} ({damage.__name__}): -g exited 0 and the file is not the original")
                    if status not in (0, 5):
                        failures += 1
                        print(f"{name} ({damage.__name__}): -g exited {status}")
                    if pairs == 1 and len(original) <= SMALL:
                        small_ones[0] += 1
                        small_ones[1] += whole
    if files == 0:
        print("no gzip file here holds a CR LF pair: not checked")
        return 77
    for pairs, (copies, whole, wrong) in sorted(tally.items()):
        label = f"{pairs} lost CRs" if pairs < 4 else "4 or more lost CRs"
        print(f"{label}: {whole} of {copies} copies back byte for byte, {wrong} wrong with status 0")
    share = 100.0 * small_ones[1] / small_ones[0] if small_ones[0] else 100.0
    print(f"{files} files; one lost CR, at most 64 KiB: {small_ones[1]} of {small_ones[0]} ({share:.1f} %)")
    if small_ones[0] and share < floor:
        print(f"below the floor of {floor} %")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
