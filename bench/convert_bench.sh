#!/usr/bin/env bash
# Conversion benchmark: `tervanolix invoke convert_file` of this tree and of the
# previous release side by side in one run (the machine is shared and noisy, so
# figures from separate runs do not compare). Prints wall and CPU seconds, peak
# resident memory, output size and output/input size, and the ratios
# this tree / previous release. Figures only: nothing here passes or fails.
#
# Inputs:
# - tiles of laz-pointwise/fmt3-las12-40k.laz (a simulated airborne scan: scan
#   lines, 1-7 returns per pulse, two flight lines, adjusted GPS time, RGB) to
#   about 5 M and 20 M points, and of laz-pointwise/plane.laz (a real scan, but a
#   2 m patch) to 5 M: copies side by side on a near-square grid, each copy
#   flown after the previous one (GPS time shifted), stored in flight order as
#   layered LAZ (format 7) by our own encoder. LAZ rather than LAS, so that the
#   run pays for decoding as a real input does; layered because we have no
#   point-wise encoder. The input's size is that of an ordered LAZ of the same
#   points, the reference the output size is held against.
# - the point-wise format 1 and 3 fixtures as they are, for output size against
#   the input LAZ size (time is negligible there).
#
# Usage: bench/convert_bench.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR: a Release tree of this checkout with the targets tervanolix and
#   convert_bench_input built. The previous release (PREV_COMMIT, default
#   7825750) is exported with `git archive` and built once under
#   build/prev-PREV_COMMIT/ (a few minutes the first time; PREV_TERVANOLIX names
#   a ready binary instead). BENCH_SIZES overrides the tile sizes ("5000000
#   20000000"); BENCH_SKIP_PREV=1 runs this tree only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: convert_bench.sh BUILD_DIR [WORK_DIR]}" && pwd)"
work="${2:-${TMPDIR:-/tmp}/tvx_convert_bench}"
fixtures="${TVX_FIXTURES_DIR:-$root/tests/fixtures}"
prev_commit="${PREV_COMMIT:-7825750}"
sizes=(${BENCH_SIZES:-5000000 20000000})
new_bin="$build/bin/tervanolix"
maker="$build/bench/convert_bench_input"
mkdir -p "$work"
[ -x "$new_bin" ] || { echo "missing $new_bin (build the tervanolix target)" >&2; exit 1; }
[ -x "$maker" ] || { echo "missing $maker (build the convert_bench_input target)" >&2; exit 1; }

prev_bin="${PREV_TERVANOLIX:-}"
if [ -z "$prev_bin" ] && [ "${BENCH_SKIP_PREV:-0}" != 1 ]; then
  prev_dir="$root/build/prev-$prev_commit"
  # Newer trees put the program in bin/, older ones beside the app library.
  prev_bin="$prev_dir/build/bin/tervanolix"
  [ -x "$prev_bin" ] || prev_bin="$prev_dir/build/src/app/tervanolix"
  if [ ! -x "$prev_bin" ]; then
    echo "building the previous release ($prev_commit) in $prev_dir ..." >&2
    rm -rf "$prev_dir/src"
    mkdir -p "$prev_dir/src"
    git -C "$root" archive "$prev_commit" | tar -x -C "$prev_dir/src"
    # The page is built into the binary: borrow this checkout's node modules.
    ln -s "$root/web/node_modules" "$prev_dir/src/web/node_modules"
    TVX_FIXTURES_DIR="$fixtures" cmake -S "$prev_dir/src" -B "$prev_dir/build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF -DTVX_BENCH=OFF >/dev/null
    cmake --build "$prev_dir/build" -j "${TVX_JOBS:-4}" --target tervanolix >/dev/null
    [ -x "$prev_dir/build/bin/tervanolix" ] && prev_bin="$prev_dir/build/bin/tervanolix"
  fi
fi

# run LABEL BINARY INPUT OUTPUT: one conversion; prints "wall cpu rss_kib size".
run() {
  local bin="$2" input="$3" output="$4" log="$work/time.txt" events="$work/events.txt"
  rm -f "$output"
  /usr/bin/time -f '%e %U %S %M' -o "$log" "$bin" invoke convert_file \
    "{\"inputPath\":\"$input\",\"outputPath\":\"$output\"}" >"$events" 2>/dev/null || true
  if ! grep -q '"result"' "$events" || [ ! -f "$output" ]; then
    echo "conversion of $input by $1 failed:" >&2
    tail -3 "$events" >&2
    exit 1
  fi
  awk -v s="$(stat -c %s "$output")" '{ printf "%s %.2f %d %d\n", $1, $2 + $3, $4, s }' "$log"
}

header() {
  printf '%-34s %-5s %9s %7s %7s %8s %11s %6s\n' input build points wall_s cpu_s rss_MiB out_bytes out/in
}

# row NAME POINTS INPUT: this tree, then the previous release, then the ratios.
row() {
  local name="$1" points="$2" input="$3" in_size new prev
  in_size=$(stat -c %s "$input")
  new=$(run new "$new_bin" "$input" "$work/out_new.copc.laz")
  print_row "$name" new "$points" "$in_size" $new
  if [ -n "$prev_bin" ]; then
    prev=$(run prev "$prev_bin" "$input" "$work/out_prev.copc.laz")
    print_row "$name" prev "$points" "$in_size" $prev
    # shellcheck disable=SC2086
    awk -v a="$new" -v b="$prev" 'BEGIN { split(a, n, " "); split(b, p, " ");
      printf "%-34s %-5s %9s %7.2f %7.2f %8.2f %11.2f\n", "", "n/p", "", n[1] / p[1],
             (p[2] > 0 ? n[2] / p[2] : 0), n[3] / p[3], n[4] / p[4] }'
  fi
  rm -f "$work/out_new.copc.laz" "$work/out_prev.copc.laz"
}

print_row() {
  awk -v name="$1" -v b="$2" -v n="$3" -v in_size="$4" -v w="$5" -v c="$6" -v r="$7" -v s="$8" \
    'BEGIN { printf "%-34s %-5s %9d %7.2f %7.2f %8.1f %11d %6.2f\n", name, b, n, w, c, r / 1024, s, s / in_size }'
}

echo "tiles (layered LAZ inputs made from the fixtures; sizes in bytes)"
header
tile() {
  local source="$1" n="$2" name input
  name="$(basename "$source" .laz)-$n"
  input="$work/$name.laz"
  [ -f "$input" ] || "$maker" "$fixtures/laz-pointwise/$source" "$n" "$input" >/dev/null
  row "$name.laz ($(( $(stat -c %s "$input") / 1000 )) kB)" "$n" "$input"
}
for n in "${sizes[@]}"; do tile fmt3-las12-40k.laz "$n"; done
tile plane.laz "${sizes[0]}"

echo
echo "point-wise LAZ fixtures as they are"
header
for f in plane.laz fmt3-las12-40k.laz laszip-generated.laz point-color-time.las.laz \
  extrabytes.laz point-time.las.laz 1815.laz; do
  input="$fixtures/laz-pointwise/$f"
  points=$(python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(111); print(struct.unpack('<I', d[107:111])[0])" "$input")
  row "$f" "$points" "$input"
done

cat <<'EOF'

Reference figures of the peer COPC writers, measured elsewhere on an 8-core
machine on a real airborne survey (LAS 1.2 format 3 LAZ, tiled):
  4.95 M pts, 27.0 MB LAZ: Tervanolix then 9.2 s wall, 12.7 s CPU, 364 MiB, 75.5 MB
                           fastest peer (8 threads) 9.2 s, 26.5 s CPU, 315 MiB, 28.9 MB
                           second peer 11.5 s, 12.8 s CPU, 434 MiB, 35.9 MB
  19.8 M pts, 108 MB LAZ:  Tervanolix then 32.0 s, 426 MiB; fastest peer 19.0 s, 101 s CPU,
                           470 MiB, 110 MB
  110 k pts, 603 KB LAZ:   Tervanolix then 1,675 KB; second peer 668 KB
Aims: 5 M <= about 4 s wall, 20 M about 9 s, peak RSS <= 500 MiB at 20 M and flat
beyond, output <= 1.10 x the input LAZ for point-wise format 3 input.
EOF
