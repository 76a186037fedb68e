#!/bin/sh
# Makes the bundled sample: a short MP3 of a synthesized chord, and its cooked
# form, in which every LF (0x0A) has become CR LF, as a text-mode transfer
# leaves it. Needs sox, lame and perl (Debian: apt-get install sox lame perl).
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sox -R -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 4 sine 440 sine 660 fade 0.2 4 0.5
lame --quiet --noreplaygain -b 96 "$work/tone.wav" "$work/tone.mp3"
perl -0777 -pe 's/\n/\r\n/g' "$work/tone.mp3" > "$work/tone-cooked.mp3"

mv "$work/tone.mp3" tone.mp3
mv "$work/tone-cooked.mp3" tone-cooked.mp3
