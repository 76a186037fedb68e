#!/bin/bash
# kelbrin.exe under wine: exact texts (with the CR LF line ends of a Windows
# console program) and exit statuses of a repair, the refusals, the errors
# and --check. Usage: windows_end_to_end.sh KELBRIN_EXE SAMPLE_DIR FIXTURE_DIR
set -u
exe=$1 sample=$2 fixtures=$3
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "wine not found (Debian: apt-get install wine wine64)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failures=0

# expect NAME STATUS STDOUT STDERR -- ARGS...: texts given with \n, compared with \r\n.
expect() {
    local name=$1 status=$2 out=$3 err=$4
    shift 5
    "$wine" "$exe" "$@" >out.txt 2>err.txt
    local got=$?
    local want_out want_err
    want_out=$(printf '%b\n' "$out" | sed 's/$/\r/'; printf x)
    want_err=$(printf '%b\n' "$err" | sed 's/$/\r/'; printf x)
    [ -z "$out" ] && want_out=x
    [ -z "$err" ] && want_err=x
    if [ "$got" != "$status" ] || [ "$(cat out.txt; printf x)" != "$want_out" ] ||
       [ "$(cat err.txt; printf x)" != "$want_err" ]; then
        echo "FAIL $name: status $got (want $status)"
        echo "--- stdout:"; od -c out.txt | head -20
        echo "--- stderr:"; od -c err.txt | head -20
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

banners='Kelbrin 2.0.1 (Dec 5 1998) by the Kelbrin authors\nOS/2 port by the Kelbrin authors, 1999.\n\n-- Fixs cooked MP3s just like Quorvane and Brimlet.'
no_overwrite='At this time, Kelbrin does not allow overwriting.\nTry a different outfile.\nNext release will have a commandline toggle for this.'

cp "$sample/tone-cooked.mp3" cooked.mp3
expect repairs_the_sample 0 "$banners\nWe found and fixed 295 drunk spots." "" -- cooked.mp3 repaired.mp3
cmp -s repaired.mp3 "$sample/tone.mp3" || { echo "FAIL the repaired sample differs from the original"; failures=$((failures + 1)); }
expect refuses_an_existing_output 1 "$banners" "$no_overwrite" -- cooked.mp3 repaired.mp3
expect force_replaces 0 "$banners\nWe found and fixed 295 drunk spots." "" -- -f cooked.mp3 repaired.mp3
expect missing_input 1 "$banners" "Whoops! Can't find the input file.  Check the commandline." -- missing.mp3 out.mp3
# The program's name as wine passes it: its Windows path.
program=$("$wine" winepath -w "$exe" 2>/dev/null | tr -d '\r')
expect too_few_arguments 2 "$banners\nThere weren't enough commandline parameters given.\nusage: ${program//\\/\\\\} infile outfile" "" -- cooked.mp3
mkdir folder
expect directory_as_input 1 "$banners" "kelbrin: folder: Is a directory" -- folder out.mp3
expect output_in_a_missing_folder 1 "$banners" "kelbrin: nowhere/out.mp3: No such file or directory" -- cooked.mp3 nowhere/out.mp3
expect unicode_names 0 "" "" -- -q cooked.mp3 "répáré-ü.mp3"
cmp -s "répáré-ü.mp3" "$sample/tone.mp3" || { echo "FAIL the output with a Unicode name differs"; failures=$((failures + 1)); }
expect check_cooked 0 "cooked.mp3: cooked\n  line endings: 295 CR LF pairs (2 after another CR), 0 bare LFs, 213 lone CRs\n  the repair makes the frame chain whole: it breaks 109 times now, 0 times once repaired (sure)\n  MPEG audio: MPEG 1 Layer III, 32000 Hz, stereo\n  frames: 113 now, 113 once repaired; the Info header says 113: matches both\n  frame chain breaks 109 times now, 0 times once repaired\n  bytes outside frames: 295 now, 0 once repaired\n  what to do: repair it: kelbrin cooked.mp3 OUTFILE" "" -- --check cooked.mp3
expect check_quiet_not_damaged 3 "" "" -- -q --check "$sample/tone.mp3"
expect check_missing 1 "" "kelbrin: missing.mp3: No such file or directory" -- -q --check missing.mp3
# The guided repair: a carefully cooked file comes back byte for byte.
perl -0777 -pe 's/(?<!\r)\n/\r\n/g' "$fixtures/guided-pair-cbr.mp3" >careful.mp3
lfs=$(tr -cd '\n' <"$fixtures/guided-pair-cbr.mp3" | wc -c)
expect guided 0 "$banners\nWe found and fixed $lfs drunk spots.\nGuided repair: 1 frames made whole; 1 spots decided by the bitstream, 0 guessed." "" -- -g careful.mp3 guided.mp3
cmp -s guided.mp3 "$fixtures/guided-pair-cbr.mp3" || { echo "FAIL the guided repair differs from the original"; failures=$((failures + 1)); }
expect version 0 "kelbrin 2.0.1" "" -- --version
# -i and -f keep a replaced file read-only (or hidden): Windows refuses to
# replace a read-only file, so the attribute is lifted for the move only.
cp cooked.mp3 read-only.mp3
cp cooked.mp3 hidden.mp3
"$wine" cmd /c attrib +r read-only.mp3 >/dev/null 2>&1
"$wine" cmd /c attrib +h hidden.mp3 >/dev/null 2>&1
expect in_place_read_only 0 "" "" -- -q -i read-only.mp3 hidden.mp3
attributes=$("$wine" cmd /c attrib 2>/dev/null | tr -d '\r')
grep -q "R .*read-only.mp3" <<<"$attributes" && grep -q "H .*hidden.mp3" <<<"$attributes" ||
    { echo "FAIL the replaced files lost their attributes:"; echo "$attributes"; failures=$((failures + 1)); }
cmp -s read-only.mp3 repaired.mp3 || { echo "FAIL the read-only file was not repaired"; failures=$((failures + 1)); }
# Device names (NUL, AUX with any extension) are no files to replace.
expect device_output 1 "" "kelbrin: NUL: is not a regular file; not replacing it" -- -q -f cooked.mp3 NUL
expect device_output_with_extension 1 "" "kelbrin: aux.mp3: is not a regular file; not replacing it" -- -q -f cooked.mp3 aux.mp3
# cmd.exe passes a pattern as it is: kelbrin.exe expands it (sorted), a
# pattern that matches nothing stays a name.
mkdir patterns
cp cooked.mp3 patterns/b.mp3
cp cooked.mp3 "patterns/a c.mp3"
mkdir fixed
expect wildcards 0 "$banners\npatterns/a c.mp3: fixed 295 drunk spots.\npatterns/b.mp3: fixed 295 drunk spots.\nFiles repaired: 2, failed: 0; drunk spots in all: 590." "" -- -t fixed 'patterns/*.mp3'
# An output name in a folder is joined with the folder's own separator.
expect output_name_one_separator 1 "" "kelbrin: fixed\\\\b.mp3: already exists; not overwriting it (-f replaces it)" -- -q -t fixed 'patterns\b.mp3'
expect wildcard_matching_nothing 1 "" "kelbrin: patterns/*.wav: Invalid name" -- -q --check 'patterns/*.wav'
ls -a | grep -q kelbrin- && { echo "FAIL a temporary file was left behind"; ls -a; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
