#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) and runs each
# for SECONDS (default 60) from a seed corpus of the test fixtures and the
# sample. Needs clang and libFuzzer's runtime (Debian: clang-14,
# libclang-rt-14-dev). Prints the executions of each run.
# Usage: fuzz/run.sh [SECONDS] [BUILD_DIR]
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
clang=${CXX:-$(command -v clang++ || command -v clang++-14 || true)}
[ -n "$clang" ] || { echo "fuzz: clang++ not found (Debian: apt-get install clang-14 libclang-rt-14-dev)"; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELBRIN_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel --target fuzz_repair fuzz_analysis fuzz_guided fuzz_png fuzz_ogg fuzz_flac fuzz_zip fuzz_gzip fuzz_jpeg fuzz_pdf fuzz_font fuzz_mp4 fuzz_pe fuzz_inflate

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The filter's cases are short; the frame walker needs room for several
# frames and for blocks larger than its look-ahead; the guided repair for
# the bit reservoir around a short frame.
# The format targets start from small files of their format, as they are,
# with their CR LF pairs turned to LF, and every LF made CR LF.
for target in fuzz_repair:4096 fuzz_analysis:65536 fuzz_guided:65536 \
              fuzz_png:65536 fuzz_ogg:65536 fuzz_flac:65536 fuzz_zip:65536 fuzz_gzip:65536 fuzz_jpeg:65536 \
              fuzz_pdf:65536 fuzz_font:65536 fuzz_mp4:65536 fuzz_pe:65536 fuzz_inflate:65536; do
    max_len=${target#*:}
    target=${target%:*}
    corpus="$work/$target"
    mkdir -p "$corpus"
    case $target in
    fuzz_png | fuzz_ogg | fuzz_flac | fuzz_zip | fuzz_gzip | fuzz_jpeg | fuzz_pdf | fuzz_font | fuzz_mp4 | fuzz_pe)
        extensions=${target#fuzz_}
        case $extensions in  # the fixtures' extensions
        font) extensions=ttf ;;
        gzip) extensions=gz ;;
        mp4) extensions="m4a mp4" ;;
        pe) extensions="exe dll" ;;
        esac
        for extension in $extensions; do
            for file in "$root"/tests/fixtures/formats/*."$extension"; do
                [ -e "$file" ] || continue
                cp "$file" "$corpus"/
                perl -0777 -pe 's/\r\n/\n/g' "$file" >"$corpus/lost-$(basename "$file")"
                perl -0777 -pe 's/\n/\r\n/g' "$file" >"$corpus/cooked-$(basename "$file")"
            done
        done
        ;;
    fuzz_inflate) ;;  # raw deflate streams of its own, among the seeds
    *)
        cp "$root"/tests/fixtures/*.mp? "$root"/sample/*.mp3 "$corpus"/
        ;;
    esac
    # Inputs that once found a fault run first, every time.
    if [ -d "$root/fuzz/regressions/$target" ]; then
        cp "$root/fuzz/regressions/$target"/* "$corpus"/
    fi
    # Seeds of their own: the shapes that cost the guided repair the most,
    # small (made by bench/worst_case.py, carefully cooked): every frame
    # short with an LF every few bytes, a short ID3v2 tag whose frames
    # declare huge sizes; two songs with an ID3v2.3 tag between them
    # (cbr-44k-stereo-id3v2.mp3 cut to 2.5 kB of audio, the tag's text frames
    # holding CR LF pairs; the second song with or without its own tag, the
    # tag padded or not), as they are and CR-lost; ZIP64 archives and
    # archives written to a pipe (data descriptors), as made by zip,
    # careful-cooked and CR-lost.
    if [ -d "$root/fuzz/seeds/$target" ]; then
        cp "$root/fuzz/seeds/$target"/* "$corpus"/
    fi
    printf 'ab\r\ncd\r\r\n\r' > "$corpus/crlf"
    if [ "$target" = fuzz_guided ]; then
        # Fixtures that lost their CRs: frames that come up short.
        for file in "$root"/tests/fixtures/*.mp?; do
            perl -0777 -pe 's/\r\n/\n/g' "$file" >"$corpus/lost-$(basename "$file")"
        done
    fi
    log="$work/$target.log"
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -max_len="$max_len" \
        -artifact_prefix="$build/$target-" "$corpus" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz: $target found a failure; the input is in $build/$target-*"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: $runs executions in $seconds s, no failure"
done
