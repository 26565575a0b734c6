#!/usr/bin/env bash
# Plays a 20 s tone through a private sound server's null sink while every
# core is kept busy, and counts what the listener would hear as dropouts, for
# sonvey and for paplay, on PulseAudio and on PipeWire's PulseAudio service.
#
#   bench/overload.sh [-S SERVERS] [ROUNDS [BUILD_DIR]]
#
# SERVERS is a comma-separated list of pulseaudio and pipewire (default
# both).
# Each round plays once with each player (ROUNDS defaults to 1; a round
# takes about a minute). BUILD_DIR holds the sonvey to measure (default
# build/ in the repository). Two independent counts are printed:
#   - underruns: the times the server found the player's stream empty while
#     it was playing, from the daemon's debug log (PulseAudio only);
#   - gaps: runs of digital silence inside the tone in what the sink played,
#     recorded from its monitor. A sine never holds zero for 32 samples, so
#     every such run is audio that did not arrive in time.
# The goal is none of either: the player's feeding thread runs at real-time
# priority and keeps ahead of the sink.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
tools=(python3 ffmpeg parec paplay stress-ng)
bench_args 1 "$@"
rounds=$count

dir=$(mktemp -d /tmp/sonvey-overload-XXXXXX)
recorder_pid=
stress_pid=
cleanup() {
  # Only the processes started here are stopped, each by its own id.
  # stress-ng stops its workers itself on SIGINT.
  [[ -n $stress_pid ]] && kill -INT "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
  [[ -n $recorder_pid ]] && kill "$recorder_pid" 2>/dev/null && wait "$recorder_pid" 2>/dev/null
  server_stop
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sink=overload_sink
rate=44100
printf 'pcm.null {\n  type null\n  hint { show on description "null" }\n}\n' >"$dir/null.conf"
# At debug level PulseAudio logs every underrun of a playback stream.
export SERVER_DEBUG=1

ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=20:sample_rate=$rate" -ac 2 \
  -c:a pcm_s16le "$dir/tone.wav"

# Counts runs of at least 32 all-zero stereo frames between the first and the
# last frame that is not silent, and prints "count total_ms tone_s".
cat >"$dir/gaps.py" <<'EOF'
import sys
from array import array
rate, path = int(sys.argv[1]), sys.argv[2]
samples = array("h")
with open(path, "rb") as f:
    samples.frombytes(f.read())
frames = len(samples) // 2
silent = [samples[2 * i] == 0 and samples[2 * i + 1] == 0 for i in range(frames)]
sounding = [i for i in range(frames) if not silent[i]]
count = total = 0
if sounding:
    run = 0
    for i in range(sounding[0], sounding[-1] + 1):
        if silent[i]:
            run += 1
            continue
        if run >= 32:
            count += 1
            total += run
        run = 0
    span = (sounding[-1] - sounding[0] + 1) / rate
else:
    span = 0.0
print("%d %.1f %.2f" % (count, 1000.0 * total / rate, span))
EOF

# The scheduling policy of every thread of a running process, as
# "name:POLICY/priority" words.
policies() {
  local task comm policy prio out=()
  for task in /proc/"$1"/task/*; do
    comm=$(cat "$task/comm" 2>/dev/null) || continue
    read -r policy prio < <(awk '{ print $(NF - 11), $(NF - 12) }' "$task/stat" 2>/dev/null) || continue
    case $policy in 0) policy=OTHER ;; 1) policy=FIFO ;; 2) policy=RR ;; *) policy=P$policy ;; esac
    out+=("$comm:$policy/$prio")
  done
  echo "${out[*]}"
}

# play_loaded NAME STREAM COMMAND...: one play of the tone by COMMAND under
# full load on the server $srv. Prints "underruns gaps gap_ms tone_s wall_s
# exit threads"; underruns is "n/a" where the server does not log them.
play_loaded() {
  local name=$1 stream=$2
  shift 2
  local env_vars=("${server_env[@]}" ALSA_CONFIG_PATH="$dir/null.conf")
  env -i "${env_vars[@]}" parec --latency-msec=20 -d "$sink.monitor" --raw --format=s16le \
    --rate=$rate --channels=2 >"$dir/rec.raw" 2>/dev/null &
  recorder_pid=$!
  sleep 0.5
  stress-ng --cpu "$(nproc)" --timeout 25s --quiet >/dev/null 2>&1 &
  stress_pid=$!
  # Let the load settle on every core before the player starts.
  sleep 1
  local mark start end rc=0 threads
  mark=$(wc -l <"$server_log")
  start=$(date +%s%N)
  env -i "${env_vars[@]}" timeout 60 "$@" >/dev/null 2>"$dir/$name.err" &
  local player=$!
  sleep 2
  threads=$(policies "$(pgrep -P "$player" | head -n1 || echo "$player")")
  wait "$player" || rc=$?
  end=$(date +%s%N)
  sleep 0.3
  kill "$recorder_pid"
  wait "$recorder_pid" 2>/dev/null || true
  recorder_pid=
  wait "$stress_pid" || true
  stress_pid=
  local underruns=n/a
  [[ $srv == pulseaudio ]] &&
    underruns=$(tail -n +"$((mark + 1))" "$server_log" | grep -a -c -E "[Uu]nderrun (of|on) '$stream'" || true)
  echo "$underruns $(python3 "$dir/gaps.py" "$rate" "$dir/rec.raw") $(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }') $rc $threads"
}

echo
echo "sonvey $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs;" \
  "20 s tone to a null sink under stress-ng --cpu $(nproc), $rounds round(s)"
for srv in "${servers[@]}"; do
  echo "$srv: $rounds round(s) of 20 s under stress-ng --cpu $(nproc)..." >&2
  server_start "$srv" "$dir/$srv" "$sink"
  : >"$dir/sonvey" && : >"$dir/paplay"
  for _ in $(seq "$rounds"); do
    play_loaded sonvey TestPlayer "$sonvey" "$sink" "$dir/tone.wav" >>"$dir/sonvey"
    grep -q "^using live node" "$dir/sonvey.err" || { echo "sonvey did not play:" >&2; cat "$dir/sonvey.err" >&2; }
    play_loaded paplay paplay-overload paplay --stream-name=paplay-overload -d "$sink" "$dir/tone.wav" >>"$dir/paplay"
  done
  daemons=()
  for pid in "${server_pids[@]}"; do
    daemons+=("$(policies "$pid")")
  done
  server_stop

  echo
  case $srv in pulseaudio) echo "=== PulseAudio" ;; pipewire) echo "=== PipeWire's PulseAudio service" ;; esac
  printf "%-8s %-10s %-10s %-9s %-8s %-8s %s\n" player underruns gaps "gap ms" "tone s" "wall s" goal
  for p in sonvey paplay; do
    while read -r underruns gaps gap_ms tone wall rc threads; do
      goal="none of either: $([[ $underruns == [0n]* && $gaps == 0 ]] && echo met || echo MISSED)"
      [[ $p == sonvey ]] || goal="(peer)"
      [[ $rc == 0 ]] || goal+=" (exit $rc)"
      printf "%-8s %-10s %-10s %-9s %-8s %-8s %s\n" "$p" "$underruns" "$gaps" "$gap_ms" "$tone" "$wall" "$goal"
      [[ $p == sonvey ]] && sonvey_threads=$threads
    done <"$dir/$p"
  done
  echo
  echo "sonvey's threads while playing (name:policy/priority): ${sonvey_threads:-?}"
  echo "the server's threads: ${daemons[*]}"
done
