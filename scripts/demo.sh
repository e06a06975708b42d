#!/usr/bin/env bash
# The whole agent at work on this machine, in one command: installs what is needed, builds the
# agent and the local cloud, starts a container engine with a private registry, the local cloud
# and the agent, deploys a sample program from the cloud, and prints what happens: the agent going
# online, the build log, and the program's log lines as they arrive in the cloud. Ctrl-C stops
# everything it started. Run it as root (the engine runs programs as privileged containers).
#   scripts/demo.sh
# State and logs: run/demo/ (demo.log: installs and builds; agent.log; cloud.log; engine/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/run/demo
log=$demo/demo.log
build=$root/build-demo
api_port=18443 queue_port=18444 control_port=18445 channel_port=18446 web_port=18480 app_port=18481
started=$SECONDS

step() { printf '==> %s\n' "$*"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] ||
  fail "run it as root (sudo scripts/demo.sh): the container engine runs programs privileged"
for port in $api_port $queue_port $control_port $channel_port $web_port $app_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port on 127.0.0.1 is taken; the demo needs ports $api_port-$channel_port, $web_port and $app_port"
  fi
done
mkdir -p "$demo"
: >"$log"

# The cloud, the agent and the log follower run in sessions of their own (setsid), as the engine
# does: a Ctrl-C at the terminal reaches only this script, whose trap then stops them in order
# (the follower first, before the cloud it asks). Were they in the terminal's process group, the
# cloud, which handles SIGINT itself, would go first, and the follower would report its end as
# the cloud failing.
pids=()
cleanup() {
  trap - EXIT INT TERM
  echo
  step "Stopping the demo"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Removes the program's container, stops the engine and the registry, unmounts their storage.
  if [ -d "$demo/engine" ]; then
    scripts/test-engine.sh stop "$demo/engine" >>"$log" 2>&1 ||
      echo "demo: stopping the engine failed; see $log" >&2
  fi
  echo "Stopped. Logs are in $demo/."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Installing packages (output in $log)"
scripts/install-deps.sh --no-browser --no-clang >>"$log" 2>&1 ||
  fail "installing packages failed; see $log"
command -v podman >/dev/null || fail "podman is missing after the installation; see $log"

step "Building the agent for this demo's loopback cloud, and the local cloud (build-demo/)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDARI_BUILD_TESTS=OFF \
  -DVENDARI_API_BASE_URL="https://127.0.0.1:$api_port" \
  -DVENDARI_MQ_BASE_URL="wss://127.0.0.1:$queue_port/ws/v2/consumer/persistent/public/default" \
  -DVENDARI_DOCKER_SOCKET="$demo/engine/engine.sock" \
  -DVENDARI_PROGRAMS_DIR="$demo/programs" -DVENDARI_WIREGUARD_DIR="$demo/wireguard" \
  -DVENDARI_WEB_PORT="$web_port" >>"$log" 2>&1 || fail "configuring the build failed; see $log"
cmake --build "$build" --parallel ${VENDARI_JOBS:+"$VENDARI_JOBS"} --target vendari vendari-cloud \
  >>"$log" 2>&1 ||
  fail "the build failed; see $log"
cloud_command=("$build/vendari-cloud" --control "http://127.0.0.1:$control_port"
  --token-file "$demo/control.token")
cloud() { "${cloud_command[@]}" "$@"; }

step "Starting the container engine and a private registry with a sample image"
scripts/test-engine.sh start "$demo/engine" >>"$log" 2>&1 ||
  fail "the container engine did not start; see $log and $demo/engine/"
engine_field() { scripts/test-engine.sh field "$demo/engine" "$1"; }

step "Starting the local cloud (its page: http://127.0.0.1:$control_port/)"
setsid "$build/vendari-cloud" --token-file "$demo/control.token" serve --api-port "$api_port" \
  --queue-port "$queue_port" --channel-port "$channel_port" --control-port "$control_port" \
  --ca-file "$demo/cloud-ca.pem" >"$demo/cloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$demo/cloud.log" && break; sleep 0.1; done
grep -q '^ready' "$demo/cloud.log" || fail "the local cloud did not start; see $demo/cloud.log"

step "Starting the agent (its log: $demo/agent.log)"
agent_dir=$demo/agent
rm -rf "$agent_dir" "$demo/programs" "$demo/wireguard"
mkdir -p "$agent_dir/config" "$agent_dir/bin" "$demo/wireguard"
cat >"$agent_dir/config/default.yml" <<YAML
agent_id: demo-agent-0001
agent_secret: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
device_name: Demo device
YAML
chmod 600 "$agent_dir/config/default.yml"
# The WireGuard link is the cloud's business: here its tools only record how they were called,
# so the demo changes no network interface of this machine.
for tool in wg-quick sysctl; do
  printf '#!/bin/sh\necho "$(date -u +%%FT%%TZ) %s $*" >>"%s/wireguard-calls.log"\n' \
    "$tool" "$demo" >"$agent_dir/bin/$tool"
done
printf '#!/bin/sh\nexec "$@"\n' >"$agent_dir/bin/sudo"
chmod +x "$agent_dir/bin/"*
(cd "$agent_dir" && SSL_CERT_FILE="$demo/cloud-ca.pem" PATH="$agent_dir/bin:$PATH" \
  exec setsid "$build/vendari" start 2>"$demo/agent.log") &
pids+=($!)
echo "${pids[-1]}" >"$demo/agent.pid"
online=false
for _ in $(seq 300); do
  if cloud agents 2>/dev/null | grep -q '"queueOpen": true'; then online=true; break; fi
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the agent exited; see $demo/agent.log"
  sleep 0.2
done
$online || fail "the agent did not come online within a minute; see $demo/agent.log"
step "The agent is online: authenticated, and its command-and-control link is open"

step "Deploying the sample program from the cloud"
(cd scripts/demo-bundle && python3 -m zipfile -c "$demo/sample.zip" run.sh www)
bundle_url=$(cloud upload "$demo/sample.zip")
build_id=demo-build-$(date +%s)
cat >"$demo/manifest.json" <<JSON
{
  "deviceName": "Demo device",
  "buildId": "$build_id",
  "registry": {"host": "$(engine_field registry)/", "username": "$(engine_field username)",
               "password": "$(engine_field password)"},
  "program": {"id": "sample", "name": "Sample program", "bundleUrl": "$bundle_url",
              "imageName": "$(engine_field app_image)"},
  "accessibility": {"isVisibleOnDeviceAppScreen": true,
                    "deviceScreenAppUrl": "http://127.0.0.1:$app_port/", "appIcon": null}
}
JSON
cloud deploy "$demo/manifest.json" >/dev/null
cloud build "$build_id" --follow | sed 's/^/    build | /' ||
  fail "the deployment failed; see $demo/agent.log"

step "App screen: http://127.0.0.1:$web_port/   Local cloud: http://127.0.0.1:$control_port/"
step "The program's log lines as they arrive in the cloud (Ctrl-C stops the demo):"
# The follower goes first when the demo stops, before the cloud it asks.
exec 3< <(exec setsid "${cloud_command[@]}" logs sample --follow)
pids=($! "${pids[@]}")
first=true
while read -r line <&3; do
  echo "    sample | $line"
  if $first; then
    first=false
    step "First log line in the cloud $((SECONDS - started)) s after the start"
  fi
done
fail "the local cloud stopped answering; see $demo/cloud.log"
