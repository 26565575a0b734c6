#!/usr/bin/env bash
# Shows where a playing sonvey's resident memory goes, next to paplay's: the
# resident KiB of each library, the heap, the other anonymous mappings
# (thread stacks and malloc's per-thread arenas) and the sound server's
# shared-memory pool, read from /proc/PID/smaps 3 s into a 10 s file, and
# the differences ranked; then sonvey's own figures with the same file
# coming through a pipe on standard input ("-"), next to those by path.
#
#   [FORMATS=wav,flac] bench/memory.sh [-S SERVERS] [BUILD_DIR]
#
# FORMATS is a comma-separated list of wav, flac, mp3, ogg, opus and cover
# (a FLAC with a cover picture of 3.6 MB, as a tagger embeds a scan) (default
# wav,flac); SERVERS as in the other scripts (default pulseaudio,pipewire).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
usage() { echo "usage: [FORMATS=wav,flac] $0 [-S pulseaudio,pipewire] [BUILD_DIR]" >&2; exit 2; }
tools=(python3 ffmpeg paplay)
options=()
if [[ ${1:-} == -S ]]; then
  options=("${@:1:2}")
  shift $(($# < 2 ? $# : 2))
fi
[[ $# -le 1 ]] || usage
# One snapshot per player: the count the other scripts take is always 1.
bench_args 1 "${options[@]}" 1 "$@"
IFS=, read -r -a formats <<<"${FORMATS:-wav,flac}"
bench_tmp memory

printf 'pcm.null {\n  type null\n  hint { show on description "null" }\n}\n' >"$dir/null.conf"
declare -A codec=([wav]="-c:a pcm_s16le" [flac]="-c:a flac -sample_fmt s16" [mp3]="-c:a libmp3lame -b:a 192k"
  [ogg]="-c:a libvorbis -q:a 5" [opus]="-c:a libopus -b:a 128k")
for ext in "${formats[@]}"; do
  if [[ $ext == cover ]]; then
    # Noise compresses badly: 1620 by 1620 pixels make a PNG of 3.6 MB.
    ffmpeg -v error -nostdin -y -f lavfi -i "nullsrc=s=1620x1620,geq=random(1)*255:128:128" -frames:v 1 "$dir/cover.png"
    ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=10:c=pink:a=0.3:r=44100" -i "$dir/cover.png" -map 0 -map 1 \
      -ac 2 -c:a flac -sample_fmt s16 -c:v copy -disposition:v attached_pic -f flac "$dir/s10.$ext"
    continue
  fi
  [[ -n ${codec[$ext]:-} ]] || usage
  # shellcheck disable=SC2086
  ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=10:c=pink:a=0.3:r=44100" -ac 2 ${codec[$ext]} "$dir/s10.$ext"
done

# smaps.py PID: one "KEY RSS_KIB" line per kind of mapping.
cat >"$dir/smaps.py" <<'EOF'
import os, re, sys
from collections import Counter
rss = Counter()
key = None
for line in open("/proc/%s/smaps" % sys.argv[1]):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        lo, hi, path = int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip()
        if "pulse" in path and (path.startswith("/memfd") or path.startswith("/dev/shm")):
            key = "sound server's shared memory"
        elif path.startswith("/"):
            key = re.sub(r"\.so[.0-9]*$", ".so", os.path.basename(path))
        elif path:
            key = path
        elif lo % (64 << 20) == 0:
            # glibc aligns the heaps of its per-thread arenas to their
            # 64 MiB reservation; nothing else here is aligned so.
            key = "[malloc arenas of threads]"
        else:
            key = "[other anonymous: thread stacks, buffers]"
        continue
    if line.startswith("Rss:"):
        rss[key] += int(line.split()[1])
for k, v in rss.items():
    print("%d\t%s" % (v, k))
EOF

# diff.py OURS THEIRS NAME NAME: the totals and the differences of two
# snapshots, largest first.
cat >"$dir/diff.py" <<'EOF'
import sys
from collections import Counter
def load(path):
    c = Counter()
    for line in open(path):
        v, k = line.rstrip("\n").split("\t", 1)
        c[k] += int(v)
    return c
ours, theirs = load(sys.argv[1]), load(sys.argv[2])
peak = "(peak so far)"
print("%-44s %8s %8s %8s" % ("", sys.argv[3], sys.argv[4], "diff"))
total = lambda c: sum(v for k, v in c.items() if k != peak)
print("%-44s %8d %8d %+8d" % ("resident now", total(ours), total(theirs), total(ours) - total(theirs)))
print("%-44s %8d %8d %+8d" % ("peak so far", ours[peak], theirs[peak], ours[peak] - theirs[peak]))
rows = sorted((ours[k] - theirs[k], k) for k in set(ours) | set(theirs) if k != peak)
for d, k in sorted(rows, key=lambda r: -abs(r[0])):
    if abs(d) >= 8:
        print("%-44s %8d %8d %+8d" % (k[:44], ours[k], theirs[k], d))
EOF

# snapshot NAME INPUT COMMAND...: the smaps figures of COMMAND 3 s into
# playing, its standard input a pipe that INPUT is written into.
snapshot() {
  local name=$1 input=$2
  shift 2
  env -i "${server_env[@]}" ALSA_CONFIG_PATH="$dir/null.conf" "$@" < <(cat "$input") >/dev/null 2>&1 &
  local pid=$!
  sleep 3
  python3 "$dir/smaps.py" "$pid" >"$dir/$name"
  grep '^VmHWM' "/proc/$pid/status" | awk '{ print $2 "\t(peak so far)" }' >>"$dir/$name"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "sonvey $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC');" \
  "resident KiB 3 s into a 10 s file, sonvey against paplay"
for srv in "${servers[@]}"; do
  server_start "$srv" "$dir/$srv" mem_sink
  for ext in "${formats[@]}"; do
    snapshot "$srv.$ext.sonvey" /dev/null "$sonvey" mem_sink "$dir/s10.$ext"
    snapshot "$srv.$ext.paplay" /dev/null paplay -d mem_sink "$dir/s10.$ext"
    snapshot "$srv.$ext.pipe" "$dir/s10.$ext" "$sonvey" mem_sink -
    echo
    echo "=== $srv, ${ext^^}: sonvey minus paplay, KiB (differences under 8 KiB left out)"
    python3 "$dir/diff.py" "$dir/$srv.$ext.sonvey" "$dir/$srv.$ext.paplay" sonvey paplay
    echo "--- $srv, ${ext^^}: sonvey from a pipe minus sonvey by path"
    python3 "$dir/diff.py" "$dir/$srv.$ext.pipe" "$dir/$srv.$ext.sonvey" pipe path
  done
  server_stop
done
