#!/usr/bin/env bash
# LAZ codec throughput, single-threaded, on files of 1 and 4 million points:
# our decoder and the npm laz-perf WASM decoder on the same file in the same
# run (both decoders' records are first checked to be identical), our layered
# encoder, and our decoder's peak resident memory (streaming: it should not
# grow with the file). Throughput is the best of RUNS passes.
#   format 3: point-wise chunks, fmt3-las12-40k's 40,000-point chunk repeated
#             (identical chunks; there is no point-wise encoder)
#   format 7: layered chunks of 50,000 encoded by us from a synthetic scan
#             ("scan") or shifted copies of the rand7-eb2 random records;
#             "scan/100" and "scan/1000": chunks of 100 and 1,000 points
# Usage: bench/laz_bench.sh BUILD_DIR [WORK_DIR] [RUNS]
# Build first (Release): cmake --build BUILD_DIR --target laz_throughput
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: laz_bench.sh BUILD_DIR [WORK_DIR] [RUNS]}" && pwd)"
work="${2:-${TMPDIR:-/tmp}/tvx_laz_bench}"
runs="${3:-5}"
tool="$build/bench/laz_throughput"
export NODE_PATH="${TVX_NODE_MODULES:-$root/tools/node/node_modules}"
mkdir -p "$work"

mpts() { awk -v v="$1" 'BEGIN { printf "%.2f", v / 1e6 }'; }

row='%-6s %-6s %8s %11s %14s %6s %10s %12s\n'
# shellcheck disable=SC2059
printf "$row" format input points ours_Mpt/s lazperf_Mpt/s ratio enc_Mpt/s ours_peak_MB
for spec in "3 fmt3 1000000" "3 fmt3 4000000" "7 scan 1000000" "7 scan 4000000" \
            "7 rand7 1000000"; do
  read -r format kind n <<<"$spec"
  file="$work/f${format}_${kind}_$n.laz"
  if [ ! -f "$file" ]; then
    if [ "$format" = 3 ]; then
      "$tool" make-pointwise "$n" "$file" >/dev/null
    else
      "$tool" make-layered "$kind" "$n" "$file" >/dev/null
    fi
  fi
  ours_hash=$("$tool" hash "$file")
  their_hash=$(node "$root/bench/laz_lazperf_decode.mjs" "$file" hash)
  [ "$ours_hash" = "$their_hash" ] ||
    { echo "$file: records differ ($ours_hash vs laz-perf $their_hash)" >&2; exit 1; }
  read -r points _ ours rss < <("$tool" decode "$file" "$runs")
  read -r _ _ theirs < <(node "$root/bench/laz_lazperf_decode.mjs" "$file" "$runs")
  enc="n/a"
  if [ "$format" = 7 ]; then
    read -r _ _ e _ < <("$tool" encode "$kind" "$n" 50000 "$runs")
    enc=$(mpts "$e")
  fi
  # shellcheck disable=SC2059
  printf "$row" "$format" "$kind" "$points" \
    "$(mpts "$ours")" "$(mpts "$theirs")" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" "$enc" \
    "$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')"
done
# COPC nodes are small chunks, where starting the models for every chunk
# weighs most. laz-perf is slow there, so it gets one pass on 200,000 points.
for chunk in 100 1000; do
  n=200000
  file="$work/f7_scan_${n}_chunk$chunk.laz"
  [ -f "$file" ] || "$tool" make-layered scan "$n" "$file" "$chunk" >/dev/null
  [ "$("$tool" hash "$file")" = "$(node "$root/bench/laz_lazperf_decode.mjs" "$file" hash)" ] ||
    { echo "$file: records differ" >&2; exit 1; }
  # Short passes: a few more of ours, so that a moment of load elsewhere does not count.
  read -r points _ ours rss < <("$tool" decode "$file" $((runs < 10 ? 10 : runs)))
  read -r _ _ theirs < <(node "$root/bench/laz_lazperf_decode.mjs" "$file" 1)
  read -r _ _ e _ < <("$tool" encode scan "$n" "$chunk" $((runs < 10 ? 10 : runs)))
  # shellcheck disable=SC2059
  printf "$row" 7 "scan/$chunk" "$points" "$(mpts "$ours")" "$(mpts "$theirs")" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" "$(mpts "$e")" \
    "$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')"
done
