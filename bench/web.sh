#!/usr/bin/env bash
# The app screen's server under load, measured with h2load: requests per second and the 99th
# percentile of the latency for /apps with 20 running labelled containers, and for the page's
# largest file side by side with nginx serving the same file from disk (the ratio is the
# figure), over HTTP/1.1 and HTTP/2 without TLS; then the server's memory while 100
# connections are open.
#   bench/web.sh [requests]      (default 20000 per file run, a tenth of that for /apps)
# Needs scripts/build.sh native first. Installs h2load (nghttp2-client) and nginx when they are
# missing, without letting the package start nginx as a service. Starts its own engine
# (scripts/test-engine.sh), the server (build/bench/vendari-web-bench) and nginx, all on
# 127.0.0.1 with temporary directories, and stops them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-20000}
apps_requests=$((requests / 10))
clients=10
streams=10

bench=build/bench/vendari-web-bench
cmake --build build --target vendari-web-bench >/dev/null ||
  { echo "configure the build first: scripts/build.sh native" >&2; exit 1; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
missing=()
command -v h2load >/dev/null || missing+=(nghttp2-client)
[ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  # A policy that refuses every service start, for the time of the installation only.
  policy=/usr/sbin/policy-rc.d
  placed_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    placed_policy=true
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null ||
    { "${sudo_cmd[@]}" apt-get update -q >/dev/null &&
      "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
  if $placed_policy; then "${sudo_cmd[@]}" rm -f "$policy"; fi
fi

work=$(mktemp -d /tmp/vendari-web-bench.XXXXXX)
cleanup() {
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null || true
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  scripts/test-engine.sh stop "$work/engine" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== engine with 20 running labelled containers"
scripts/test-engine.sh start "$work/engine" >/dev/null
socket=$work/engine/engine.sock
image=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["local_image"])' \
  "$work/engine/engine.json")
for i in $(seq 1 20); do
  visible=true
  [ $((i % 4)) -eq 0 ] && visible=false
  body=$(printf '{"Image":"%s","Cmd":["sleep","100000"],"HostConfig":{"NetworkMode":"host"},"Labels":{"zrv.app.appUrl":"http://127.0.0.1:%d/","zrv.app.isVisible":"%s","zrv.app.appName":"App %d"}}' \
    "$image" $((9000 + i)) "$visible" "$i")
  curl -sf --unix-socket "$socket" -H 'Content-Type: application/json' -d "$body" \
    "http://engine/containers/create?name=web-bench-$i" >/dev/null
  curl -sf --unix-socket "$socket" -X POST "http://engine/containers/web-bench-$i/start" >/dev/null
done

printf 'agent_id: bench\nagent_secret: bench\ndevice_name: Bench\n' >"$work/config.yml"
"$bench" "$work/engine/engine.json" "$work/config.yml" >"$work/server.out" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
agent_port=$(awk '/^port / {print $2}' "$work/server.out")
[ -n "$agent_port" ] || { echo "the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
apps=$(curl -sf "http://127.0.0.1:$agent_port/apps")
echo "/apps lists $(python3 -c 'import json, sys; print(len(json.loads(sys.argv[1])["apps"]["list"]))' "$apps") apps"

# nginx with the same number of workers as the agent has I/O threads (one per core).
nginx_h1=$(free_port)
nginx_h2=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  # Its default closes a connection after 1000 requests, which h2load counts as failures.
  keepalive_requests 10000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { image/png png; }
  server { listen 127.0.0.1:$nginx_h1; root $PWD/web; }
  server { listen 127.0.0.1:$nginx_h2 http2; root $PWD/web; }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done

largest=$(cd web && find . -type f -printf '%s %P\n' | sort -n | tail -1)
file=/${largest#* }
echo "largest page file: $file, ${largest%% *} bytes"
echo "machine: $(nproc) cores; $clients clients; HTTP/2 with $streams streams per client"

# One h2load run; prints requests per second and the 99th percentile in milliseconds, or fails
# when a request did not get a 200.
measure() {
  local url=$1 count=$2
  shift 2
  local out=$work/h2load.out log=$work/h2load.log
  rm -f "$log"
  h2load -n "$count" -c "$clients" -t 1 --log-file="$log" "$@" "$url" >"$out"
  grep -q ' 0 failed, 0 errored, 0 timeout' "$out" ||
    { echo "h2load $* $url:" >&2; grep -E '^(requests|status codes):' "$out" >&2;
    }
  local rps
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$out")
  python3 - "$log" "$rps" "$count" <<'PY'
import sys
statuses, durations = [], []
for line in open(sys.argv[1]):
    fields = line.split()
    statuses.append(fields[1])
    durations.append(int(fields[2]))
if len(durations) != int(sys.argv[3]) or any(s != "200" for s in statuses):
    sys.exit(f"{len(durations)} answers of {sys.argv[3]}, statuses {sorted(set(statuses))}")
durations.sort()
p99 = durations[min(len(durations) - 1, int(len(durations) * 0.99))] / 1000.0
print(f"{float(sys.argv[2]):10.0f} {p99:9.2f}")
PY
}

row() {
  printf '%-34s %s\n' "$1" "$2"
}

memory() {
echo "== the server's memory with 100 connections open (50 HTTP/1.1 after one /apps, 50 HTTP/2)"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
before=$(rss)
python3 - "$agent_port" "$work/held" <<'PY' &
import socket, sys, time
port, flag = int(sys.argv[1]), sys.argv[2]
held = []
for i in range(50):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /apps HTTP/1.1\r\nHost: device\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
        data += s.recv(65536)
    held.append(s)
for i in range(50):
    s = socket.create_connection(("127.0.0.1", port))
    # The preface and an empty SETTINGS frame; the server answers with its own SETTINGS.
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    s.recv(65536)
    held.append(s)
open(flag, "w").close()
time.sleep(20)
PY
holder=$!
for _ in $(seq 200); do [ -e "$work/held" ] && break; sleep 0.1; done
sleep 1
with=$(rss)
connections=$(ls -l "/proc/$server/fd" | grep -c socket || true)
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=
echo "VmRSS before ${before} kB, with 100 connections ${with} kB (+$((with - before)) kB);" \
  "sockets held by the server: ${connections}; peak VmHWM $(awk '/^VmHWM:/ {print $2}' \
  "/proc/$server/status") kB"
}

memory

echo
printf '%-34s %10s %9s\n' "" "req/s" "p99 ms"
row "/apps, agent, HTTP/1.1" "$(measure "http://127.0.0.1:$agent_port/apps" "$apps_requests" --h1)"
# Fewer streams for /apps: the server refuses HTTP/2 requests beyond 64 in progress at once.
row "/apps, agent, HTTP/2, 4 streams" \
  "$(measure "http://127.0.0.1:$agent_port/apps" "$apps_requests" -m 4)"
for protocol in h1 h2; do
  if [ $protocol = h1 ]; then
    options=(--h1)
    nginx_port=$nginx_h1
    name=HTTP/1.1
  else
    options=(-m "$streams")
    nginx_port=$nginx_h2
    name=HTTP/2
  fi
  agent=$(measure "http://127.0.0.1:$agent_port$file" "$requests" "${options[@]}")
  nginx=$(measure "http://127.0.0.1:$nginx_port$file" "$requests" "${options[@]}")
  row "$file, agent, $name" "$agent"
  row "$file, nginx, $name" "$nginx"
  read -r agent_rps agent_p99 <<<"$agent"
  read -r nginx_rps nginx_p99 <<<"$nginx"
  row "  agent / nginx, $name" "$(awk -v a="$agent_rps" -v b="$nginx_rps" -v c="$agent_p99" \
    -v d="$nginx_p99" 'BEGIN {printf "%10.2f %9.2f", a / b, c / d}')"
done

