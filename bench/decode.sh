#!/bin/sh
# Times sonvey's decoding against the ffmpeg command's, and the cost of
# starting to decode a short file.
#
#   bench/decode.sh [BUILD_DIR]
#
# Every figure is the median of 5 runs: CPU time (user + sys) and wall time
# in seconds, peak resident memory in MiB.
set -eu

build=${1:-$(dirname "$0")/../build}
bench="$build/decode_bench"
[ -x "$bench" ] || { echo "no $bench: build the decode_bench target" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

dir=$(mktemp -d /tmp/sonvey-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT INT TERM

# Pink noise on the left and a tone on the right, so that neither channel
# compresses to nothing.
gen() { # seconds output [codec options]
    secs=$1 out=$2
    shift 2
    ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=$secs:c=pink:a=0.3:r=44100" \
        -f lavfi -i "sine=frequency=440:duration=$secs:sample_rate=44100" \
        -filter_complex amerge=inputs=2 "$@" "$out"
}
gen 600 "$dir/long.flac" -c:a flac -sample_fmt s16
gen 600 "$dir/long.mp3" -c:a libmp3lame -b:a 192k
gen 600 "$dir/long.m4a" -c:a aac -b:a 192k
gen 1 "$dir/short.wav" -c:a pcm_s16le
gen 1 "$dir/short.flac" -c:a flac -sample_fmt s16
gen 1 "$dir/short.m4a" -c:a aac

# One run of a command: "cpu wall rss_kib". GNU time's wall clock counts
# only hundredths, too coarse for a start-up, so the wall time is taken here.
run() {
    start=$(date +%s%N)
    /usr/bin/time -f "%U %S %M" -o "$dir/time" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    awk -v ns=$((end - start)) '{ printf "%.3f %.4f %d\n", $1 + $2, ns / 1e9, $3 }' "$dir/time"
}

# The median of 5 runs of a command, field by field: "cpu wall rss_kib".
median5() {
    : >"$dir/runs"
    for i in 1 2 3 4 5; do run "$@" >>"$dir/runs"; done
    cpu=$(cut -d' ' -f1 "$dir/runs" | sort -g | sed -n 3p)
    wall=$(cut -d' ' -f2 "$dir/runs" | sort -g | sed -n 3p)
    rss=$(cut -d' ' -f3 "$dir/runs" | sort -g | sed -n 3p)
    echo "$cpu $wall $rss"
}

echo "Decoding 10 minutes (44.1 kHz stereo), median of 5 runs"
printf "%-10s %-8s %8s %8s %8s\n" file tool "cpu s" "wall s" "rss MiB"
# FLAC and MP3 go through libsndfile, AAC in M4A through the FFmpeg module.
for f in long.flac long.mp3 long.m4a; do
    set -- $(median5 "$bench" "$dir/$f")
    s_cpu=$1 s_wall=$2 s_rss=$3
    set -- $(median5 ffmpeg -v quiet -nostdin -threads 1 -i "$dir/$f" -f null -)
    f_cpu=$1 f_wall=$2 f_rss=$3
    printf "%-10s %-8s %8s %8s %8.1f\n" "$f" sonvey "$s_cpu" "$s_wall" "$(echo "$s_rss / 1024" | bc -l)"
    printf "%-10s %-8s %8s %8s %8.1f\n" "" ffmpeg "$f_cpu" "$f_wall" "$(echo "$f_rss / 1024" | bc -l)"
    printf "%-10s %-8s %8.2f %8.2f %8.2f\n" "" ratio \
        "$(echo "$s_cpu / $f_cpu" | bc -l)" "$(echo "$s_wall / $f_wall" | bc -l)" "$(echo "$s_rss / $f_rss" | bc -l)"
done

echo
echo "Start-up: opening and reading 1 s, median of 5 runs"
printf "%-11s %8s %8s\n" file "wall ms" "rss MiB"
for f in short.wav short.flac short.m4a; do
    set -- $(median5 "$bench" "$dir/$f")
    printf "%-11s %8.1f %8.1f\n" "$f" "$(echo "$2 * 1000" | bc -l)" "$(echo "$3 / 1024" | bc -l)"
done
