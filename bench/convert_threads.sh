#!/usr/bin/env bash
# Threads and wall time of a conversion on a few allowed cores and on all of
# them: `tervanolix invoke convert_file` of this tree and of another build side
# by side in one run (interleaved, as the machine is shared and noisy), under
# `taskset -c CPUS` for each CPU list given. Prints wall seconds, CPU seconds,
# peak resident memory and the most threads alive at once (sampled from
# /proc/PID/status every few milliseconds), and for this tree whether every
# CPU list gave the same output bytes. Figures only: nothing passes or fails.
#
# Usage: bench/convert_threads.sh NEW_TERVANOLIX OTHER_TERVANOLIX INPUT... 
# Environment: CPU_LISTS (default "0,1 all"; "all" is every CPU the shell may
#              use), REPEAT (runs of each, default 1), WORK_DIR (outputs; default
#              a temporary folder, removed at the end).
set -euo pipefail
new_bin="${1:?usage: convert_threads.sh NEW_TERVANOLIX OTHER_TERVANOLIX INPUT...}"
other_bin="${2:?usage: convert_threads.sh NEW_TERVANOLIX OTHER_TERVANOLIX INPUT...}"
shift 2
lists=(${CPU_LISTS:-0,1 all})
repeat="${REPEAT:-1}"
work="${WORK_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# run BINARY INPUT OUTPUT CPUS: prints "wall cpu rss_kib peak_threads".
run() {
  local bin="$1" input="$2" output="$3" cpus="$4" log="$work/time.txt" events="$work/events.txt"
  local pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  rm -f "$output"
  "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$log" "$bin" invoke convert_file \
    "{\"inputPath\":\"$input\",\"outputPath\":\"$output\"}" >"$events" 2>/dev/null &
  local waiter=$! peak=0 pid="" n
  # taskset runs time in its place, and time's child is the conversion: sample
  # its thread count until it ends.
  while kill -0 "$waiter" 2>/dev/null; do
    [ -n "$pid" ] || pid="$(pgrep -P "$waiter" 2>/dev/null | head -1 || true)"
    if [ -n "$pid" ]; then
      n="$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
      [ -n "$n" ] && [ "$n" -gt "$peak" ] && peak="$n"
    fi
    sleep 0.005
  done
  wait "$waiter" || true
  if ! grep -q '"result"' "$events" || [ ! -f "$output" ]; then
    echo "conversion of $input by $bin failed:" >&2
    tail -3 "$events" >&2
    exit 1
  fi
  awk -v t="$peak" '{ printf "%s %.2f %d %d\n", $1, $2 + $3, $4, t }' "$log"
}

printf '%-28s %-6s %-5s %7s %7s %8s %8s\n' input cpus build wall_s cpu_s rss_MiB threads
for input in "$@"; do
  name="$(basename "$input")"
  sums=()
  for cpus in "${lists[@]}"; do
    for ((i = 0; i < repeat; ++i)); do
      for build in new other; do
        bin="$new_bin"
        [ "$build" = other ] && bin="$other_bin"
        out="$work/$build-$cpus.copc.laz"
        r=$(run "$bin" "$input" "$out" "$cpus")
        # shellcheck disable=SC2086
        set -- $r
        printf '%-28s %-6s %-5s %7.2f %7.2f %8.1f %8d\n' "$name" "$cpus" "$build" "$1" "$2" \
          "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$4"
        [ "$build" = new ] && sums+=("$(sha256sum "$out" | cut -c1-16)")
        rm -f "$out"
      done
    done
  done
  if [ "$(printf '%s\n' "${sums[@]}" | sort -u | wc -l)" = 1 ]; then
    echo "$name: this tree gave the same bytes on every CPU list (${sums[0]})"
  else
    echo "$name: this tree's outputs differ: ${sums[*]}"
  fi
done
