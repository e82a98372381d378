#!/usr/bin/env bash
# Classification cost, printed (not a timed test). Two parts:
#
# models (default): large utility-network models laid over real files, the
#   size of an ordinary network (100,000 wire segments, 100,000 poles), each
#   through `tervanolix invoke classify_from_model` as the page would run it:
#   - copc/simple.copc.laz (1,065 real points), the model spread over the
#     file's extent, half of it anchored on points of the file;
#   - a COPC converted here from laz-pointwise/fmt3-las12-40k.laz (40,000
#     points of an airborne scan), the model spread over ten times the file's
#     extent, as a network reaching far beyond one tile.
#   Prints wall time and peak resident memory. Aim: seconds, not minutes, and
#   memory in proportion to the grid cells the corridors touch inside the
#   file's extent, below 500 MB.
#   With a baseline (TVX_BENCH_BASELINE=/path/to/an/older/tervanolix, or
#   TVX_BENCH_BASELINE_REV=<git revision>, built here), each case also runs
#   with the baseline in the same run, side by side, and the two outputs are
#   compared: same points, same class for every point.
#
# survey N...: synthetic surveys of N points (a line of 50 poles with
#   crossarms, wires, guy wires, vegetation, a fence and ground). Prints wall
#   time, points per second and peak resident memory (and the baseline's, when
#   one is given); generating the survey is not counted. Aim: peak memory below
#   1 GiB whatever the size.
#
# copc FILE...: each COPC file (the 50 M and 100 M tiles of the conversion
#   bench converted, say) classified with an empty model; with a baseline,
#   side by side, and the two outputs compared byte for byte. Aim: a node of
#   any size read on every core, so time follows the point count.
#
# hostile [POINTS, default 110000]: a synthetic survey of about POINTS points
#   in US survey feet, classified with models whose shape, not their size in
#   the request, could set the memory a run takes: a primary wire of 700,000
#   vertices zig-zagging across the file's extent, beside the same wire huddled
#   within 10 ft (a request of the same size); 1,000 and 10,000 poles whose axes
#   cross the whole file, beside an empty model. Prints wall time and peak
#   resident memory (and the baseline's, whose classes are compared). Aim: the
#   zig-zag near the huddled wire, the crossing poles near the empty model.
#
# Usage: bench/classify_bench.sh [models | survey [POINT COUNTS..., default 1000000 5000000 20000000] |
#                                 copc FILE... | hostile [POINTS]]
# Environment: TVX_BENCH_BUILD (build tree, default build/classify-bench),
#              TVX_BENCH_DIR (where files go, default a temporary folder),
#              TVX_BENCH_TIMEOUT (seconds a baseline run may take, default 600).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TVX_BENCH_BUILD:-$root/build/classify-bench}"
fixtures="$root/tests/fixtures"
mode="${1:-models}"
[ $# -gt 0 ] && shift

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF \
    -DTVX_BENCH=OFF -DTVX_HOST=OFF >/dev/null
fi
cmake --build "$build" --target tervanolix classify_scene_tool classify_network_tool \
  -j "${TVX_JOBS:-4}" >/dev/null
app="$build/bin/tervanolix"

work="${TVX_BENCH_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# Runs one classification request; sets wall (s), rss (MB) and result.
run_request() {
  local bin="$1" request="$2" tag="$3" limit="${4:-0}"
  local timer=("/usr/bin/time" -v -o "$work/time-$tag.txt")
  local status=0
  if [ "$limit" -gt 0 ]; then
    "${timer[@]}" timeout "$limit" "$bin" invoke classify_from_model - <"$request" \
      >"$work/events-$tag.txt" 2>/dev/null || status=$?
  else
    "${timer[@]}" "$bin" invoke classify_from_model - <"$request" >"$work/events-$tag.txt" \
      2>/dev/null || status=$?
  fi
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time-$tag.txt" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')"
  rss="$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$work/time-$tag.txt")"
  if [ "$status" -eq 124 ]; then
    result="timeout"
  elif tail -n 1 "$work/events-$tag.txt" | grep -q '"result"'; then
    result="ok"
  else
    result="FAILED"
  fi
}

# Compares the classes of two outputs of one request (both runs ok); sets
# classes: "same", what differs, or "-" when a run failed.
compare_classes() {
  local new_output="$1" base_output="$2" name="$3" new_result="$4" base_result="$5"
  classes="-"
  [ "$new_result" = "ok" ] && [ "$base_result" = "ok" ] || return 0
  if "$network" --compare "$new_output" "$base_output" >"$work/compare-$name.txt"; then
    classes="same"
  else
    classes="$(cat "$work/compare-$name.txt")"
  fi
}

baseline="${TVX_BENCH_BASELINE:-}"
if [ -z "$baseline" ] && [ -n "${TVX_BENCH_BASELINE_REV:-}" ]; then
  src="$work/baseline-src"
  mkdir -p "$src"
  git -C "$root" archive "$TVX_BENCH_BASELINE_REV" | tar -x -C "$src"
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF \
    -DTVX_BENCH=OFF -DTVX_HOST=OFF >/dev/null
  cmake --build "$src/build" --target tervanolix -j "${TVX_JOBS:-4}" >/dev/null
  baseline="$src/build/src/app/tervanolix"
fi
if [ "$mode" = "survey" ]; then
  tool="$build/src/classify/classify_scene_tool"
  sizes=("$@")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1000000 5000000 20000000)
  printf '%-12s %10s %10s %14s %12s %8s' "points" "file MB" "wall s" "points/s" "peak RSS MB" \
    "result"
  [ -n "$baseline" ] && printf ' | %9s %12s %8s' "base s" "base RSS MB" "base"
  printf '\n'
  for n in "${sizes[@]}"; do
    survey="$work/survey-$n.copc.laz"
    request="$work/request-$n.json"
    points="$("$tool" "$survey" "$request" "$work/classified-$n.copc.laz" --points "$n" --poles 50)"
    run_request "$app" "$request" "survey-$n"
    size_mb="$(awk -v b="$(stat -c %s "$survey")" 'BEGIN { printf "%.1f", b / 1048576 }')"
    awk -v n="$points" -v w="$wall" -v r="$rss" -v s="$size_mb" -v res="$result" 'BEGIN {
      printf "%-12d %10s %10.2f %14.0f %12s %8s", n, s, w, (w > 0 ? n / w : 0), r, res }'
    if [ -n "$baseline" ]; then
      run_request "$baseline" "$request" "survey-$n-base" "${TVX_BENCH_TIMEOUT:-600}"
      printf ' | %9.2f %12s %8s' "$wall" "$rss" "$result"
    fi
    printf '\n'
    rm -f "$survey" "$work/classified-$n.copc.laz"
  done
  exit 0
fi
if [ "$mode" = "copc" ]; then
  # Each COPC file classified with an empty model: the pass reads, prepares and
  # writes every point and changes none. With a baseline, the two runs of a
  # file follow each other and their outputs must be the same bytes.
  [ $# -gt 0 ] || { echo "usage: $0 copc FILE.copc.laz..." >&2; exit 2; }
  printf '%-28s %10s %12s %8s' "file" "wall s" "peak RSS MB" "result"
  [ -n "$baseline" ] && printf ' | %9s %12s %8s %10s' "base s" "base RSS MB" "base" "same bytes"
  printf '\n'
  for input in "$@"; do
    name="$(basename "$input")"
    for side in new base; do
      [ "$side" = base ] && [ -z "$baseline" ] && continue
      printf '{"input":{"inputPath":"%s","outputPath":"%s","poles":[],"primaryWires":[],"secondaryWires":[],"telecomWires":[],"underbuiltWires":[],"guyWires":[],"serviceWires":[],"crossarms":[],"classes":{"poles":15,"primaryWires":14,"secondaryWires":14,"telecomWires":14,"underbuiltWires":14,"guyWires":14,"serviceWires":14,"crossarms":15}}}' \
        "$(realpath "$input")" "$work/classified-$side.copc.laz" >"$work/request-$side.json"
    done
    run_request "$app" "$work/request-new.json" "copc-new"
    printf '%-28s %10.2f %12s %8s' "$name" "$wall" "$rss" "$result"
    if [ -n "$baseline" ]; then
      run_request "$baseline" "$work/request-base.json" "copc-base" "${TVX_BENCH_TIMEOUT:-600}"
      same=no
      cmp -s "$work/classified-new.copc.laz" "$work/classified-base.copc.laz" && same=yes
      printf ' | %9.2f %12s %8s %10s' "$wall" "$rss" "$result" "$same"
    fi
    printf '\n'
    rm -f "$work/classified-new.copc.laz" "$work/classified-base.copc.laz"
  done
  exit 0
fi
if [ "$mode" = "hostile" ]; then
  points="${1:-110000}"
  network="$build/src/classify/classify_network_tool"
  survey="$work/hostile-survey.copc.laz"
  "$build/src/classify/classify_scene_tool" "$survey" "$work/hostile-scene.json" \
    "$work/unused.copc.laz" --points "$points" --epsg 3735 >/dev/null
  # name, generator options ("" for the empty model)
  cases=(
    "empty|"
    "wire-huddled|--shape huddle --wires 700000"
    "wire-zigzag|--shape zigzag --wires 700000"
    "poles-1k|--shape crossing-poles --poles 1000"
    "poles-10k|--shape crossing-poles --poles 10000"
  )
  printf '%-14s %9s %9s %9s %8s' "case" "request MB" "wall s" "RSS MB" "result"
  [ -n "$baseline" ] && printf ' | %9s %9s %8s %s' "base s" "base MB" "base" "classes"
  printf '\n'
  for c in "${cases[@]}"; do
    IFS='|' read -r name options <<<"$c"
    request="$work/$name.json"
    output="$work/$name.copc.laz"
    if [ -z "$options" ]; then
      # shellcheck disable=SC2086
      "$network" "$survey" "$request" "$output" --wires 0 --poles 0
    else
      # shellcheck disable=SC2086
      "$network" "$survey" "$request" "$output" $options
    fi
    size_mb="$(awk -v b="$(stat -c %s "$request")" 'BEGIN { printf "%.1f", b / 1048576 }')"
    run_request "$app" "$request" "$name"
    new_result="$result"
    printf '%-14s %9s %9.2f %9s %8s' "$name" "$size_mb" "$wall" "$rss" "$result"
    if [ -n "$baseline" ]; then
      mv "$output" "$output.new"
      run_request "$baseline" "$request" "$name-base" "${TVX_BENCH_TIMEOUT:-600}"
      compare_classes "$output.new" "$output" "$name" "$new_result" "$result"
      printf ' | %9.2f %9s %8s %s' "$wall" "$rss" "$result" "$classes"
      rm -f "$output.new"
    fi
    printf '\n'
    rm -f "$output" "$request"
  done
  exit 0
fi
[ "$mode" = "models" ] || {
  echo "usage: $0 [models | survey [POINT COUNTS...] | copc FILES... | hostile [POINTS]]" >&2
  exit 2
}

limit="${TVX_BENCH_TIMEOUT:-600}"
network="$build/src/classify/classify_network_tool"

airborne="$work/airborne-40k.copc.laz"
"$app" invoke convert_file "{\"inputPath\":\"$fixtures/laz-pointwise/fmt3-las12-40k.laz\",\
\"outputPath\":\"$airborne\",\"crs\":null}" >/dev/null
simple="$fixtures/copc/simple.copc.laz"

# name, file, generator options
cases=(
  "simple-wires|$simple|--wires 100000 --spread 1 --anchored 0.5"
  "simple-poles|$simple|--poles 100000 --spread 1 --anchored 0.5"
  "airborne-wires|$airborne|--wires 100000 --spread 10 --anchored 0.02"
  "airborne-poles|$airborne|--poles 100000 --spread 10 --anchored 0.02"
)

printf '%-16s %7s %-26s %9s %9s %8s' "case" "points" "model" "wall s" "RSS MB" "result"
[ -n "$baseline" ] && printf ' | %9s %9s %8s %9s %s' "base s" "base MB" "base" "speed-up" "classes"
printf '\n'
for c in "${cases[@]}"; do
  IFS='|' read -r name file options <<<"$c"
  request="$work/$name.json"
  output="$work/$name.copc.laz"
  # shellcheck disable=SC2086
  "$network" "$file" "$request" "$output" $options
  points="$("$app" invoke validate_file "{\"path\":\"$file\"}" | sed -n 's/.*"pointCount":\([0-9]*\).*/\1/p')"
  model="$(echo "$options" | awk '{ printf "%s %s x%s", $2, substr($1, 3), $4 }')"
  run_request "$app" "$request" "$name"
  new_wall="$wall" new_rss="$rss" new_result="$result"
  printf '%-16s %7s %-26s %9.2f %9s %8s' "$name" "$points" "$model" "$new_wall" "$new_rss" \
    "$new_result"
  if [ -n "$baseline" ]; then
    mv "$output" "$output.new"
    run_request "$baseline" "$request" "$name-base" "$limit"
    compare_classes "$output.new" "$output" "$name" "$new_result" "$result"
    speedup="$(awk -v b="$wall" -v n="$new_wall" 'BEGIN { printf (n > 0 ? "%.0fx" : "-"), b / n }')"
    [ "$result" = "timeout" ] && speedup=">$(awk -v b="$limit" -v n="$new_wall" 'BEGIN { printf "%.0fx", b / n }')"
    printf ' | %9.2f %9s %8s %9s %s' "$wall" "$rss" "$result" "$speedup" "$classes"
    rm -f "$output.new"
  fi
  printf '\n'
  rm -f "$output" "$request"
done
