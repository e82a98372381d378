#!/usr/bin/env bash
# Wall time of `tervanolix invoke validate_epsg -` with one argument object of
# N keys the command does not read (each warned about) plus "code": 5703, for
# one or two builds, their runs interleaved. A build is left out of the larger
# sizes once one of its runs took longer than LIMIT seconds.
# Usage: bench/invoke_args_bench.sh [-l LIMIT] TERVANOLIX [OTHER_TERVANOLIX]
set -euo pipefail
limit=20
if [ "${1:-}" = -l ]; then
  limit="$2"
  shift 2
fi
bins=("${@:?usage: invoke_args_bench.sh [-l LIMIT] TERVANOLIX [OTHER_TERVANOLIX]}")
work="$(mktemp -d "${TMPDIR:-/tmp}/tvx_invoke_args.XXXXXX")"
trap 'rm -rf "$work"' EXIT

declare -A slow
printf '%-9s %-11s %9s  %s\n' keys input_MB seconds binary
for n in 10000 40000 80000 160000 320000 1000000; do
  awk -v n="$n" 'BEGIN { printf "{"; for (i = 0; i < n; i++) printf "\"k%d\":%d,", i, i;
                         printf "\"code\":5703}" }' >"$work/args.json"
  mb=$(awk -v b="$(stat -c %s "$work/args.json")" 'BEGIN { printf "%.1f", b / 1048576 }')
  for bin in "${bins[@]}"; do
    if [ -n "${slow[$bin]:-}" ]; then
      printf '%-9s %-11s %9s  %s\n' "$n" "$mb" skipped "$bin"
      continue
    fi
    start=$(date +%s.%N)
    "$bin" invoke validate_epsg - <"$work/args.json" >"$work/out" 2>/dev/null
    end=$(date +%s.%N)
    grep -q '"valid":true' "$work/out" || { echo "unexpected answer from $bin" >&2; exit 1; }
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
    printf '%-9s %-11s %9s  %s\n' "$n" "$mb" "$seconds" "$bin"
    if awk -v s="$seconds" -v l="$limit" 'BEGIN { exit !(s > l) }'; then slow[$bin]=1; fi
  done
done
