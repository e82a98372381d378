#!/usr/bin/env bash
# Hierarchies that share bytes, printed (not a timed test). From a COPC converted
# here from 110,000 points (three copies of laz-pointwise/fmt3-las12-40k.laz side
# by side), hostile_hierarchy.py makes:
#   - pages N: the root page also lists N child pages over one appended block of
#     N entries, each page overlapping all the others; read naively that is
#     N*N/2 entries, so the time grows with the square of N;
#   - shift-root: two entries on one chunk.
# Each goes through `tervanolix invoke classify_from_model` (an empty model) with
# the build here and, when given, a baseline in the same run, side by side:
# wall time and the answer. Aim: a refusal in well under a second whatever N.
# Then the time to open the clean file and, when given, a big COPC file
# (copc_open_bench: records, hierarchy and its checks).
#
# Usage: bench/hierarchy_bench.sh [PAGE COUNTS..., default 2000 4000 8000]
# Environment: TVX_BENCH_BUILD (build tree, default build/release),
#              TVX_BENCH_BASELINE (an older tervanolix to compare with),
#              TVX_BENCH_BIG_COPC (a big COPC file to open),
#              TVX_BENCH_DIR (where files go, default a temporary folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TVX_BENCH_BUILD:-$root/build/release}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2000 4000 8000)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF \
    -DTVX_HOST=OFF >/dev/null
fi
cmake --build "$build" --target tervanolix convert_bench_input copc_open_bench \
  -j "${TVX_JOBS:-4}" >/dev/null
app="$build/bin/tervanolix"
binaries=("$app")
[ -n "${TVX_BENCH_BASELINE:-}" ] && binaries=("$TVX_BENCH_BASELINE" "$app")

work="${TVX_BENCH_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

"$build/bench/convert_bench_input" "$root/tests/fixtures/laz-pointwise/fmt3-las12-40k.laz" \
  110000 "$work/in.laz" >/dev/null
"$app" invoke convert_file "{\"inputPath\":\"$work/in.laz\",\"outputPath\":\"$work/clean.copc.laz\",\"crs\":null}" \
  >/dev/null 2>&1

request() {
  local lists=""
  for name in poles primaryWires secondaryWires telecomWires underbuiltWires guyWires \
    serviceWires crossarms; do
    lists+="\"$name\":[],"
  done
  printf '{"input":{"inputPath":"%s","outputPath":"%s",%s"classes":{"poles":15,"primaryWires":14,"secondaryWires":14,"telecomWires":14,"underbuiltWires":14,"guyWires":14,"serviceWires":14,"crossarms":15}}}' \
    "$1" "$work/out.copc.laz" "$lists"
}

classify() {
  local file="$1" label="$2"
  for bin in "${binaries[@]}"; do
    local t0 t1 answer
    t0=$(date +%s.%N)
    answer=$(request "$file" | "$bin" invoke classify_from_model - 2>/dev/null | tail -n 1) || true
    t1=$(date +%s.%N)
    printf '%-14s %-40s %8.2f s  %s\n' "$label" "$bin" "$(echo "$t1 - $t0" | bc)" "${answer:0:150}"
  done
}

classify "$work/clean.copc.laz" clean
for n in "${counts[@]}"; do
  python3 "$root/bench/hostile_hierarchy.py" pages "$n" "$work/clean.copc.laz" "$work/pages.copc.laz"
  classify "$work/pages.copc.laz" "pages $n"
done
python3 "$root/bench/hostile_hierarchy.py" shift-root "$work/clean.copc.laz" "$work/shift.copc.laz"
classify "$work/shift.copc.laz" shift-root

"$build/bench/copc_open_bench" "$work/clean.copc.laz" 5
[ -n "${TVX_BENCH_BIG_COPC:-}" ] && "$build/bench/copc_open_bench" "$TVX_BENCH_BIG_COPC" 5
exit 0
