#!/usr/bin/env bash
# Plays the chime that ships with sonvey through an output every machine has:
# the sound server's default sink when a server runs, else ALSA's "default",
# else ALSA's "null" (which plays to nowhere, but shows that all works).
#   scripts/demo.sh [builddir]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sonvey=${1:-$repo/build}/sonvey
sound=$repo/share/chime.wav

output=
if command -v pactl >/dev/null; then
  output=$(timeout 3 pactl get-default-sink 2>/dev/null || true)
fi
if [[ -z $output ]]; then
  if "$sonvey" --list default 2>&1 | grep -qx '1 Dormant Nodes found'; then
    output=default
  else
    output=null
  fi
fi
echo "playing $sound through '$output' (pick another with: $sonvey NAME FILE)" >&2
exec "$sonvey" "$output" "$sound"
