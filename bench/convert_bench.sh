#!/usr/bin/env bash
# Conversion benchmark: `tervanolix invoke convert_file` on LAZ inputs of
# about 1, 5 and 20 million points (shifted copies of a fixture), with wall
# time, points per second and peak resident memory per run.
# Usage: bench/convert_bench.sh BUILD_DIR [WORK_DIR] [POINTS...]
# Build first: cmake --build BUILD_DIR --target tervanolix convert_bench_input
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: convert_bench.sh BUILD_DIR [WORK_DIR] [POINTS...]}" && pwd)"
work="${2:-${TMPDIR:-/tmp}/tvx_convert_bench}"
shift $(( $# >= 2 ? 2 : 1 ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 5000000 20000000)
fixture="${TVX_FIXTURES_DIR:-$root/../shared/fixtures}/crs/file_with_both_wkt_and_geotiff_vlrs.las"
tervanolix="$build/bin/tervanolix"
maker="$build/bench/convert_bench_input"
mkdir -p "$work"

printf '%-12s %10s %12s %14s %12s\n' points input_MB wall_s points_per_s peak_RSS_MB
for n in "${sizes[@]}"; do
  input="$work/input_$n.laz"
  output="$work/input_$n.copc.laz"
  [ -f "$input" ] || "$maker" "$fixture" "$n" "$input" >/dev/null
  rm -f "$output"
  log="$work/time_$n.txt"
  /usr/bin/time -v "$tervanolix" invoke convert_file "{\"inputPath\":\"$input\"}" \
    >"$work/events_$n.txt" 2>"$log"
  tail -1 "$work/events_$n.txt" | grep -q '"result"' || { echo "conversion of $n points failed" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  size=$(stat -c %s "$input")
  awk -v n="$n" -v w="$wall" -v r="$rss" -v s="$size" \
    'BEGIN { printf "%-12d %10.1f %12.2f %14.0f %12.1f\n", n, s/1048576, w, n/w, r/1024 }'
done
