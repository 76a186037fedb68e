#!/bin/sh
# Damages each fixture as careful cooking and a CR-dropping transfer do,
# repairs it with kelbrin -g, and compares the frames mpg123 decodes with
# the original's.
# Usage: mpg123_guided.sh KELBRIN FIXTURE_DIR
set -eu
kelbrin=$1
fixtures=$2
if ! command -v mpg123 >/dev/null || ! command -v perl >/dev/null; then
    echo "mpg123 or perl not found (Debian: apt-get install mpg123 perl): not compared"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames() {
    mpg123 -t -v "$1" 2>&1 | tr '\r' '\n' | sed -n 's/^> \([0-9]*\)+0* .*/\1/p' | tail -n 1
}
status=0
for file in "$fixtures"/*.mp2 "$fixtures"/*.mp3; do
    name=$(basename "$file")
    want=$(frames "$file")
    perl -0777 -pe 's/(?<!\r)\n/\r\n/g' "$file" >"$work/careful"
    perl -0777 -pe 's/\r\n/\n/g' "$file" >"$work/lost"
    for kind in careful lost; do
        rm -f "$work/out"
        "$kelbrin" -q -g "$work/$kind" "$work/out"
        got=$(frames "$work/out")
        if [ "$got" = "$want" ]; then
            echo "$name, $kind: $got frames after -g, as the original"
        else
            echo "$name, $kind: $got frames after -g, the original has $want"
            status=1
        fi
    done
done
exit $status
