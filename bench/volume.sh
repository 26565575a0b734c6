#!/usr/bin/env bash
# Measures what --volume costs on an ALSA PCM, where sonvey scales the
# samples itself: CPU time per second of audio playing a 2 min file unpaced
# through ALSA's null PCM without the option, at 100% (which leaves the
# samples alone), at 50% and at 150% (which saturates), for a 16-bit and a
# float WAV.
#
#   bench/volume.sh [ROUNDS [BUILD_DIR]]
#
# Every figure is the median of ROUNDS runs of each (default 5), the kinds
# taking turns, with the smallest and largest beside it. No sound server is
# reached: the only output is the private null PCM.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
usage() { echo "usage: $0 [ROUNDS [BUILD_DIR]]" >&2; exit 2; }
tools=(cc ffmpeg)
bench_args 5 -S pulseaudio "$@"
bench_tmp volume

seconds=120
cc -O2 -Wall -Wextra -o "$dir/measure" "$repo/bench/measure.c"
printf 'pcm.null {\n  type null\n  hint { show on description "null" }\n}\n' >"$dir/null.conf"
mkdir -p "$dir/home"
run_env=(PATH="$PATH" HOME="$dir/home" PULSE_SERVER="unix:$dir/no-server" ALSA_CONFIG_PATH="$dir/null.conf")
for format in s16 f32; do
  codec=pcm_s16le
  [[ $format == f32 ]] && codec=pcm_f32le
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -ac 2 \
    -c:a "$codec" "$dir/$format.wav"
done

# spread FORMAT: the median, smallest and largest of the numbers on standard
# input, each printed with the printf FORMAT.
spread() {
  sort -g | awk -v f="$1" '{ v[NR] = $1 } END { printf f " [" f "-" f "]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

kinds=(none 100% 50% 150%)
for format in s16 f32; do
  for kind in "${kinds[@]}"; do
    : >"$dir/$format-$kind.txt"
  done
  for _ in $(seq "$count"); do
    for kind in "${kinds[@]}"; do
      args=()
      [[ $kind != none ]] && args=(--volume "$kind")
      env -i "${run_env[@]}" "$dir/measure" 120 "$dir/stderr" "$sonvey" "${args[@]}" null "$dir/$format.wav" \
        >>"$dir/$format-$kind.txt"
    done
  done
  echo "$format WAV, ${seconds} s unpaced through ALSA null, median [range] of $count runs"
  for kind in "${kinds[@]}"; do
    printf '  %-14s CPU %s ms per s of audio  exit %s\n' \
      "$([[ $kind == none ]] && echo 'no --volume' || echo "--volume $kind")" \
      "$(awk -v s="$seconds" '{ print $2 * 1000 / s }' "$dir/$format-$kind.txt" | spread %.3f)" \
      "$(cut -d' ' -f5 "$dir/$format-$kind.txt" | sort -u | tr '\n' ' ')"
  done
done
