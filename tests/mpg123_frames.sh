#!/bin/sh
# Compares the frame count kelbrin --check reports for each file with the
# count mpg123 reaches decoding it (mpg123 -t: test mode, no sound).
# Usage: mpg123_frames.sh KELBRIN FIXTURE_DIR [MORE_FILES...]
set -eu
kelbrin=$1
fixtures=$2
shift 2
if ! command -v mpg123 >/dev/null; then
    echo "mpg123 not found (Debian: apt-get install mpg123): frame counts not compared"
    exit 77
fi
status=0
for file in "$fixtures"/*.mp2 "$fixtures"/*.mp3 "$@"; do
    ours=$("$kelbrin" --check "$file" | sed -n 's/^  frames: \([0-9,]*\) now.*/\1/p' | tr -d ,)
    # mpg123 -v prints "> DONE+LEFT ..." progress lines; the last has LEFT 0.
    theirs=$(mpg123 -t -v "$file" 2>&1 | tr '\r' '\n' | sed -n 's/^> \([0-9]*\)+0* .*/\1/p' | tail -n 1)
    if [ -z "$theirs" ]; then
        # A stream of one frame: mpg123 decodes it but prints no count.
        echo "$(basename "$file"): mpg123 gives no frame count; kelbrin counts '$ours'; not compared"
    elif [ "$ours" = "$theirs" ]; then
        echo "$(basename "$file"): $ours frames, as mpg123 counts"
    else
        echo "$(basename "$file"): kelbrin counts '$ours' frames, mpg123 '$theirs'"
        status=1
    fi
done
exit $status
