#!/usr/bin/env bash
# Log streaming under load: programs that each write lines at a steady rate, their logs tailed
# and sent to their log channels on loopback by the agent's code.
#   bench/logs.sh [seconds] [programs] [lines_per_second]     (default 300, 10 and 100)
# Starts its own engine (scripts/test-engine.sh), one busybox container per program that writes
# numbered lines, and on 127.0.0.1 a stand-in cloud in Python: it lists the programs and takes
# their log channels (WebSocket, answering pings), noting when each line arrives. The line's
# write time is the engine's own stamp in the message. Prints lines written against delivered
# (missing, duplicates), the delay from write to arrival (median, 99th percentile, and by thirds
# of the run, which shows a delay that grows), the agent's CPU time and resident memory, and the
# position file writes per second. The cloud is a process of its own, so CPU and memory are the
# agent's side only. One program sends at most 100 lines a batch with a pause after each, so
# above some rate per program the delay keeps growing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
programs=${2:-10}
rate=${3:-100}
lead=8
drain=15

bench=build/bench/vendari-logs-bench
cmake --build build --target vendari-logs-bench >/dev/null ||
  { echo "configure the build first: scripts/build.sh native" >&2; exit 1; }
source bench/engine_work.sh

# Each container waits for the start file, then writes `rate` numbered lines a second, spread
# over the first 80% of each second, for `seconds` seconds; then it stays quiet. The number of
# lines written is therefore known: seconds * rate.
gap=$((800000 / rate))
writer="trap 'exit 0' TERM
while [ ! -e /go/start ]; do usleep 20000; done
n=0; s=\$(date +%s); end=\$((s + $seconds))
while [ \$s -lt \$end ]; do
  i=0; while [ \$i -lt $rate ]; do echo \"\$n\"; n=\$((n + 1)); i=\$((i + 1)); usleep $gap; done
  s=\$((s + 1)); while [ \$(date +%s) -lt \$s ]; do usleep 5000; done
done
while :; do sleep 1; done"
mkdir -p "$work/go"
names=()
for index in $(seq "$programs"); do
  name=vendari-logs-bench-$index
  podman_in_work run -d --name "$name" -v "$work/go:/go" "$(field local_image)" sh -c "$writer"
  names+=("$name")
done
program_list=$(IFS=,; echo "${names[*]}")

python3 -u - "$work/arrivals" "$program_list" >"$work/server.log" 2>&1 <<'PY' &
import asyncio, base64, hashlib, json, struct, sys, time

arrivals = open(sys.argv[1], "w", buffering=1 << 16)
programs = sys.argv[2].split(",")
prefix = "/program-log-channel-"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

def record(program, text):
    arrived = time.time_ns()
    payload = json.loads(base64.b64decode(json.loads(text)["payload"]))
    arrivals.write(f"{program} {int(payload['body'])} {payload['createdAt']} {arrived}\n")

async def websocket(reader, writer, program):
    message, kind = b"", 1
    while True:
        head = await reader.readexactly(2)
        opcode, size = head[0] & 0x0F, head[1] & 0x7F
        if size == 126:
            size = struct.unpack("!H", await reader.readexactly(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", await reader.readexactly(8))[0]
        mask = await reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(await reader.readexactly(size)))
        if opcode == 9:  # ping: pong with the same bytes
            writer.write(bytes([0x8A, len(data)]) + data)
        elif opcode == 8:
            writer.write(bytes([0x88, 0]))
            await writer.drain()
            return
        elif opcode in (0, 1, 2):
            if opcode:
                message, kind = b"", opcode
            message += data
            if head[0] & 0x80 and kind == 1:
                record(program, message.decode())

async def serve(reader, writer):
    try:
        request = (await reader.readuntil(b"\r\n\r\n")).decode()
        lines = request.split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
        if "sec-websocket-key" in headers and path.startswith(prefix):
            accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID).digest())
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            await websocket(reader, writer, path[len(prefix):])
        else:
            status, body = (200, {"programs": [{"id": p, "name": p, "hardRealtime": False} for p in programs]}) \
                if path == "/agent/authenticated/programs" else (404, {})
            data = json.dumps(body).encode()
            writer.write(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                         f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        arrivals.flush()
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1])
    async def flush():
        while True:
            await asyncio.sleep(1)
            arrivals.flush()
    asyncio.ensure_future(flush())
    await server.serve_forever()

asyncio.run(main())
PY
server=$!
port=
# The server's output file may not exist yet.
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/server.log" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the stand-in cloud did not start" >&2; exit 1; }

echo "== $programs programs, $rate lines/s each for $seconds s (agent log at info in a file)"
"$bench" "$work/engine.json" "http://127.0.0.1:$port" "ws://127.0.0.1:$port" "$work/agent" \
  --programs "$program_list" --lead "$lead" --seconds "$seconds" --drain "$drain" \
  2>"$work/agent.log" &
agent=$!
sleep "$lead"
touch "$work/go/start"
wait "$agent" || { tail -n 30 "$work/agent.log" >&2; exit 1; }
sleep 1

python3 - "$work/arrivals" "$program_list" "$((seconds * rate))" "$seconds" <<'PY'
import collections, statistics, sys

per_program = int(sys.argv[3])
programs = sys.argv[2].split(",")
seen = collections.defaultdict(collections.Counter)
created, delays = {}, []
for row in open(sys.argv[1]):
    program, number, created_at, arrived = row.split()
    seen[program][int(number)] += 1
    created[(program, int(number))] = int(created_at)
    delays.append((int(created_at), (int(arrived) - int(created_at)) / 1e6))

written = per_program * len(programs)
distinct = sum(len(counter) for counter in seen.values())
extra = sum(sum(counter.values()) - len(counter) for counter in seen.values())
delivered = sum(sum(counter.values()) for counter in seen.values())
print(f"lines written {written}, delivered {delivered}, distinct {distinct}, "
      f"missing {written - distinct} (not arrived by the end of the drain), duplicates {extra}")

def quantiles(values):
    values = sorted(values)
    if not values:
        return "none"
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    return f"median {statistics.median(values):.0f} ms, p99 {p99:.0f} ms, max {values[-1]:.0f} ms"

print("delay from write to arrival: " + quantiles([d for _, d in delays]))
if delays:
    first, last = min(c for c, _ in delays), max(c for c, _ in delays)
    span = max(last - first, 1)
    for third in range(3):
        low, high = first + span * third / 3, first + span * (third + 1) / 3
        part = [d for c, d in delays if low <= c <= high]
        print(f"  lines written in third {third + 1} of the run: " + quantiles(part))
spans = []
for program in programs:
    times = sorted(created[key] for key in created if key[0] == program)
    if times:
        spans.append((times[-1] - times[0]) / 1e9)
if spans:
    print(f"a program's first to last delivered line (engine stamps): {min(spans):.1f} to {max(spans):.1f} s "
          f"(about {int(sys.argv[4]) - 0.2:.1f} s when the writers keep their rate)")
PY
echo "agent log lines: $(wc -l <"$work/agent.log")"
