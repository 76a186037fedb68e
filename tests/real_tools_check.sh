#!/bin/sh
# The real unix2dos -f and dos2unix -f against our byte rules (tests/damage.cpp)
# and the verdicts on what they make: MPEG audio (the sample, forty times
# over), random-like data above 1 MB and a gzip file of it. Careful cooking
# and lost CRs need the guided repair for MPEG audio (status 4); elsewhere
# nothing makes the file whole (status 5), and -g writes nothing for it.
# Usage: real_tools_check.sh KELBRIN DAMAGE SAMPLE_MP3
set -u
kelbrin=$1
damage=$2
sample=$3
for tool in unix2dos dos2unix gzip python3; do
    command -v $tool >/dev/null || { echo "$tool not found (Debian: apt-get install dos2unix gzip python3); not checked"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 40); do cat "$sample"; done > "$work/song.mp3"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(7).randbytes(2000000))' > "$work/data.bin"
gzip -c -n "$work/data.bin" > "$work/data.gz"
status=0
fail() { echo "$*"; status=1; }
for file in song.mp3 data.bin data.gz; do
    case $file in *.mp3) want_status=4 ;; *) want_status=5 ;; esac
    for tool in unix2dos dos2unix; do
        $tool -q -f -n "$work/$file" "$work/$tool-$file"
        case $tool in unix2dos) kind=unix2dos; want="cooked carefully" ;; dos2unix) kind=lose-crs; want="CRs lost" ;; esac
        "$damage" $kind "$work/$file" "$work/ours-$tool-$file"
        cmp -s "$work/$tool-$file" "$work/ours-$tool-$file" || fail "$file: $tool differs from our byte rule"
        got=$("$kelbrin" --check "$work/$tool-$file" | sed -n '1s/^.*: //p')
        "$kelbrin" -q --check "$work/$tool-$file"
        got_status=$?
        [ "$got" = "$want" ] && [ $got_status = $want_status ] ||
            fail "$file, $tool: '$got' (status $got_status), expected '$want' (status $want_status)"
        if [ $want_status = 5 ]; then
            "$kelbrin" -q -g "$work/$tool-$file" "$work/out" 2>/dev/null
            got_status=$?
            [ $got_status = 5 ] && [ ! -e "$work/out" ] || fail "$file, $tool: -g gave status $got_status or wrote a file"
        fi
    done
done
exit $status
