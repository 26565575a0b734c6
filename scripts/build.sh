#!/usr/bin/env bash
# Builds sonvey: scripts/build.sh [builddir] [cmake arguments...]
# The build directory defaults to build/ in the repository; further arguments
# go to cmake's configure step (for example -DSONVEY_SANITIZE=address).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builddir=$repo/build
if [[ $# -gt 0 ]]; then
  builddir=$1
  shift
fi

"$repo/scripts/install-deps.sh"

# The generator of an existing build directory cannot change, so Ninja is
# chosen only for a new one.
generator=()
if [[ ! -f $builddir/CMakeCache.txt ]] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S "$repo" -B "$builddir" "${generator[@]}" "$@"
cmake --build "$builddir" -j "$(nproc)"
