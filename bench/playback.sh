#!/usr/bin/env bash
# Measures sonvey's playback against other players and prints one table.
#
#   bench/playback.sh [-s] [-S SERVERS] [N [BUILD_DIR]]
#
# Every figure is the median of N runs (default 5) with the smallest and the
# largest run beside it. BUILD_DIR holds the sonvey to measure (default
# build/ in the repository). The runs through the sound server that play in
# real time take ten seconds each, so by default every player of one round
# plays at the same moment, each to a null sink of its own; CPU time, wake-ups
# and memory are counted per process, so they do not add up. -s plays them
# one after the other instead, which takes about fifteen minutes with N=5.
# The sound-server runs are made once per server of SERVERS, a comma-separated
# list of pulseaudio and pipewire (PipeWire's PulseAudio service with
# WirePlumber); the default is both.
#
# Everything runs against services of its own in a temporary directory: a
# private sound server with null sinks, a private ALSA configuration and
# files made with ffmpeg. The user's own sound server is never reached.
# Nothing here asserts a timing: the figures are printed next to the goals,
# and "MISSED" marks a goal sonvey does not reach on this run.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
usage() { echo "usage: $0 [-s] [-S pulseaudio,pipewire] [N [BUILD_DIR]]" >&2; exit 2; }
serial=0
if [[ ${1:-} == -s ]]; then
  serial=1
  shift
fi
tools=(cc ffmpeg pacat paplay play ffplay mpv aplay)
bench_args 5 "$@"
runs=$count

dir=$(mktemp -d /tmp/sonvey-bench-XXXXXX)
keepalive_pid=
stop_keepalive() {
  [[ -n $keepalive_pid ]] && kill "$keepalive_pid" 2>/dev/null && wait "$keepalive_pid" 2>/dev/null
  keepalive_pid=
  return 0
}
cleanup() {
  # Only the processes started here are stopped, each by its own id.
  stop_keepalive
  server_stop
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------
# Private services and environments
# ---------------------------------------------------------------------------

mkdir -p "$dir/home" "$dir/runtime" "$dir/runs" "$dir/err" "$dir/media"
chmod 700 "$dir/runtime"
sink=bench_sink

# ALSA's null PCM takes samples as fast as they come, which measures the
# decoding and output path without real-time pacing. The list benchmark gets
# a few more PCMs, as a real machine has.
printf 'pcm.null {\n  type null\n  hint { show on description "null" }\n}\n' >"$dir/null.conf"
{
  cat "$dir/null.conf"
  for pcm in spare_a spare_b spare_c; do
    printf 'pcm.%s {\n  type null\n  hint { show on description "%s" }\n}\n' "$pcm" "$pcm"
  done
} >"$dir/list.conf"

# Each run gets exactly these variables: HOME and the runtime directories keep
# libpulse's cookie, client.conf and socket search inside $dir. measure reads
# the lists by name, which shellcheck cannot see.
base_env=(PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime")
# No sound server at all, so that the ALSA PCM is the only output.
# shellcheck disable=SC2034
null_env=("${base_env[@]}" PULSE_SERVER="unix:$dir/no-server" ALSA_CONFIG_PATH="$dir/null.conf")

# start_server KIND: the sound server of the next runs, with the bench sink
# and three spares (the list runs see four sinks), and pulse_env and list_env
# pointing at it.
start_server() {
  server_start "$1" "$dir/$1" "$sink" spare_1 spare_2 spare_3
  pulse_env=("${server_env[@]}" ALSA_CONFIG_PATH="$dir/null.conf")
  # shellcheck disable=SC2034
  list_env=("${server_env[@]}" ALSA_CONFIG_PATH="$dir/list.conf")
  # A bare null sink renders two seconds ahead and so rounds the end of every
  # stream up to its next two-second tick. A silent low-latency stream keeps
  # it rendering in small steps, as a sound card does.
  env -i "${pulse_env[@]}" pacat --latency-msec=20 -d "$sink" </dev/zero >/dev/null 2>&1 &
  keepalive_pid=$!
  # The sink takes up to its old two seconds to settle on the short latency;
  # a stream started before that waits for the audio rendered ahead.
  sleep 3
}

# ---------------------------------------------------------------------------
# Media
# ---------------------------------------------------------------------------

# Pink noise on the left and a tone on the right at 44.1 kHz, the sink's own
# rate, so that no channel compresses to nothing and the server does not
# resample (Opus decodes at 48 kHz whatever it was made from).
gen() { # seconds output [codec options]
  local secs=$1 out=$2
  shift 2
  ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=$secs:c=pink:a=0.3:r=44100" \
    -f lavfi -i "sine=frequency=440:duration=$secs:sample_rate=44100" \
    -filter_complex amerge=inputs=2 "$@" "$dir/media/$out"
}

echo "making media files..." >&2
gen 10 s10.wav -c:a pcm_s16le
gen 10 s10.flac -c:a flac -sample_fmt s16
gen 10 s10.mp3 -c:a libmp3lame -b:a 192k
gen 10 s10.ogg -c:a libvorbis -q:a 5
gen 10 s10.opus -c:a libopus -b:a 128k
gen 10 s10.m4a -c:a aac -b:a 192k
gen 0.25 short.wav -c:a pcm_s16le
gen 600 m10.flac -c:a flac -sample_fmt s16
ffmpeg -v error -nostdin -y -i "$dir/media/m10.flac" -c:a pcm_s16le "$dir/media/m10.wav"
ffmpeg -v error -nostdin -y -i "$dir/media/m10.flac" -c:a libmp3lame -b:a 192k "$dir/media/m10.mp3"
m=$dir/media

# ---------------------------------------------------------------------------
# Running and counting
# ---------------------------------------------------------------------------

# Runs one command and prints "wall_s cpu_s maxrss_kib wakeups exit_code" for
# it. The wake-ups are the voluntary context switches of all of its threads
# (a thread that blocks and is woken again counts one), which wait4 sums.
# wait4 gives the child's own user and system time at the kernel's precision,
# which /usr/bin/time rounds to 10 ms, too coarse for a player that needs a
# few milliseconds a second. It is a small C program because the peak memory
# of a child counts the memory of the process it was forked from: forked
# from Python, every player would weigh at least as much as the interpreter.
# The clock starts just before the fork. A run that outlives the bound is
# killed, so that a hung player cannot hang the benchmark.
cc -O2 -Wall -Wextra -o "$dir/measure" "$repo/bench/measure.c"

# measure KEY ENV_NAME COMMAND...: one run of COMMAND, kept under KEY. A run
# that fails (or, for sonvey, that did not say which node it used) is left out
# of the figures and listed at the end.
measure() {
  local key=$1 envname=$2
  shift 2
  local -n run_env=$envname
  local err=$dir/err/$key.$RANDOM$RANDOM
  local line
  line=$(env -i "${run_env[@]}" "$dir/measure" 120 "$err" "$@") || line="0 0 0 0 127"
  local ok=1
  [[ ${line##* } == 0 ]] || ok=0
  if [[ $1 == "$sonvey" ]] && ! grep -Eq "^(using (live|dormant) node|[0-9]+ Live Nodes found)" "$err"; then
    ok=0
  fi
  if [[ $ok == 1 ]]; then
    echo "${line% *}" >>"$dir/runs/$key"
  else
    { echo "$key: $* -> exit ${line##* }"; sed 's/^/    /' "$err"; } >>"$dir/failures"
  fi
}

# summary KEY FIELD SCALE OFFSET: "median min max" of FIELD (1 wall, 2 cpu,
# 3 rss, 4 wake-ups) over the runs of KEY, each value taken as (value - OFFSET) * SCALE.
# Prints nothing when no run succeeded.
summary() {
  [[ -s $dir/runs/$1 ]] || return 0
  awk -v f="$2" -v s="$3" -v o="$4" '{ print ($f - o) * s }' "$dir/runs/$1" | sort -g |
    awk '{ v[NR] = $1 } END {
      med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print med, v[1], v[NR] }'
}

# cell KEY FIELD SCALE OFFSET DECIMALS: "median (min-max)", or "failed"
# when no run of KEY succeeded.
cell() {
  local s
  s=$(summary "$1" "$2" "$3" "$4")
  if [[ -z $s ]]; then
    echo "failed"
    return
  fi
  local med lo hi
  read -r med lo hi <<<"$s"
  printf "%.*f (%.*f-%.*f)" "$5" "$med" "$5" "$lo" "$5" "$hi"
}

median() { local s; s=$(summary "$@"); echo "${s%% *}"; }

# verdict SONVEY_MEDIAN PEER_MEDIAN...: "met" when sonvey's median is below
# every peer's that was measured, else "MISSED".
verdict() {
  local ours=$1
  shift
  [[ -n $ours ]] || { echo "MISSED (sonvey failed)"; return; }
  local peer
  for peer in "$@"; do
    [[ -z $peer ]] && continue
    awk -v a="$ours" -v b="$peer" 'BEGIN { exit !(a < b) }' || { echo "MISSED"; return; }
  done
  echo "met"
}

# One round: every command of the list either at once or one by one.
round() {
  if [[ $serial == 1 ]]; then
    local job
    for job in "$@"; do eval "$job"; done
  else
    # The starts are spread out a little: a daemon flooded with a score of
    # connections in the same millisecond refuses some of them. Only these
    # jobs are waited for, since the daemon is a child of this shell too.
    local job pids=()
    for job in "$@"; do
      eval "$job" &
      pids+=($!)
      sleep 0.05
    done
    wait "${pids[@]}"
  fi
}

formats=(WAV:wav FLAC:flac MP3:mp3 Vorbis:ogg Opus:opus)

# ---------------------------------------------------------------------------
# Unpaced runs through ALSA's null PCM: memory and throughput
# ---------------------------------------------------------------------------

echo "unpaced runs through ALSA null..." >&2
for _ in $(seq "$runs"); do
  for f in s10.wav m10.wav s10.flac m10.flac m10.mp3; do
    measure "null-$f" null_env "$sonvey" null "$m/$f"
  done
  for f in m10.flac m10.mp3; do
    measure "ffmpeg-$f" null_env ffmpeg -v quiet -nostdin -threads 1 -i "$m/$f" -f null -
  done
  # aplay reads WAV only.
  for f in s10.wav m10.wav; do
    measure "aplay-$f" null_env aplay -q -D null "$m/$f"
  done
done

# ---------------------------------------------------------------------------
# Runs through each sound server, their keys prefixed with its name
# ---------------------------------------------------------------------------

server_runs() {
  local srv=$1
  start_server "$srv"

  echo "$srv: list runs..." >&2
  for _ in $(seq "$runs"); do
    measure "$srv"-list-sonvey list_env "$sonvey" --list
    measure "$srv"-list-pactl list_env pactl list sinks short
    measure "$srv"-list-aplay list_env aplay -L
  done

  echo "$srv: start-up runs..." >&2
  for _ in $(seq "$runs"); do
    measure "$srv"-start-sonvey pulse_env "$sonvey" "$sink" "$m/short.wav"
    measure "$srv"-start-paplay pulse_env paplay -d "$sink" "$m/short.wav"
    measure "$srv"-start-play pulse_env env AUDIODRIVER=pulseaudio AUDIODEV="$sink" play -q "$m/short.wav"
  done

  echo "$srv: real-time runs of 10 s files ($runs rounds)..." >&2
  # The keep-alive stream is not wanted here: every player gets a bare null
  # sink of its own, alike in all but name, so that players playing at the same
  # moment do not share one sink's latency and wake each other's streams. A
  # null sink runs at the smallest latency any of its streams asks for, as a
  # sound card does.
  stop_keepalive
  jobs_list=()
  # rt_job PLAYER EXT COMMAND...: COMMAND, in which @SINK@ stands for the sink.
  rt_job() {
    local player=$1 ext=$2
    shift 2
    local own=rt_${player}_$ext word job="measure $srv-rt-$player-$ext pulse_env"
    env -i "${pulse_env[@]}" pactl load-module module-null-sink sink_name="$own" \
      sink_properties="device.description=$own" >/dev/null
    for word in "$@"; do
      job+=" $(printf %q "${word//@SINK@/$own}")"
    done
    jobs_list+=("$job")
  }
  for entry in "${formats[@]}"; do
    ext=${entry#*:}
    rt_job sonvey "$ext" "$sonvey" @SINK@ "$m/s10.$ext"
    rt_job paplay "$ext" paplay -d @SINK@ "$m/s10.$ext"
    # sox reads no Opus, not even through its libsndfile handler.
    [[ $ext == opus ]] || rt_job play "$ext" env AUDIODRIVER=pulseaudio AUDIODEV=@SINK@ play -q "$m/s10.$ext"
  done
  rt_job sonvey m4a "$sonvey" @SINK@ "$m/s10.m4a"
  rt_job ffplay m4a env SDL_AUDIODRIVER=pulseaudio PULSE_SINK=@SINK@ ffplay -nodisp -autoexit -loglevel quiet "$m/s10.m4a"
  rt_job mpv m4a mpv --no-config --no-video --really-quiet --ao=pulse --audio-device=pulse/@SINK@ "$m/s10.m4a"
  for _ in $(seq "$runs"); do
    round "${jobs_list[@]}"
  done
  server_stop
}
for srv in "${servers[@]}"; do
  server_runs "$srv"
done

# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------

mib=$(awk 'BEGIN { print 1 / 1024 }')
row() { printf "%-12s %-21s %-28s %-28s %s\n" "$@"; }

# format_rows FIELD SCALE DECIMALS: one row per format of the real-time runs
# on the server $srv, each figure being FIELD (2 cpu, 3 rss, 4 wake-ups)
# times SCALE. Medians are compared unscaled, which orders them the same.
format_rows() {
  local field=$1 scale=$2 decimals=$3 entry name ext p peers cells meds rt=$srv-rt
  row format sonvey peer peer goal
  for entry in "${formats[@]}" M4A:m4a; do
    name=${entry%%:*} ext=${entry#*:}
    if [[ $ext == m4a ]]; then peers=(ffplay mpv); else peers=(paplay play); fi
    cells=()
    meds=()
    for p in "${peers[@]}"; do
      if [[ -s $dir/runs/$rt-$p-$ext ]]; then
        cells+=("$p $(cell "$rt-$p-$ext" "$field" "$scale" 0 "$decimals")")
        meds+=("$(median "$rt-$p-$ext" "$field" 1 0)")
      elif [[ $p == play && $ext == opus ]]; then
        cells+=("play: reads no Opus")
      else
        cells+=("$p failed")
      fi
    done
    row "$name" "$(cell "$rt-sonvey-$ext" "$field" "$scale" 0 "$decimals")" "${cells[@]}" \
      "ahead of ${peers[0]}, ${peers[1]}: $(verdict "$(median "$rt-sonvey-$ext" "$field" 1 0)" "${meds[@]}")"
  done
}

echo
echo "sonvey $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs;" \
  "median (min-max) of $runs runs$([[ $serial == 1 ]] && echo ', one player at a time' || echo ', the players of a round at once')"

server_tables() {
  local srv=$1 name
  case $srv in
    pulseaudio) name=PulseAudio ;;
    pipewire) name="PipeWire's PulseAudio service" ;;
  esac
  echo
  echo "=== $name"
  echo
  echo "CPU (user+sys) per second of audio, ms: 10 s files in real time, each player to a null sink of its own, start-up included"
  format_rows 2 100 2

  echo
  echo "Wake-ups (voluntary context switches of all threads) per second of audio: the same runs"
  format_rows 4 0.1 1

  echo
  echo "Peak memory (max RSS), MiB: the same runs"
  format_rows 3 "$mib" 1

  echo
  echo "Start-up overhead, ms: wall time minus 0.25 s for a 0.25 s WAV, the sink kept rendering in 20 ms steps"
  row file sonvey peer peer goal
  row "0.25 s WAV" "$(cell "$srv-start-sonvey" 1 1000 0.25 1)" "paplay $(cell "$srv-start-paplay" 1 1000 0.25 1)" \
    "play $(cell "$srv-start-play" 1 1000 0.25 1)" \
    "ahead of paplay, play: $(verdict "$(median "$srv-start-sonvey" 1 1 0)" "$(median "$srv-start-paplay" 1 1 0)" \
      "$(median "$srv-start-play" 1 1 0)")"

  echo
  echo "List, wall ms: 4 sinks and 4 ALSA PCMs"
  row command sonvey peer peer goal
  row "--list" "$(cell "$srv-list-sonvey" 1 1000 0 1)" "pactl $(cell "$srv-list-pactl" 1 1000 0 1)" \
    "aplay -L $(cell "$srv-list-aplay" 1 1000 0 1)" "none set (sonvey does both lists)"
}
for srv in "${servers[@]}"; do
  server_tables "$srv"
done

echo
echo "=== ALSA"
echo
echo "sonvey against aplay, unpaced through ALSA null: CPU per second of audio (ms), wake-ups per second of audio, peak memory (MiB)"
row file sonvey aplay "" goal
for f in s10.wav:10 m10.wav:600; do
  secs=${f#*:} f=${f%%:*}
  for what in "CPU:2:1000:2" "wake-ups:4:1:1" "memory:3:$mib:1"; do
    IFS=: read -r label field scale decimals <<<"$what"
    # CPU and wake-ups per second of audio, memory as it is.
    [[ $field == 3 ]] || scale=$(awk -v s="$scale" -v n="$secs" 'BEGIN { print s / n }')
    ours=$(median "null-$f" "$field" 1 0)
    theirs=$(median "aplay-$f" "$field" 1 0)
    goal=MISSED
    [[ -n $ours && -n $theirs ]] && awk -v a="$ours" -v b="$theirs" 'BEGIN { exit !(a <= b) }' && goal=met
    row "${f%.wav} $label" "$(cell "null-$f" "$field" "$scale" 0 "$decimals")" \
      "$(cell "aplay-$f" "$field" "$scale" 0 "$decimals")" "" "not above aplay: $goal"
  done
done

echo
echo "Peak memory (max RSS) of sonvey, MiB, unpaced through ALSA null"
row format "10 s" "10 min" "" goal
for entry in WAV:wav FLAC:flac; do
  name=${entry%%:*} ext=${entry#*:}
  short=$(median "null-s10.$ext" 3 1 0)
  long=$(median "null-m10.$ext" 3 1 0)
  grows=MISSED
  [[ -n $short && -n $long ]] && awk -v a="$short" -v b="$long" 'BEGIN { exit !(b - a < 1024) }' && grows=met
  row "$name" "$(cell "null-s10.$ext" 3 "$mib" 0 1)" "$(cell "null-m10.$ext" 3 "$mib" 0 1)" "" \
    "grows by under 1 MiB: $grows"
done

echo
echo "Throughput, s: a 10 min file unpaced through ALSA null, against ffmpeg decoding alone (-threads 1 -f null)"
row file sonvey ffmpeg ratio goal
for entry in FLAC:flac MP3:mp3; do
  name=${entry%%:*} ext=${entry#*:}
  for field in 1:wall 2:cpu; do
    n=${field%%:*}
    ours=$(median "null-m10.$ext" "$n" 1 0)
    theirs=$(median "ffmpeg-m10.$ext" "$n" 1 0)
    ratio=failed
    within=MISSED
    if [[ -n $ours && -n $theirs ]]; then
      ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
      awk -v r="$ratio" 'BEGIN { exit !(r <= 1.10) }' && within=met
    fi
    row "$name ${field#*:}" "$(cell "null-m10.$ext" "$n" 1 0 2)" "$(cell "ffmpeg-m10.$ext" "$n" 1 0 2)" "$ratio" \
      "within 10%: $within"
  done
done

if [[ -s $dir/failures ]]; then
  echo
  echo "Failed runs (left out of the figures):"
  cat "$dir/failures"
fi
