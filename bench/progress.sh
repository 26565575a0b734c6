#!/usr/bin/env bash
# Measures what the progress line costs: sonvey's CPU time and wake-ups while
# it plays a 10 s file to a null sink with its standard error on a terminal
# (a pseudo-terminal of script(1)), where it draws the line twice a second,
# against the same run with its standard error in a file, where it does not.
#
#   bench/progress.sh [-S SERVERS] [ROUNDS [BUILD_DIR]]
#
# Every figure is the median of ROUNDS runs of each (default 5), the two
# kinds taking turns, with the smallest and largest beside it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
tools=(cc ffmpeg script)
bench_args 5 "$@"
bench_tmp progress

cc -O2 -Wall -Wextra -o "$dir/measure" "$repo/bench/measure.c"
ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -ac 2 \
  -c:a pcm_s16le "$dir/ten.wav"

# spread FORMAT: the median, smallest and largest of the numbers on standard
# input, each printed with the printf FORMAT.
spread() {
  sort -g | awk -v f="$1" '{ v[NR] = $1 } END { printf f " [" f "-" f "]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

for server in "${servers[@]}"; do
  server_start "$server" "$dir/$server" spk
  : >"$dir/file.txt"
  : >"$dir/tty.txt"
  for _ in $(seq "$count"); do
    env -i "${server_env[@]}" "$dir/measure" 60 "$dir/stderr" "$sonvey" spk "$dir/ten.wav" >>"$dir/file.txt"
    # Inside script(1), /dev/tty is its pseudo-terminal; the line measure
    # prints comes last, after the drawings of the progress line.
    env -i "${server_env[@]}" TERM=dumb script -qec \
      "$dir/measure 60 /dev/tty $sonvey spk $dir/ten.wav" /dev/null </dev/null \
      | tr -d '\r' | grep -aoE '[0-9.]+ [0-9.]+ [0-9]+ [0-9]+ [0-9]+$' >>"$dir/tty.txt"
  done
  echo "$server: sonvey playing 10 s, median [range] of $count runs"
  for kind in file tty; do
    printf '  stderr on a %-4s  CPU %s s  wake-ups %s  wall %s s  exit %s\n' "$kind" \
      "$(cut -d' ' -f2 "$dir/$kind.txt" | spread %.4f)" "$(cut -d' ' -f4 "$dir/$kind.txt" | spread %d)" \
      "$(cut -d' ' -f1 "$dir/$kind.txt" | spread %.2f)" "$(cut -d' ' -f5 "$dir/$kind.txt" | sort -u | tr '\n' ' ')"
  done
  server_stop
done
