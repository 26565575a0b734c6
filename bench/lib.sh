# shellcheck shell=bash
# What the scripts in bench/ share; each sources it.
#
#   bench_args DEFAULT [-S SERVERS] [N [BUILD_DIR]]
#   need_tools TOOL...
#   bench_tmp NAME
#   server_start KIND DIR [SINK...]   KIND is pulseaudio or pipewire
#   server_stop
#
# bench_args sets servers to the kinds of sound server in the comma-separated
# SERVERS (pulseaudio,pipewire by default) and adds the tools they need to
# the array tools, sets count to N (DEFAULT when it is not given) and sonvey
# to the program in BUILD_DIR (build/ of the repository by default); it calls
# the script's usage function on bad arguments, and ends the script when one
# of the tools is missing, as need_tools does. bench_tmp makes the temporary directory dir and
# sets the traps that, however the script ends, call the script's own
# bench_on_exit if it has one (to stop what it started, each process by its
# own id), then stop the sound server and remove dir.
#
# server_start starts PulseAudio, or PipeWire with its PulseAudio service
# and WirePlumber, on private directories under DIR, with a null sink for
# each SINK (named SINK, described as SINK too), and returns once pactl gets
# an answer. It sets server_env (the variables a client needs: HOME, the
# runtime directory and PULSE_SERVER) and server_log (the main log).
# server_stop stops whatever server_start started, each process by its own
# id; call it from the script's EXIT trap. SERVER_DEBUG=1 starts PulseAudio
# at debug level, where it logs every underrun of a stream.

# The usage line of the scripts that take ROUNDS; a script with other
# arguments defines its own usage after sourcing this file.
usage() { echo "usage: $0 [-S pulseaudio,pipewire] [ROUNDS [BUILD_DIR]]" >&2; exit 2; }

bench_args() {
  local default=$1 list=pulseaudio,pipewire srv
  shift
  if [[ ${1:-} == -S ]]; then
    [[ $# -ge 2 ]] || usage
    list=$2
    shift 2
  fi
  IFS=, read -r -a servers <<<"$list"
  for srv in "${servers[@]}"; do
    case $srv in
      pulseaudio) tools+=(pulseaudio pactl) ;;
      pipewire) tools+=(pipewire pipewire-pulse wireplumber pw-cli pactl) ;;
      *) usage ;;
    esac
  done
  [[ $# -le 2 ]] || usage
  count=${1:-$default}
  [[ $count =~ ^[1-9][0-9]*$ ]] || usage
  local build=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
  sonvey=$build/sonvey
  [[ -x $sonvey ]] || { echo "no $sonvey: build it first (scripts/build.sh $build)" >&2; exit 1; }
  need_tools "${tools[@]}"
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh --bench" >&2; exit 1; }
  done
}

bench_tmp() {
  dir=$(mktemp -d "/tmp/sonvey-$1-XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  if declare -F bench_on_exit >/dev/null; then
    bench_on_exit || true
  fi
  server_stop
  rm -rf "$dir"
}

server_pids=()
server_env=()
server_log=

# server_wait TRIES CHECK...: runs CHECK every 0.1 s until it succeeds or
# one of the server's processes has ended.
server_wait() {
  local tries=$1 pid
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    for pid in "${server_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || return 1
    done
    sleep 0.1
  done
  "$@"
}

server_answers() { env -i "${server_env[@]}" pactl info >/dev/null 2>&1; }

# WirePlumber links streams to sinks once its "default" metadata exists.
wireplumber_ready() {
  env -i "${server_env[@]}" pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'
}

server_start() {
  local kind=$1 root=$2
  shift 2
  local run=$root/runtime
  mkdir -p "$root/home" "$run" "$root/config" "$root/state"
  chmod 700 "$run"
  local base=(PATH="$PATH" HOME="$root/home" XDG_RUNTIME_DIR="$run" PULSE_RUNTIME_PATH="$run")
  server_env=("${base[@]}" PULSE_SERVER="unix:$run/native")
  case $kind in
    pulseaudio)
      server_log=$root/pulse.log
      local sink level=()
      [[ ${SERVER_DEBUG:-0} == 1 ]] && level=(--log-level=debug --log-time=1)
      {
        for sink in "$@"; do
          echo "load-module module-null-sink sink_name=$sink sink_properties='device.description=\"$sink\"'"
        done
        # Last, so that the daemon answers only once every sink exists.
        echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$run/native"
      } >"$root/daemon.pa"
      env -i "${base[@]}" pulseaudio -n -F "$root/daemon.pa" --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --log-target="file:$server_log" "${level[@]}" </dev/null >/dev/null 2>&1 &
      server_pids+=($!)
      ;;
    pipewire)
      # Headless and without D-Bus: no device monitors, no Flatpak portal.
      # The graph runs at the rate of the benchmark's media.
      server_log=$root/pipewire.log
      mkdir -p "$root/config/wireplumber/main.lua.d" "$root/config/wireplumber/bluetooth.lua.d" \
        "$root/config/pipewire/pipewire.conf.d"
      printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
        'libcamera_monitor.enabled = false' 'default_access.properties["enable-flatpak-portal"] = false' \
        >"$root/config/wireplumber/main.lua.d/51-bench.lua"
      echo 'bluez_monitor.enabled = false' >"$root/config/wireplumber/bluetooth.lua.d/51-bench.lua"
      echo 'context.properties = { default.clock.rate = 44100 }' \
        >"$root/config/pipewire/pipewire.conf.d/51-bench.conf"
      base+=(XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state")
      server_env+=(XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state")
      env -i "${base[@]}" pipewire </dev/null >"$server_log" 2>&1 &
      server_pids+=($!)
      server_wait 50 test -S "$run/pipewire-0" || { echo "PipeWire did not come up:" >&2; cat "$server_log" >&2; exit 1; }
      env -i "${base[@]}" wireplumber </dev/null >"$root/wireplumber.log" 2>&1 &
      server_pids+=($!)
      env -i "${base[@]}" pipewire-pulse </dev/null >"$root/pipewire-pulse.log" 2>&1 &
      server_pids+=($!)
      ;;
    *)
      echo "unknown sound server $kind" >&2
      exit 2
      ;;
  esac
  server_wait 100 server_answers || {
    echo "the private $kind did not come up; its logs:" >&2
    cat "$root"/*.log >&2
    exit 1
  }
  if [[ $kind == pipewire ]]; then
    server_wait 100 wireplumber_ready ||
      { echo "WirePlumber did not come up:" >&2; cat "$root/wireplumber.log" >&2; exit 1; }
    local sink
    for sink in "$@"; do
      env -i "${server_env[@]}" pactl load-module module-null-sink sink_name="$sink" \
        sink_properties="device.description=$sink" >/dev/null
    done
  fi
}

server_stop() {
  # The last started first: the clients of PipeWire before PipeWire itself.
  local i
  for ((i = ${#server_pids[@]} - 1; i >= 0; i--)); do
    kill "${server_pids[i]}" 2>/dev/null && wait "${server_pids[i]}" 2>/dev/null
  done
  server_pids=()
  return 0
}
