#!/usr/bin/env bash
# Installs the Debian packages sonvey needs to build it, with --test also
# those its tests need, and with --bench those the benchmarks in bench/ run
# (the players sonvey is measured against, and the load they run under).
# Only what is missing is installed, so that a machine that is already set
# up is left alone and no network is used.
set -euo pipefail

# The only lists of packages: add new dependencies here.
BUILD_DEPS=(
  cmake ninja-build pkg-config g++
  libpulse-dev libasound2-dev libsndfile1-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libxcb1-dev libxcb-icccm4-dev libxau-dev
  pulseaudio-utils
  python3
)
TEST_DEPS=(
  libgtest-dev python3
  pulseaudio pulseaudio-utils alsa-utils libasound2-plugins ffmpeg
  pipewire pipewire-pulse pipewire-bin wireplumber
  xvfb x11-utils xdotool sox
  clang libclang-rt-14-dev
  mandoc bash-completion zsh dpkg-dev lintian binutils file
  util-linux
)
BENCH_DEPS=(
  python3 pulseaudio pulseaudio-utils alsa-utils ffmpeg
  pipewire pipewire-pulse pipewire-bin wireplumber
  sox libsox-fmt-all mpv
  time bc stress-ng
)

usage() { echo "usage: $0 [--test] [--bench]" >&2; exit 2; }

wanted=("${BUILD_DEPS[@]}")
for arg in "$@"; do
  case $arg in
    --test) wanted+=("${TEST_DEPS[@]}") ;;
    --bench) wanted+=("${BENCH_DEPS[@]}") ;;
    *) usage ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
