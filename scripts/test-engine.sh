#!/usr/bin/env bash
# Runs a real container engine and a private registry for the engine tests, with all of their
# state inside one directory:
#   scripts/test-engine.sh start DIR              a fresh engine and registry; writes DIR/engine.json
#   scripts/test-engine.sh stop DIR               removes the containers, stops both (fine if none runs)
#   scripts/test-engine.sh big-image DIR SIZE_MB  pushes vendari-test/big:latest with SIZE_MB of random
#                                                 data to the running registry; prints its reference
#   scripts/test-engine.sh field DIR KEY          prints one field of DIR/engine.json (local_image, ...)
# The engine is podman's Docker-compatible API service on DIR/engine.sock; the registry is Debian's
# docker-registry on a free loopback port, behind htpasswd credentials made up at every start.
# Test images are built from the local busybox-static: nothing is pulled from the network.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR | stop DIR | big-image DIR SIZE_MB | field DIR KEY" >&2
  exit 2
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
case "$command" in
  start) mkdir -p "$dir" ;;
  stop) [ -d "$dir" ] || exit 0 ;;
  big-image | field) ;;
  *) usage ;;
esac
if [ ! -d "$dir" ]; then
  echo "test-engine: no directory $dir: run '$0 start $dir' first" >&2
  exit 1
fi
# Absolute, because the paths end up in config files, in engine.json and in the engine's socket.
dir=$(cd "$dir" && pwd -P)

local_image=localhost/vendari-test/busybox:latest
registry_image=vendari-test/busybox:latest
# A program's image: runs the "run.sh" of the bundle that a deployment mounts at /usr/src/app.
app_image=vendari-test/app:latest
username=vendari-test

# Every podman call, the service included, uses the same storage, configuration and temporary
# directory, so that nothing is shared with another engine on the machine.
export CONTAINERS_CONF=$dir/containers.conf
export CONTAINERS_REGISTRIES_CONF=$dir/registries.conf
export TMPDIR=$dir/tmp
podman_in_dir() {
  podman --root "$dir/root" --runroot "$dir/runroot" "$@"
}

# A zombie counts as gone: it has exited and only waits for its parent to reap it.
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Stops the process recorded in a pid file. It is only ours if this directory is still on its
# command line: after a reboot the pid may belong to something else.
stop_recorded() {
  local file=$dir/$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [[ $pid =~ ^[0-9]+$ ]] && running "$pid" &&
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir/"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 150); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then
      echo "test-engine: $1: pid $pid ignored SIGTERM, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
    fi
  fi
  rm -f "$file"
}

stop_all() {
  # Containers outlive the API service (each runs under its own conmon), so remove them first.
  if [ -f "$CONTAINERS_CONF" ] && [ -d "$dir/root" ]; then
    timeout 120 podman --root "$dir/root" --runroot "$dir/runroot" rm --all --force --time 0 \
      >>"$dir/setup.log" 2>&1 ||
      echo "test-engine: podman rm --all failed, see $dir/setup.log" >&2
  fi
  stop_recorded podman.pid
  stop_recorded registry.pid
  # Last resort for containers the engine could not remove: a conmon still serving this directory
  # and the container's first process under it (the kernel ends the rest of its pid namespace).
  local pid
  for pid in $(pgrep -x conmon || true); do
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir/"; then
      echo "test-engine: killing leftover conmon $pid and its container" >&2
      # shellcheck disable=SC2046 # one pid a word
      kill -KILL $(pgrep -P "$pid" || true) "$pid" 2>/dev/null || true
    fi
  done
  # Storage the engine left mounted would keep the next start from wiping the directory.
  awk -v prefix="$dir/" 'index($5, prefix) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r mount_point; do umount -l "$mount_point" || true; done
  rm -f "$dir/engine.json" "$dir/engine.sock"
}

# A port nobody listens on now; the registry takes it a moment later.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until a check passes, as long as the process behind it still runs (bounded by attempts,
# not by a deadline that a slow machine could miss).
wait_until() {
  local what=$1 pid_file=$2 attempts=$3
  shift 3
  for _ in $(seq "$attempts"); do
    if "$@"; then return 0; fi
    if ! running "$(cat "$dir/$pid_file")"; then
      echo "test-engine: $what exited during start" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "test-engine: $what did not answer" >&2
  return 1
}

engine_answers() {
  [ "$(curl -s --max-time 2 --unix-socket "$dir/engine.sock" http://localhost/_ping)" = OK ]
}

# Without credentials the registry must refuse: that also shows that its authentication is on.
registry_answers() {
  [ "$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "http://$registry/v2/")" = 401 ]
}

# A root file system of busybox and the applets that tests use to run and to write logs.
make_rootfs() {
  local root=$1 applet
  mkdir -p "$root"/{bin,etc,tmp,proc,sys,dev,root}
  cp /bin/busybox "$root/bin/busybox"
  for applet in sh echo printf cat head tail seq yes date sleep true false env ls mkdir rm touch \
    wc tr sed grep dd kill id hostname uname sync; do
    ln -s busybox "$root/bin/$applet"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
  echo 'root:x:0:' >"$root/etc/group"
}

# Imports a root file system as a local image and pushes it to the registry; further arguments
# are image settings in podman import's --change form (the default command is "sh").
import_and_push() {
  local root=$1 local_name=$2 remote_name=$3 password=$4 change changes=()
  shift 4
  for change in 'ENV PATH=/bin' 'CMD ["sh"]' "$@"; do changes+=(--change "$change"); done
  # Fixed owners, order and times: the same files always give the same layer.
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$root" -cf "$root.tar" .
  podman_in_dir import "${changes[@]}" "$root.tar" "$local_name" >>"$dir/setup.log" 2>&1
  podman_in_dir push --tls-verify=false --creds "$username:$password" --format v2s2 \
    "$local_name" "docker://$registry/$remote_name" >>"$dir/setup.log" 2>&1
  rm -rf "$root" "$root.tar"
}

report_failure() {
  local log
  echo "test-engine: start failed; the ends of the logs in $dir:" >&2
  for log in podman.log registry.log setup.log; do
    [ -f "$dir/$log" ] || continue
    echo "--- $log" >&2
    tail -n 30 "$dir/$log" >&2
  done
  stop_all
}

start() {
  local started=$SECONDS password attempt
  stop_all
  # Every start is a fresh engine: no containers, images or pushed blobs of an earlier run.
  rm -rf "$dir"/{root,runroot,tmp,networks,registry} "$dir"/*.log
  mkdir -p "$dir/tmp"
  # The socket's path must fit a sockaddr_un.
  if [ ${#dir} -gt 90 ]; then
    echo "test-engine: $dir is too long a path for the engine's socket" >&2
    exit 1
  fi
  trap report_failure EXIT

  # runc, because crun does not work on these machines; lower ulimits, because raising limits is
  # not permitted; logs in files, events in a file, file locks and temporary state in DIR, because
  # there is neither systemd nor a journal, and other engines on the machine have their own locks.
  cat >"$CONTAINERS_CONF" <<EOF
[containers]
default_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]
log_driver = "k8s-file"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/events.log"
lock_type = "file"
tmp_dir = "$dir/tmp"
image_copy_tmp_dir = "$dir/tmp"
volume_path = "$dir/root/volumes"

[network]
network_config_dir = "$dir/networks"
EOF

  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  htpasswd -Bbn "$username" "$password" >"$dir/htpasswd" 2>>"$dir/setup.log"

  # Its own session and no inherited output: it must outlive this script, and whoever ran the
  # script (ctest) must not wait for the end of its output.
  setsid podman --root "$dir/root" --runroot "$dir/runroot" system service --time=0 \
    "unix://$dir/engine.sock" </dev/null >"$dir/podman.log" 2>&1 &
  echo $! >"$dir/podman.pid"

  # Another program may take the free port before the registry does: then try another one.
  for attempt in 1 2 3; do
    registry=127.0.0.1:$(free_port)
    cat >"$CONTAINERS_REGISTRIES_CONF" <<EOF
[[registry]]
location = "$registry"
insecure = true
EOF
    cat >"$dir/registry.yml" <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $dir/registry
  delete:
    enabled: true
http:
  addr: $registry
  secret: $(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
auth:
  htpasswd:
    realm: vendari-test
    path: $dir/htpasswd
EOF
    setsid docker-registry serve "$dir/registry.yml" </dev/null >>"$dir/registry.log" 2>&1 &
    echo $! >"$dir/registry.pid"
    if wait_until registry registry.pid 150 registry_answers; then break; fi
    [ "$attempt" -lt 3 ] || exit 1
    stop_recorded registry.pid
  done
  wait_until engine podman.pid 300 engine_answers

  make_rootfs "$dir/tmp/busybox-root"
  import_and_push "$dir/tmp/busybox-root" "$local_image" "$registry_image" "$password"
  make_rootfs "$dir/tmp/app-root"
  mkdir -p "$dir/tmp/app-root/usr/src/app"
  import_and_push "$dir/tmp/app-root" "localhost/$app_image" "$app_image" "$password" \
    'WORKDIR /usr/src/app' 'CMD ["sh", "run.sh"]'

  python3 - "$dir/engine.json" "$dir/engine.sock" "$local_image" "$registry" "$registry_image" \
    "$username" "$password" "$app_image" <<'EOF'
import json, sys
keys = ["socket", "local_image", "registry", "registry_image", "username", "password",
        "app_image"]
with open(sys.argv[1], "w") as f:
    json.dump(dict(zip(keys, sys.argv[2:])), f, indent=2)
    f.write("\n")
EOF
  trap - EXIT
  echo "test-engine: engine on $dir/engine.sock, registry on $registry, image $local_image" \
    "(pushed as $registry/$registry_image), ready in $((SECONDS - started)) s"
}

# One field of the description that start writes.
field() {
  if [ ! -f "$dir/engine.json" ]; then
    echo "test-engine: no engine runs in $dir: run '$0 start $dir' first" >&2
    exit 1
  fi
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$dir/engine.json" "$1"
}

big_image() {
  local size_mb=$1 password root=$dir/tmp/big-root
  [[ $size_mb =~ ^[0-9]+$ ]] || usage
  registry=$(field registry)
  password=$(field password)
  rm -rf "$root" "$root.tar"
  make_rootfs "$root"
  # Random data, so that compression cannot shrink what a pull has to move.
  head -c "${size_mb}M" /dev/urandom >"$root/random.bin"
  import_and_push "$root" localhost/vendari-test/big:latest vendari-test/big:latest "$password"
  # Only the registry keeps it, so that pulling it really transfers it.
  podman_in_dir rmi localhost/vendari-test/big:latest >>"$dir/setup.log" 2>&1
  echo "$registry/vendari-test/big:latest"
}

case "$command" in
  start) start ;;
  stop) stop_all ;;
  big-image) [ $# -eq 3 ] || usage; big_image "$3" ;;
  field) [ $# -eq 3 ] || usage; field "$3" ;;
esac
