#!/usr/bin/env bash
# Builds the decoder fuzz target with clang, replays every kept regression
# input, then fuzzes for a bounded time from a seed corpus generated now.
#   tests/fuzz/run.sh [seconds]   (default 60)
# Fails on a crash, a leak, a hang (an input that takes over 10 s), memory
# past 3 GiB, or one allocation past 512 MiB: no input of 64 KiB needs that. A failing input is copied into tests/fuzz/regressions/. The
# seed is fixed (SONVEY_FUZZ_SEED changes it) and the corpus is bit-exact, so
# a run explores the same inputs on every machine, as far as its speed goes.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build="$top/build-fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$top" -B "$build" "${generator[@]}" -DSONVEY_FUZZ=ON -DSONVEY_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_media_file sonvey-ffmpeg >/dev/null

# Tiny files of every format the tests use.
mkdir -p "$work/corpus"
tone=(-f lavfi -i "sine=frequency=330:duration=0.05:sample_rate=8000")
ff() { ffmpeg -v error -y -fflags +bitexact "$@"; }
ff "${tone[@]}" -c:a pcm_s16le "$work/corpus/s16.wav"
ff "${tone[@]}" -c:a pcm_u8 "$work/corpus/u8.wav"
ff "${tone[@]}" -c:a pcm_f32le "$work/corpus/f32.wav"
ff "${tone[@]}" -c:a pcm_s24be "$work/corpus/s24.aiff"
ff "${tone[@]}" -sample_fmt s32 -c:a flac "$work/corpus/s24.flac"
ff "${tone[@]}" -c:a libmp3lame "$work/corpus/a.mp3"
ff "${tone[@]}" -c:a libvorbis "$work/corpus/a.ogg"
ff -f lavfi -i "sine=frequency=330:duration=0.05:sample_rate=48000" -c:a libopus "$work/corpus/a.opus"
ff "${tone[@]}" -c:a aac "$work/corpus/a.m4a"
ff "${tone[@]}" -c:a alac "$work/corpus/alac.m4a"
ff -f lavfi -i "testsrc=size=16x16:rate=5:duration=0.2" "${tone[@]}" -map 0 -map 1 -c:v mpeg4 -c:a libvorbis \
    "$work/corpus/video-audio.mkv"
cp -r "$top/tests/fuzz/regressions/." "$work/corpus/" 2>/dev/null || true

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$top/tests/lsan.supp
cd "$work"
regressions=("$top"/tests/fuzz/regressions/*)
if [ -e "${regressions[0]}" ]; then
    "$build/fuzz_media_file" -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=512 "${regressions[@]}"
fi
status=0
"$build/fuzz_media_file" -seed="${SONVEY_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=512 -max_len=65536 \
    -print_final_stats=1 "$work/corpus" || status=$?
for found in crash-* leak-* timeout-* oom-*; do
    [ -e "$found" ] || continue
    cp "$found" "$top/tests/fuzz/regressions/"
    echo "fuzz: kept $found in tests/fuzz/regressions/" >&2
done
exit "$status"
