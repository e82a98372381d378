#!/usr/bin/env bash
# Local file server against a Debian nginx on loopback, side by side: 16 clients
# fetch 64 KiB byte ranges of one 64 MiB file, one connection per request
# (nginx with keep-alive off, as our server closes every connection). Prints
# requests per second and MB/s of each, and our share of nginx's rate.
#
# Usage: bench/file_server_bench.sh [SECONDS per run, default 5]
# Environment: TVX_BENCH_BUILD (build tree, default build/file-server-bench),
#              TVX_BENCH_CLIENTS (default 16),
#              TVX_BENCH_BASELINE (optional: another build's tvx_file_server_tool,
#              e.g. of an earlier commit, measured in the same rounds).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-5}"
clients="${TVX_BENCH_CLIENTS:-16}"
build="${TVX_BENCH_BUILD:-$root/build/file-server-bench}"
range=65536
file_mib=64

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (apt package nginx-light)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF \
    -DTVX_BENCH=ON -DTVX_HOST=OFF >/dev/null
fi
cmake --build "$build" --target tvx_file_server_tool -j "${TVX_JOBS:-4}" >/dev/null
tool="$build/src/file_server/tvx_file_server_tool"

work="$(mktemp -d)"
chmod 755 "$work"
server_pid=""
baseline_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$baseline_pid" ] && kill "$baseline_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((file_mib * 1024 * 1024)) /dev/urandom >"$work/data.bin"
chmod 644 "$work/data.bin"
size=$(stat -c %s "$work/data.bin")

# Our server: the tool serves until its standard input ends (or 10 minutes).
mkfifo "$work/serve.in"
"$tool" serve --max-seconds 600 "$work/data.bin" <"$work/serve.in" >"$work/serve.out" &
server_pid=$!
exec 3>"$work/serve.in"
for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.05; done
ours_url="$(head -n1 "$work/serve.out")"
[ -n "$ours_url" ] || { echo "the file server did not start" >&2; exit 1; }

baseline_url=""
if [ -n "${TVX_BENCH_BASELINE:-}" ]; then
  mkfifo "$work/baseline.in"
  "$TVX_BENCH_BASELINE" serve --max-seconds 600 "$work/data.bin" <"$work/baseline.in" \
    >"$work/baseline.out" &
  baseline_pid=$!
  exec 4>"$work/baseline.in"
  for _ in $(seq 100); do [ -s "$work/baseline.out" ] && break; sleep 0.05; done
  baseline_url="$(head -n1 "$work/baseline.out")"
  [ -n "$baseline_url" ] || { echo "the baseline file server did not start" >&2; exit 1; }
fi

# nginx on a free loopback port, keep-alive off, sendfile on.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work;
  }
}
EOF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$port/data.bin"
for _ in $(seq 100); do
  curl -s -o /dev/null -r 0-0 "$nginx_url" && break
  sleep 0.05
done

run() {  # prints "rps mbps"
  local out
  out="$("$tool" load "$1" "$size" "$range" "$clients" "$seconds")" || {
    echo "load run against $1 failed: $out" >&2
    exit 1
  }
  python3 - "$out" <<'EOF'
import sys
fields = dict(kv.split("=") for kv in sys.argv[1].split())
secs = float(fields["seconds"])
print(f'{int(fields["requests"]) / secs:.0f} {int(fields["bytes"]) / secs / 1e6:.1f}')
EOF
}

echo "64 KiB ranges of a ${file_mib} MiB file, ${clients} clients, one connection per request;"
echo "two rounds of ${seconds} s each, the servers taking turns"
results=()
for _ in 1 2; do
  results+=("$(run "$ours_url")" "$(run "$nginx_url")")
  if [ -n "$baseline_url" ]; then results+=("$(run "$baseline_url")"); fi
done
python3 - "$([ -n "$baseline_url" ] && echo 3 || echo 2)" "${results[@]}" <<'EOF'
import sys
width = int(sys.argv[1])
runs = [tuple(map(float, r.split())) for r in sys.argv[2:]]
def mean(k):
    return [sum(v) / 2 for v in zip(*runs[k::width])]
ours, nginx = mean(0), mean(1)
print(f'{"server":<12} {"req/s":>10} {"MB/s":>10}')
print(f'{"tervanolix":<12} {ours[0]:>10.0f} {ours[1]:>10.1f}')
print(f'{"nginx":<12} {nginx[0]:>10.0f} {nginx[1]:>10.1f}')
if width == 3:
    base = mean(2)
    print(f'{"baseline":<12} {base[0]:>10.0f} {base[1]:>10.1f}')
    print(f'ratio (baseline / nginx): {base[0] / nginx[0]:.2f}')
print(f'ratio (ours / nginx): {ours[0] / nginx[0]:.2f}')
EOF
