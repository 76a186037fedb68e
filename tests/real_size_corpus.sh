#!/bin/bash
# Real-size tagged MP3s, as a music library holds them, damaged and given to
# `kelbrin -g`: how many come back byte-identical, and how many of the lost
# CRs went back at the right byte.
#
# The corpus is made once into CACHE and reused: music from Debian's
# wesnoth-1.16-music (Ogg Vorbis, GPL-2 as Debian ships it) decoded and
# re-encoded at library settings (lame CBR, VBR and ABR, ffmpeg's
# libmp3lame, twolame's Layer II), 3-11 MB a file, tagged as stores and
# rippers do (python3-mutagen): ID3v2.3 and 2.4 with a front cover made
# from mate-backgrounds' photos (JPEG of 20 KB-1 MB, some progressive by
# jpegtran, some PNG), lyrics and multi-line comments with CR LF, ID3v1,
# APEv2 on some. Each file is damaged careful and CR-lost, and repaired
# plainly and with -g; corpus_spots compares each output with its original.
#
# 12 files (24 damaged copies) by default; KELBRIN_CORPUS_FULL=1 makes and
# runs all 36. Fails when the figures fall below the floor given (the
# figures reached when the floor was set; raise it as the guided repair
# improves). Exits 77 when a package it needs is missing.
#
# Usage: real_size_corpus.sh KELBRIN DAMAGE CORPUS_SPOTS CACHE MIN_IDENTICAL_PERCENT MIN_NET_RIGHT_PERCENT
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 KELBRIN DAMAGE CORPUS_SPOTS CACHE MIN_IDENTICAL_PERCENT MIN_NET_RIGHT_PERCENT" >&2; exit 2; }
kelbrin=$1 damage=$2 corpus_spots=$3 cache=$4 min_identical=$5 min_net_right=$6

music=/usr/share/games/wesnoth/1.16/data/core/music
photos=/usr/share/backgrounds/mate
skip() { echo "real_size_corpus: $1 not found (Debian: apt-get install $2); skipped"; exit 77; }
[ -d "$music" ] || skip "$music" wesnoth-1.16-music
[ -d "$photos" ] || skip "$photos" mate-backgrounds
for tool in ffmpeg:ffmpeg ffprobe:ffmpeg lame:lame twolame:twolame jpegtran:libjpeg-turbo-progs; do
    command -v "${tool%:*}" >/dev/null || skip "${tool%:*}" "${tool#*:}"
done
# Debian's python3 first: another one on the PATH may lack Debian's modules.
python=
for candidate in /usr/bin/python3 python3; do
    "$candidate" -c 'import mutagen' 2>/dev/null && { python=$candidate; break; }
done
[ -n "$python" ] || skip "python3's mutagen" python3-mutagen

count=12
[ "${KELBRIN_CORPUS_FULL:-0}" = 1 ] && count=36
# The tagged files are made again whenever this script changes.
originals="$cache/originals-$(sha1sum "$0" | cut -c1-12)"
mkdir -p "$originals" "$cache/audio"
find "$cache" -maxdepth 1 -name 'originals-*' ! -path "$originals" -exec rm -rf {} +

# The encodings, in turn: "name|seconds at most (to stay within 11 MB)|command"
# (IN: a WAV, OUT: the MP3). The encoded audio is kept by its name: a new
# command needs a new name.
encodings=(
    "lame-cbr192|420|lame --quiet -b 192 IN OUT"
    "lame-vbr2|330|lame --quiet -V 2 IN OUT"
    "twolame-256|300|twolame --quiet -b 256 IN OUT"
    "lame-abr160|420|lame --quiet --abr 160 IN OUT"
    "ffmpeg-256|300|ffmpeg -v error -y -i IN -c:a libmp3lame -b:a 256k OUT"
    "lame-vbr0|270|lame --quiet -V 0 IN OUT"
    "lame-cbr320|240|lame --quiet -b 320 IN OUT"
    "lame-vbr5|420|lame --quiet -V 5 IN OUT"
    "ffmpeg-vbr2|330|ffmpeg -v error -y -i IN -c:a libmp3lame -q:a 2 OUT"
)

# Tracks of 205 s or more (3 MB at the lowest bit rates), longest first, taken in turn.
mapfile -t tracks < <(for track in "$music"/*.ogg; do
    seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$track")
    [ "${seconds%.*}" -ge 205 ] && echo "${seconds%.*} $track"
done | sort -rn | cut -d' ' -f2)
mapfile -t jpeg_photos < <(find "$photos" -name '*.jpg' | sort)
mapfile -t png_photos < <(find "$photos" -name '*.png' | sort)
[ ${#tracks[@]} -ge 12 ] || skip "12 tracks of 205 s in $music" wesnoth-1.16-music

# Makes file number $1 of the corpus (cover, audio, tags), unless made before.
make_one() {
    local index=$1
    local encoding=${encodings[index % ${#encodings[@]}]}
    local name=${encoding%%|*} rest=${encoding#*|}
    local seconds=${rest%%|*} command=${rest#*|}
    local track=${tracks[index % ${#tracks[@]}]}
    local target
    target=$(printf '%s/%02d-%s-%s.mp3' "$originals" "$index" "$(basename "$track" .ogg)" "$name")
    [ -s "$target" ] && return 0
    local work
    work=$(mktemp -d "$cache/make.XXXXXX")
    # The audio is kept apart: the slow part, made once whatever the tags.
    local audio
    audio=$(printf '%s/%02d-%s-%s.mp3' "$cache/audio" "$index" "$(basename "$track" .ogg)" "$name")
    if [ ! -s "$audio" ]; then
        ffmpeg -v error -y -i "$track" -t "$seconds" -ar 44100 -ac 2 "$work/in.wav"
        local -a argv
        read -r -a argv <<<"${command//IN/$work/in.wav}"
        argv=("${argv[@]//OUT/$work/audio.mp3}")
        "${argv[@]}"
        mv "$work/audio.mp3" "$audio"
    fi
    cp "$audio" "$work/audio.mp3"

    # The cover: every eighth a PNG, every sixth JPEG progressive; widths
    # and qualities in turn, a JPEG made larger until it has 20 KB.
    local widths=(800 1400 600 2400 1000 1000 900 2000) qualities=(2 2 3 1 2 2 3 1)
    local width=${widths[index % 8]} quality=${qualities[index % 8]}
    local cover
    if ((index % 8 == 5)); then
        cover=$work/cover.png
        ffmpeg -v error -y -i "${png_photos[index % ${#png_photos[@]}]}" -vf "scale=$((width / 3)):-2" "$cover"
    else
        cover=$work/cover.jpg
        local photo=${jpeg_photos[index % ${#jpeg_photos[@]}]}
        while :; do
            ffmpeg -v error -y -i "$photo" -vf "scale=$width:-2" -q:v "$quality" "$cover"
            (($(stat -c %s "$cover") < 20000 && width < 4000)) || break
            width=$((width * 2))
        done
        while (($(stat -c %s "$cover") > 1000000 && quality < 31)); do
            quality=$((quality + 2))
            ffmpeg -v error -y -i "$photo" -vf "scale=$width:-2" -q:v "$quality" "$cover"
        done
        if ((index % 6 == 1)); then
            jpegtran -progressive -copy none -outfile "$work/progressive.jpg" "$cover"
            mv "$work/progressive.jpg" "$cover"
        fi
    fi
    "$python" - "$work/audio.mp3" "$cover" "$index" "$(basename "$track" .ogg)" <<'EOF'
import sys
from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.id3 import ID3, APIC, COMM, TALB, TCON, TDRC, TIT2, TPE1, TRCK, TXXX, USLT

path, cover, index, title = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
image = open(cover, "rb").read()
tags = ID3()
tags.add(TIT2(encoding=3, text=title.replace("_", " ").title()))
tags.add(TPE1(encoding=3, text="Wesnoth Composers"))
tags.add(TALB(encoding=3, text="Battle for Wesnoth 1.16"))
tags.add(TRCK(encoding=3, text=f"{index + 1}/36"))
tags.add(TDRC(encoding=3, text="2022"))
tags.add(TCON(encoding=3, text="Soundtrack"))
tags.add(APIC(encoding=3, mime="image/png" if cover.endswith(".png") else "image/jpeg", type=3,
              desc="Front Cover" if index % 3 else "", data=image))
comment = "\r\n".join(["Ripped from the game's soundtrack.", f"Track {index + 1}, re-encoded for the library.",
                       "", "Checked by ear."][: 2 + index % 3])
tags.add(COMM(encoding=index % 2 and 3 or 1, lang="eng", desc="", text=comment))
if index % 3 != 2:
    verse = [f"Line {line} of the song, sung over the march" for line in range(1, 9 + index % 13)]
    tags.add(USLT(encoding=3, lang="eng", desc="", text="\r\n".join(verse) + "\r\n"))
if index % 4 == 0:
    tags.add(TXXX(encoding=3, desc="Ripper", text="library import\r\nsecond pass"))
# APEv2 first, so that the ID3v1 tag comes after it, as players write them.
if index % 3 == 0:
    ape = APEv2()
    ape["Title"] = title
    ape["Artist"] = "Wesnoth Composers"
    ape["Comment"] = "Tagged twice,\r\nas some players do."
    if index % 9 == 0:
        ape["Cover Art (Front)"] = APEValue(b"cover.jpg\x00" + image[:60000], BINARY)
    ape.save(path)
tags.save(path, v2_version=3 if index % 2 else 4, v1=2)
EOF
    mv "$work/audio.mp3" "$target"
    rm -rf "$work"
}

start=$SECONDS
# Two at a time (CI machines have two cores), each in a copy of this shell.
pids=()
for ((index = 0; index < count; ++index)); do
    make_one "$index" &
    pids+=($!)
    if ((${#pids[@]} == 2)); then
        wait "${pids[0]}"
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
mapfile -t files < <(ls "$originals"/*.mp3 | sort | head -n "$count")
echo "real_size_corpus: ${#files[@]} files, $(du -ch "${files[@]}" | tail -1 | cut -f1), made or found in $((SECONDS - start)) s"
for file in "${files[@]}"; do
    size=$(stat -c %s "$file")
    if ((size < 3000000 || size > 11534336)); then
        echo "real_size_corpus: $file is $size bytes, outside 3-11 MB"
        exit 1
    fi
done

runs=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$runs"' EXIT
now() { date +%s.%N; }
add() { awk -v sum="$1" -v from="$2" -v to="$3" 'BEGIN { printf "%.3f", sum + to - from }'; }
guided_seconds=0 plain_seconds=0
declare -A statuses
whole_but_different=0
pairs=$runs/pairs
: >"$pairs"
start=$SECONDS
for file in "${files[@]}"; do
    for kind in careful lose-crs; do
        copy=$runs/$(basename "$file" .mp3).$kind.mp3
        "$damage" "$kind" "$file" "$copy"
        rm -f "$runs/plain.mp3"
        begin=$(now)
        "$kelbrin" "$copy" "$runs/plain.mp3" >/dev/null 2>&1 || true
        middle=$(now)
        status=0
        "$kelbrin" -g "$copy" "$copy.out" >"$copy.log" 2>&1 || status=$?
        end=$(now)
        plain_seconds=$(add "$plain_seconds" "$begin" "$middle")
        guided_seconds=$(add "$guided_seconds" "$middle" "$end")
        statuses[$status]=$((${statuses[$status]:-0} + 1))
        # Status 0 says the file is whole: it must be the original.
        if ((status == 0)) && ! cmp -s "$file" "$copy.out"; then
            echo "real_size_corpus: $(basename "$copy"): -g exited 0 with an output that is not the original"
            whole_but_different=$((whole_but_different + 1))
        fi
        echo "$file $copy.out" >>"$pairs"
        rm -f "$copy"
    done
done
"$corpus_spots" <"$pairs" >"$runs/spots"
# The per-copy lines name the run directory: the file names are enough.
grep -v '^[a-z0-9_]* ' "$runs/spots" | sed "s|$runs/||"
grep '^[a-z0-9_]* ' "$runs/spots"
for status in "${!statuses[@]}"; do echo "exit status $status: ${statuses[$status]} copies"; done
echo "time: plain repair $plain_seconds s, -g $guided_seconds s, ratio $(awk -v g="$guided_seconds" -v p="$plain_seconds" 'BEGIN { printf "%.2f", g / p }')"
echo "real_size_corpus: damaged and repaired in $((SECONDS - start)) s"

value() { sed -n "s/^$1 //p" "$runs/spots"; }
at_least() { awk -v value="$1" -v floor="$2" 'BEGIN { print (value >= floor) ? 1 : 0 }'; }
failed=0
for status in "${!statuses[@]}"; do
    if ((status != 0 && status != 6)); then
        echo "real_size_corpus: -g ended with status $status (not 0, whole, nor 6, guesses unverified) on ${statuses[$status]} copies"
        failed=1
    fi
done
((whole_but_different == 0)) || failed=1
if [ "$(at_least "$(value identical_percent)" "$min_identical")" != 1 ]; then
    echo "real_size_corpus: $(value identical_percent) % of the copies byte-identical, below the floor of $min_identical %"
    failed=1
fi
if [ "$(at_least "$(value net_right_percent)" "$min_net_right")" != 1 ]; then
    echo "real_size_corpus: $(value net_right_percent) % of the spots right net of CRs put where none was, below the floor of $min_net_right %"
    failed=1
fi
exit $failed
