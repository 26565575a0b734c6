#!/usr/bin/env bash
# Starts many runs of a short sound at the same moment on one sink, as a
# script that sounds an alert per event does, and counts how many played,
# for sonvey and for paplay, on PulseAudio and on PipeWire's PulseAudio
# service.
#
#   bench/concurrent.sh [-S SERVERS] [ROUNDS [BUILD_DIR]]
#
# A round starts 40 runs of one player at once, then 100. A run played when
# it ended with exit 0 and printed exactly what a good run prints (sonvey its
# one "using live node" line, paplay nothing). SERVERS is a comma-separated
# list of pulseaudio and pipewire (default both); ROUNDS defaults to 3.
# BUILD_DIR holds the sonvey to measure (default build/ in the repository).
# Every server is private, on a temporary directory; the failures' lines
# are counted by kind under the table.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
tools=(ffmpeg paplay flock timeout)
bench_args 3 "$@"
rounds=$count

run_pids=()
bench_on_exit() {
  local pid
  for pid in "${run_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
}
bench_tmp concurrent

sink=alerts
printf 'pcm.null {\n  type null\n  hint { show on description "null" }\n}\n' >"$dir/null.conf"
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=880:duration=0.3:sample_rate=44100" -ac 2 \
  -c:a pcm_s16le "$dir/alert.wav"

# burst PLAYER COUNT: starts COUNT runs of PLAYER together and prints how
# many played. Every run waits for a shared lock on a file while this shell
# holds it exclusively; releasing it lets them all go at once (a run that
# comes late goes at once too, and nothing can wait for ever). A run is
# killed after 30 s.
burst() {
  local player=$1 count=$2 out=$dir/burst i
  rm -rf "$out"
  mkdir -p "$out"
  exec 9>"$out/gate"
  flock -x 9
  local cmd=("$sonvey" "$sink" "$dir/alert.wav")
  [[ $player == paplay ]] && cmd=(paplay -d "$sink" "$dir/alert.wav")
  run_pids=()
  for ((i = 0; i < count; i++)); do
    env -i "${server_env[@]}" ALSA_CONFIG_PATH="$dir/null.conf" \
      flock -s "$out/gate" timeout -s KILL 30 "${cmd[@]}" </dev/null >/dev/null 2>"$out/$i.err" 9>&- &
    run_pids+=($!)
  done
  # Time for all of them to reach the lock.
  sleep 1
  exec 9>&-
  local played=0 rc
  for ((i = 0; i < count; i++)); do
    rc=0
    wait "${run_pids[i]}" || rc=$?
    local good=0
    if [[ $rc == 0 ]]; then
      if [[ $player == sonvey ]]; then
        [[ $(cat "$out/$i.err") == "using live node '$sink'" ]] && good=1
      else
        [[ ! -s $out/$i.err ]] && good=1
      fi
    fi
    if [[ $good == 1 ]]; then
      played=$((played + 1))
    else
      # The last line says what went wrong; sonvey's first may be a good one.
      { [[ -s $out/$i.err ]] && tail -n 1 "$out/$i.err" || echo "(exit $rc, nothing printed)"; } >>"$dir/failures.$srv.$player"
    fi
  done
  run_pids=()
  echo "$played"
}

for srv in "${servers[@]}"; do
  echo "$srv: $rounds round(s) of 40 and 100 runs at once..." >&2
  server_start "$srv" "$dir/$srv" "$sink"
  for _ in $(seq "$rounds"); do
    for n in 40 100; do
      for player in sonvey paplay; do
        burst "$player" "$n" >>"$dir/played.$srv.$player.$n"
      done
    done
  done
  server_stop
done

echo
echo "sonvey $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs;" \
  "runs of a 0.3 s WAV started at once on one null sink, $rounds round(s)"
printf "%-32s %-6s %-24s %-24s %s\n" server runs "sonvey played" "paplay played" goal
for srv in "${servers[@]}"; do
  for n in 40 100; do
    goal=met
    cells=()
    for player in sonvey paplay; do
      cells+=("$(paste -sd' ' "$dir/played.$srv.$player.$n") of $n")
    done
    while read -r got; do
      [[ $got == "$n" ]] || goal=MISSED
    done <"$dir/played.$srv.sonvey.$n"
    case $srv in pulseaudio) label=PulseAudio ;; pipewire) label="PipeWire's PulseAudio service" ;; esac
    printf "%-32s %-6s %-24s %-24s %s\n" "$label" "$n" "${cells[@]}" "all play: $goal"
  done
done
for f in "$dir"/failures.*; do
  [[ -e $f ]] || continue
  name=${f##*/failures.}
  echo
  echo "Lines of the runs that did not play (${name/./, }), by count:"
  sort "$f" | sed "s|$dir|DIR|g" | uniq -c | sort -rn | head -n 10
done
