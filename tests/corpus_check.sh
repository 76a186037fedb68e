#!/bin/sh
# Makes a varied corpus of MPEG audio (lame with many options, twolame,
# ffmpeg, sox; MPEG 1, 2 and 2.5; Layers II and III; free format; ID3v2 with
# a cover picture, two ID3v2 tags, APEv2, Lyrics3v2 and ID3v1; junk before
# the audio; MP3 in a RIFF WAVE; streams of different formats one after the
# other; the fixtures; the real MP3s of the Debian package scratch where it
# is installed), damages each file every way (tests/damage.cpp; unix2dos -f
# and dos2unix -f where installed), and checks
# that kelbrin --check names each damage, with the right exit status, that
# the frame count matches mpg123's, and that the repair of a blind-cooked
# file gives back the original byte for byte.
# Usage: corpus_check.sh KELBRIN DAMAGE FIXTURE_DIR
set -u
kelbrin=$1
damage=$2
fixtures=$3
python=/usr/bin/python3
missing=
for tool in sox lame twolame ffmpeg mpg123; do
    command -v $tool >/dev/null || missing="$missing $tool"
done
"$python" -c "import mutagen" 2>/dev/null || missing="$missing python3-mutagen"
if [ -n "$missing" ]; then
    echo "missing (Debian: apt-get install$missing):$missing; the corpus is not checked"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$work/corpus
mkdir "$corpus"

# Music-like sound: a chord with noise compresses to random-looking bytes.
sox -R -n -r 44100 -c 2 -b 16 "$work/a.wav" synth 3 sine 440 sine 554 pinknoise vol 0.4
sox -R -n -r 48000 -c 2 -b 16 "$work/b.wav" synth 3 sine 330 pinknoise vol 0.4
sox -R -n -r 44100 -c 2 -b 16 "$work/long.wav" synth 90 sine 220 sine 277 pinknoise vol 0.4
c=$corpus
lame --quiet -b 128 "$work/a.wav" "$c/cbr128.mp3"
lame --quiet -V 2 -m j "$work/b.wav" "$c/vbr-joint-48k.mp3"
lame --quiet --abr 96 -m m --resample 32 "$work/a.wav" "$c/abr-mono-32k.mp3"
lame --quiet -b 64 --resample 22.05 --id3v1-only --tt corpus "$work/a.wav" "$c/mpeg2-22k-id3v1.mp3"
lame --quiet -V 6 --resample 11.025 "$work/a.wav" "$c/mpeg25-11k.mp3"
lame --quiet --freeformat -b 320 "$work/a.wav" "$c/free-320.mp3"
lame --quiet -t -b 192 "$work/a.wav" "$c/noinfo-ape.mp3"
lame --quiet -b 160 -p "$work/a.wav" "$c/crc.mp3"
lame --quiet -b 128 "$work/long.wav" "$c/long-90s.mp3"
twolame --quiet -b 192 "$work/b.wav" "$c/twolame-48k.mp2"
twolame --quiet -b 64 -m m -s 24000 "$work/b.wav" "$c/twolame-mpeg2-24k.mp2" 2>/dev/null ||
    { sox -R "$work/b.wav" -r 24000 "$work/b24.wav" && twolame --quiet -b 64 -m m "$work/b24.wav" "$c/twolame-mpeg2-24k.mp2"; }
ffmpeg -v error -bitexact -i "$work/a.wav" -c:a libmp3lame -q:a 4 "$c/ffmpeg-lame.mp3"
ffmpeg -v error -bitexact -i "$work/b.wav" -c:a mp2 -b:a 128k -ar 32000 -f mp2 "$c/ffmpeg-mp2-32k.mp2"
ffmpeg -v error -bitexact -i "$work/a.wav" -c:a libmp3lame -b:a 96k -f wav "$c/riff-wave-mp3.wav"
sox -R "$work/a.wav" -C 128 "$c/sox.mp2"
cat "$c/cbr128.mp3" "$c/twolame-48k.mp2" "$c/mpeg2-22k-id3v1.mp3" > "$c/concatenated.mp3"
cover=$(find /usr/share/scratch -name '*.jpg' 2>/dev/null | head -n 1)
"$python" - "$c" "$work" "${cover:-}" <<'PYTHON'
import os, random, sys
from mutagen.id3 import ID3, TIT2, COMM, APIC, TRCK
from mutagen.apev2 import APEv2
c, work, cover = sys.argv[1], sys.argv[2], sys.argv[3]
def copy(src, dst):
    open(f"{c}/{dst}", "wb").write(open(f"{c}/{src}", "rb").read())
# ID3v2.3 and v2.4 with a cover picture (random-like bytes where none is installed).
picture = open(cover, "rb").read() if cover else random.Random(1).randbytes(60000)
for version, name in ((3, "id3v23-cover.mp3"), (4, "id3v24-cover.mp3")):
    copy("cbr128.mp3", name)
    tag = ID3()
    tag.add(TIT2(encoding=3, text="Kelbrin corpus"))
    tag.add(COMM(encoding=3, lang="eng", desc="", text="written on Windows\r\nsecond line"))
    tag.add(TRCK(encoding=3, text="10"))
    tag.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="cover", data=picture))
    tag.save(f"{c}/{name}", v2_version=version, padding=lambda info: 1000)
tag = APEv2()
tag["Title"] = "Kelbrin corpus"
tag.save(f"{c}/noinfo-ape.mp3")
# Lyrics3v2 before ID3v1.
body = b"LYRICSBEGIN" + b"IND0000210" + b"LYR00014Kelbrin corpus"
id3v1 = b"TAG" + b"Kelbrin corpus".ljust(30, b"\0") + b"\0" * 60 + b"2026" + b"\0" * 28 + b"\0\x03\xff"
open(f"{c}/lyrics3.mp3", "wb").write(open(f"{c}/cbr128.mp3", "rb").read() + body + b"%06d" % len(body) + b"LYRICS200" + id3v1)
# Two ID3v2 tags in a row.
first = ID3()
first.add(TIT2(encoding=3, text="first"))
first.save(f"{work}/tag-only", v2_version=3, padding=lambda info: 0)
tagged = f"{c}/two-id3v2.mp3"
copy("cbr128.mp3", "two-id3v2.mp3")
second = ID3()
second.add(TIT2(encoding=3, text="second"))
second.save(tagged, v2_version=4)
both = open(f"{work}/tag-only", "rb").read() + open(tagged, "rb").read()
open(tagged, "wb").write(both)
# Junk before the audio.
open(f"{c}/junk-first.mp3", "wb").write(random.Random(2).randbytes(1000).replace(b"\xff", b"\x00") + open(f"{c}/cbr128.mp3", "rb").read())
PYTHON
for file in "$fixtures"/*.mp3 "$fixtures"/*.mp2; do
    cp "$file" "$c/fixture-$(basename "$file")"
done
find /usr/share/scratch -name '*.mp3' 2>/dev/null | sort | head -n 12 | while read -r file; do
    cp "$file" "$c/scratch-$(basename "$file" | tr ' ' '-')"
done

# Where they are installed, the real tools do careful cooking and lose CRs too.
real_tools=
if command -v unix2dos >/dev/null && command -v dos2unix >/dev/null; then
    real_tools="unix2dos dos2unix"
else
    echo "unix2dos and dos2unix not found (Debian: apt-get install dos2unix): their damage is not checked"
fi

# What each damage should be called: files without an LF have nothing to
# repair; careful cooking and lost CRs differ from blind cooking only where
# the file has CR LF pairs of its own.
status=0
checked=0
verdict_of() { "$kelbrin" --check "$1" | sed -n '1s/^.*: //p'; }
for file in "$c"/*; do
    name=$(basename "$file")
    counts=$("$python" -c 'import sys; d = open(sys.argv[1], "rb").read(); print(d.count(b"\n"), d.count(b"\r\n"))' "$file")
    lfs=${counts% *}
    pairs=${counts#* }
    for kind in as-is blind careful twice lose-crs $real_tools; do
        damaged=$work/$kind-$name
        case $kind in
            as-is) cp "$file" "$damaged" ;;
            unix2dos) unix2dos -q -f -n "$file" "$damaged" ;;
            dos2unix) dos2unix -q -f -n "$file" "$damaged" ;;
            *) "$damage" $kind "$file" "$damaged" ;;
        esac
        case $kind in
            as-is) want="not damaged"; want_status=3 ;;
            blind) want=cooked; want_status=0 ;;
            careful | unix2dos) if [ "$pairs" -gt 0 ]; then want="cooked carefully"; want_status=4; else want=cooked; want_status=0; fi ;;
            twice) want="cooked twice"; want_status=0 ;;
            lose-crs | dos2unix) if [ "$pairs" -gt 0 ]; then want="CRs lost"; want_status=4; else want="not damaged"; want_status=3; fi ;;
        esac
        if [ "$lfs" -eq 0 ]; then want="nothing to repair"; want_status=3; fi
        got=$(verdict_of "$damaged")
        "$kelbrin" -q --check "$damaged"
        got_status=$?
        checked=$((checked + 1))
        if [ "$got" != "$want" ] || [ $got_status != $want_status ]; then
            echo "$name, $kind: '$got' (status $got_status), expected '$want' (status $want_status)"
            status=1
        fi
    done
    # Cut at its first byte 0x1A, as a text-mode read on Windows stops: cut
    # short where that is inside the ID3v2 tag, or where an info header
    # says how many frames there were and fewer than 40 % of the bytes are left.
    cut=$work/cut-$name
    clear=$("$python" - "$file" "$cut" <<'PYTHON'
import sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\x1a")
open(sys.argv[2], "wb").write(data[:at] if at >= 0 else data)
tag_end = 0
if data[:3] == b"ID3":
    tag_end = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
audio = data.find(b"\xff", tag_end)
print("tag" if 0 <= at < tag_end else "short" if audio <= at < len(data) * 0.4 else "no")
PYTHON
)
    if [ "$clear" = tag ] || { [ "$clear" = short ] && "$kelbrin" --check "$file" | grep -q ' header says '; }; then
        got=$(verdict_of "$cut")
        checked=$((checked + 1))
        [ "$got" = "cut short" ] || { echo "$name, cut at 0x1A: '$got', expected 'cut short'"; status=1; }
    fi
    # The repair of the blind-cooked file is the original, and its frames are mpg123's.
    rm -f "$work/repaired"
    "$kelbrin" -q "$work/blind-$name" "$work/repaired" && cmp -s "$work/repaired" "$file" ||
        { echo "$name: the repair of the blind-cooked file differs from the original"; status=1; }
    ours=$("$kelbrin" --check "$file" | sed -n 's/^  frames: \([0-9,]*\) now.*/\1/p' | tr -d ,)
    theirs=$(mpg123 -t -v "$file" 2>&1 | tr '\r' '\n' | sed -n 's/^> \([0-9]*\)+0* .*/\1/p' | tail -n 1)
    if [ -n "$theirs" ] && [ "$ours" != "$theirs" ]; then
        echo "$name: kelbrin counts '$ours' frames, mpg123 '$theirs'"
        status=1
    fi
    printf '%-40s %7s bytes, %5s LFs, %3s own CR LF, %5s frames (mpg123: %s)\n' "$name" "$(wc -c < "$file")" "$lfs" "$pairs" "$ours" "${theirs:-no count}"
done
echo "$checked verdicts checked on $(ls "$c" | wc -l) files"
exit $status
