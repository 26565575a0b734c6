#!/usr/bin/env bash
# Builds sonvey three times (plain, ASan+UBSan, TSan) and runs every test in
# each build. All three run even when one fails, so that one report shows
# every failure; the script fails if any of them did.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/install-deps.sh" --test

failed=()
run_build() {
  local dir=$repo/$1
  shift
  echo "=== $dir" >&2
  if ! "$repo/scripts/build.sh" "$dir" "$@"; then
    failed+=("$dir (build)")
    return
  fi
  if ! (cd "$dir" && ctest --output-on-failure -j "$(nproc)"); then
    failed+=("$dir (tests)")
  fi
}

run_build build -DSONVEY_SANITIZE=
run_build build-asan -DSONVEY_SANITIZE=address
run_build build-tsan -DSONVEY_SANITIZE=thread

# The decoders under the fuzzer for a minute: every kept input that ever
# broke them first, then new ones.
echo "=== fuzz" >&2
if ! "$repo/tests/fuzz/run.sh" "${SONVEY_FUZZ_SECONDS:-60}"; then
  failed+=("fuzz")
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all builds and tests passed" >&2
