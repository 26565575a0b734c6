#!/usr/bin/env bash
# Measures how long a player goes on sounding after it is told to stop: a
# long tone plays to a null sink, SIGINT comes after 3 s, and the sink's
# monitor shows when the tone ends. For sonvey and paplay, on PulseAudio and
# on PipeWire's PulseAudio service.
#
#   bench/stop.sh [-S SERVERS] [ROUNDS [BUILD_DIR]]
#
# SERVERS is a comma-separated list of pulseaudio and pipewire (default
# both); ROUNDS defaults to 3. The figure is the audio the monitor still
# carried after the signal: from the monitor's recorded length at the
# moment of the signal to the last sounding frame. The recorder's own delay
# (20 ms asked for) is in it for every player alike. The goal is under 100 ms.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
tools=(python3 ffmpeg parec paplay)
bench_args 3 "$@"
rounds=$count

recorder_pid=
player_pid=
bench_on_exit() {
  [[ -n $player_pid ]] && kill -KILL "$player_pid" 2>/dev/null && wait "$player_pid" 2>/dev/null
  [[ -n $recorder_pid ]] && kill "$recorder_pid" 2>/dev/null && wait "$recorder_pid" 2>/dev/null
  return 0
}
bench_tmp stop

sink=stop_sink
rate=44100
printf 'pcm.null {\n  type null\n  hint { show on description "null" }\n}\n' >"$dir/null.conf"
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=30:sample_rate=$rate" -ac 2 \
  -c:a pcm_s16le "$dir/tone.wav"

# Prints the milliseconds of sound in the recording after byte OFFSET.
cat >"$dir/tail.py" <<'EOF'
import sys
from array import array
rate, path, offset = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) // 4
samples = array("h")
with open(path, "rb") as f:
    samples.frombytes(f.read())
frames = len(samples) // 2
last = max((i for i in range(frames) if samples[2 * i] or samples[2 * i + 1]), default=-1)
print("%.1f" % (max(last + 1 - offset, 0) * 1000.0 / rate))
EOF

# stop_once COMMAND...: one run; prints the sound after SIGINT in ms, or
# "failed" when the player never sounded or outlived the signal by 5 s.
stop_once() {
  local env_vars=("${server_env[@]}" ALSA_CONFIG_PATH="$dir/null.conf")
  env -i "${env_vars[@]}" parec --latency-msec=20 -d "$sink.monitor" --raw --format=s16le \
    --rate=$rate --channels=2 >"$dir/rec.raw" 2>/dev/null &
  recorder_pid=$!
  sleep 0.5
  env -i "${env_vars[@]}" "$@" >/dev/null 2>"$dir/player.err" &
  player_pid=$!
  sleep 3
  local mark
  mark=$(stat -c %s "$dir/rec.raw")
  kill -INT "$player_pid"
  local waited=0
  while kill -0 "$player_pid" 2>/dev/null && [[ $waited -lt 50 ]]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  local result
  if kill -0 "$player_pid" 2>/dev/null; then
    kill -KILL "$player_pid"
    result=failed
  fi
  wait "$player_pid" 2>/dev/null || true
  player_pid=
  sleep 1.5
  kill "$recorder_pid"
  wait "$recorder_pid" 2>/dev/null || true
  recorder_pid=
  [[ -z ${result:-} ]] && result=$(python3 "$dir/tail.py" "$rate" "$dir/rec.raw" "$mark")
  [[ $(stat -c %s "$dir/rec.raw") -gt $mark ]] || result=failed
  echo "$result"
}

echo
echo "sonvey $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs;" \
  "sound after SIGINT at the sink's monitor, ms, for a long tone, $rounds round(s)"
printf "%-32s %-28s %-28s %s\n" server sonvey paplay goal
for srv in "${servers[@]}"; do
  echo "$srv: $rounds round(s)..." >&2
  server_start "$srv" "$dir/$srv" "$sink"
  ours=() theirs=()
  for _ in $(seq "$rounds"); do
    ours+=("$(stop_once "$sonvey" "$sink" "$dir/tone.wav")")
    theirs+=("$(stop_once paplay -d "$sink" "$dir/tone.wav")")
  done
  server_stop
  goal=met
  for v in "${ours[@]}"; do
    [[ $v != failed ]] && awk -v v="$v" 'BEGIN { exit !(v < 100) }' || goal=MISSED
  done
  case $srv in pulseaudio) label=PulseAudio ;; pipewire) label="PipeWire's PulseAudio service" ;; esac
  printf "%-32s %-28s %-28s %s\n" "$label" "${ours[*]}" "${theirs[*]}" "every run under 100 ms: $goal"
done
