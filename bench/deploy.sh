#!/usr/bin/env bash
# Overhead and peak memory of whole deployments: pull, bundle, container removal, creation and
# start through DeploymentService, against the real engine and registry.
#   bench/deploy.sh [sizes_mb] [rounds]     (default 50,200 and 3)
# Starts its own engine and registry (scripts/test-engine.sh) and, on 127.0.0.1, a stand-in cloud
# in Python that answers the device-programs call and the build log and serves the bundles: ZIPs
# of about sizes_mb of random bytes in 1 MB files. The server is a process of its own, so the
# peak memory printed is the agent's side only.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes_mb=${1:-50,200}
rounds=${2:-3}

bench=build/bench/vendari-deploy-bench
cmake --build build --target vendari-deploy-bench >/dev/null ||
  { echo "configure the build first: scripts/build.sh native" >&2; exit 1; }
source bench/engine_work.sh

# The program that is redeployed keeps running, and ends on SIGTERM as a well-behaved program
# does. The registry's test image runs `sh`, which ends at once and is restarted over and over;
# without a removal pause the engine then refuses now and then to remove it in the middle of a
# restart ("container not running"). The image is made with the engine's own storage and
# configuration, as scripts/test-engine.sh keeps them in $work.
image=vendari-bench/running:latest
podman_in_work create --name bench-base "$(field local_image)"
keep_running='CMD ["sh", "-c", "trap '\''exit 0'\'' TERM; sleep 1000000 & wait"]'
podman_in_work commit --change "$keep_running" bench-base "localhost/$image"
podman_in_work rm bench-base
podman_in_work push --tls-verify=false --creds "$(field username):$(field password)" --format v2s2 \
  "localhost/$image" "docker://$(field registry)/$image"

mkdir -p "$work/site/bundles"
python3 - "$work/site/bundles" "$sizes_mb" <<'PY'
import os, sys, zipfile
directory, sizes = sys.argv[1], sys.argv[2].split(",")
with zipfile.ZipFile(os.path.join(directory, "warmup.zip"), "w") as archive:
    archive.writestr("main.py", "print('warm')\n")
for size in sizes:
    with zipfile.ZipFile(os.path.join(directory, f"{size}.zip"), "w") as archive:
        # Random bytes do not compress: stored, as zip tools store them.
        for index in range(int(size)):
            archive.writestr(f"data/part{index}.bin", os.urandom(1 << 20), zipfile.ZIP_STORED)
PY

python3 -u - "$work/site" >"$work/server.log" 2>&1 <<'PY' &
import functools, http.server, json, sys

class Cloud(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/agent/authenticated/programs":
            self.answer(200, {"programs": [
                {"id": "vendari-bench-deploy", "name": "Bench", "hardRealtime": False}]})
        elif self.path.startswith("/bundles/"):
            super().do_GET()
        else:
            self.answer(404, {})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(200 if self.path.startswith("/agent/authenticated/builds/") else 404, {})

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Cloud, directory=sys.argv[1]))
print("port", server.server_address[1])
server.serve_forever()
PY
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the stand-in cloud did not start" >&2; exit 1; }

for size in ${sizes_mb//,/ }; do
  echo "bundle $size MB: $(stat -c %s "$work/site/bundles/$size.zip") bytes"
done
echo "== deployments (agent log lines at info in a file, as in production)"
"$bench" "$work/engine.json" "http://127.0.0.1:$port" "$work/agent" --sizes "$sizes_mb" \
  --rounds "$rounds" --image "$image" 2>"$work/agent.log" ||
  { tail -n 30 "$work/agent.log" >&2; exit 1; }
echo "agent log lines over all deployments: $(wc -l <"$work/agent.log")"
