#!/usr/bin/env bash
# Classification of synthetic surveys of about 1, 5 and 20 million points (a
# line of 50 poles with crossarms, wires, guy wires, vegetation, a fence and
# ground), each through `tervanolix invoke classify_from_model` as the page
# would run it. Prints wall time, points per second and peak resident memory of
# the classification; generating the survey is not counted. Aim: peak memory
# below 1 GiB whatever the size.
#
# Usage: bench/classify_bench.sh [POINT COUNTS..., default 1000000 5000000 20000000]
# Environment: TVX_BENCH_BUILD (build tree, default build/classify-bench),
#              TVX_BENCH_DIR (where the surveys go, default a temporary folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TVX_BENCH_BUILD:-$root/build/classify-bench}"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 5000000 20000000)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF \
    -DTVX_BENCH=OFF -DTVX_HOST=OFF >/dev/null
fi
cmake --build "$build" --target tervanolix classify_scene_tool -j "${TVX_JOBS:-4}" >/dev/null
tool="$build/src/classify/classify_scene_tool"
app="$build/bin/tervanolix"

work="${TVX_BENCH_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

printf '%-12s %10s %10s %14s %12s %8s\n' "points" "file MB" "wall s" "points/s" "peak RSS MB" "result"
for n in "${sizes[@]}"; do
  survey="$work/survey-$n.copc.laz"
  request="$work/request-$n.json"
  output="$work/classified-$n.copc.laz"
  points="$("$tool" "$survey" "$request" "$output" --points "$n" --poles 50)"
  "/usr/bin/time" -v -o "$work/time-$n.txt" "$app" invoke classify_from_model - \
    <"$request" >"$work/events-$n.txt" || true
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time-$n.txt" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')"
  rss_kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time-$n.txt")"
  result="$(tail -n 1 "$work/events-$n.txt" | grep -q '"result"' && echo ok || echo FAILED)"
  size_mb="$(awk -v b="$(stat -c %s "$survey")" 'BEGIN { printf "%.1f", b / 1048576 }')"
  awk -v n="$points" -v w="$wall" -v r="$rss_kb" -v s="$size_mb" -v res="$result" 'BEGIN {
    printf "%-12d %10s %10.2f %14.0f %12.1f %8s\n", n, s, w, (w > 0 ? n / w : 0), r / 1024, res }'
  rm -f "$survey" "$output"
done
