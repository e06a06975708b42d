#!/usr/bin/env bash
# The agent's Debian packages end to end. Builds them from an agent executable with
# scripts/package.sh (lintian included), then installs them into a throwaway root: an overlay
# over this machine's own root, mounted in a mount and network namespace of their own, so that
# every change stays in the overlay's upper directory below WORKDIR and no packet leaves. There
# it checks what the packages set up, the rights of the service's user (its sudo commands under
# the unit's capability bounding set, its directories, port 80), that a purge removes all but the
# device's identity and programs, and that a reinstall after it works. Needs root (CTest skips it,
# status 77, without). CTest runs it in the armhf flavour on that flavour's own executable.
#   test/package_test.sh ARCH EXECUTABLE WORKDIR [-DVENDARI_...=... ...]
# The -D options are the build settings the executable was built with (the directories).
set -euo pipefail

if [ "${1-}" != --inside ]; then
  [ $# -ge 3 ] || { sed -n '10,11p' "$0" >&2; exit 2; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "package_test: needs root (mounts an overlay and runs dpkg in it); skipped"
    exit 77
  fi
  arch=$1 executable=$2 workdir=$3
  shift 3
  top=$(cd "$(dirname "$0")/.." && pwd)
  for tool in unshare setpriv chroot visudo systemd-analyze dpkg-deb lintian; do
    command -v "$tool" >/dev/null ||
      { echo "package_test: $tool is missing: scripts/install-deps.sh --package" >&2; exit 1; }
  done
  rm -rf "$workdir"
  mkdir -p "$workdir"
  started=$SECONDS
  "$top/scripts/package.sh" "$arch" --binary "$executable" --output "$workdir/dist" \
    --work "$workdir/deb" "$@"
  echo "package_test: packages built and checked by lintian in $((SECONDS - started)) s"
  # The settings the packages were made with, as package.sh read them.
  cp "$workdir/deb/settings" "$workdir/settings"
  started=$SECONDS
  PACKAGE_TEST_DIR=$workdir unshare --mount --propagation private --net -- bash "$0" --inside
  echo "package_test: installed, checked, purged and installed again in $((SECONDS - started)) s"
  # The overlay's upper directory holds the root's changes; kept only when a check failed.
  rm -rf "$workdir/root-upper" "$workdir/root-work"
  exit 0
fi

# In the namespaces: the throwaway root.
workdir=$PACKAGE_TEST_DIR
# shellcheck source=/dev/null
source "$workdir/settings"
: "${arch:?}" "${version:?}" "${programs_dir:?}" "${wireguard_dir:?}" "${web_port:?}"
root=$workdir/root
mkdir -p "$root" "$workdir/root-upper" "$workdir/root-work"
mount -t overlay overlay \
  -o "lowerdir=/,upperdir=$workdir/root-upper,workdir=$workdir/root-work" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
# No /run/systemd/system in the root: the maintainer scripts see no running systemd.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
ip link set lo up

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
in_root() { chroot "$root" "$@"; }
# Expects a command in the root to succeed; the description says what it shows.
expect() {
  local what=$1
  shift
  local output
  if output=$(in_root "$@" 2>&1); then
    printf 'ok: %s\n' "$what"
  else
    fail "$what: $* -> $output"
  fi
}
expect_refused() {
  local what=$1
  shift
  if in_root "$@" >/dev/null 2>&1; then fail "$what: $* succeeded"; else printf 'ok: %s\n' "$what"; fi
}
expect_equal() {
  if [ "$2" = "$3" ]; then printf 'ok: %s\n' "$1"; else fail "$1: '$2', expected '$3'"; fi
}

# What the service's processes get (vendari.service): its user and groups, its capability
# bounding set and ambient capabilities as the installed unit lists them, UMask=0077, the
# working directory, and systemd's PATH.
unit_caps() {
  sed -n "s/^$1=//p" "$root/lib/systemd/system/vendari.service" |
    tr ' ' '\n' | sed '/^$/d; s/^CAP_//' | tr '[:upper:]' '[:lower:]' | sed 's/^/,+/' | tr -d '\n'
}
service=()  # the command prefix that runs the rest as the service runs the agent
set_service() {
  local bounding ambient
  bounding=$(unit_caps CapabilityBoundingSet)
  ambient=$(unit_caps AmbientCapabilities)
  service=(setpriv --reuid=vendari --regid=vendari --init-groups --bounding-set="-all$bounding"
    --inh-caps="-all$ambient" --ambient-caps="-all$ambient"
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    sh -c 'umask 0077 && cd /var/lib/vendari && exec "$@"' as_service)
}
as_service() { in_root "${service[@]}" "$@"; }
expect_service() {
  local what=$1 output
  shift
  if output=$(as_service "$@" 2>&1); then printf 'ok: %s\n' "$what"; else fail "$what: $* -> $output"; fi
}
expect_service_refused() {
  local what=$1
  shift
  if as_service "$@" >/dev/null 2>&1; then fail "$what: $* succeeded"; else printf 'ok: %s\n' "$what"; fi
}

debs=("$workdir/dist/vendari_${version}_$arch.deb" "$workdir/dist/vendari-dbgsym_${version}_$arch.deb")
cp "${debs[@]}" "$root/tmp/"
root_debs=("/tmp/${debs[0]##*/}" "/tmp/${debs[1]##*/}")
# The agent runs under qemu where this machine is not ARM.
runner=()
if [ "$arch" = armhf ] && [ "$(uname -m)" != armv7l ]; then runner=(qemu-arm-static); fi
debug_file=""
# man-db's trigger would index every manual page of the root: not what is tested here.
rm -f "$root/var/lib/man-db/auto-update"

install_packages() {
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    expect "the packages install" dpkg -i "${root_debs[@]}"
    return
  fi
  # sudo is not Multi-Arch: this machine's own (amd64) does not satisfy an armhf package's
  # dependency, as the device's armhf sudo does. Every other dependency must be met; then the
  # packages are configured regardless of that one.
  local unmet
  unmet=$({ in_root dpkg -i "${root_debs[@]}" 2>&1 || true; } |
    sed -n 's/^ vendari:[a-z0-9]* depends on \(.*\)\(; however:\|\.\)$/\1/p' | paste -sd' ' -)
  expect_equal "every dependency but sudo:$arch is met on this machine" "$unmet" sudo
  expect "the packages install" dpkg --configure --force-depends vendari vendari-dbgsym
}

# Files, owners and modes; the user; the WireGuard directory's override; the sudoers rule; the
# unit, enabled as debhelper's snippets do.
check_installed() {
  local build_id row path mode owner
  build_id=$(in_root readelf -n /usr/bin/vendari | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
  debug_file=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  for row in \
    "/usr/bin/vendari 755 root:root" \
    "/etc/sudoers.d/vendari 440 root:root" \
    "/etc/default/vendari 644 root:root" \
    "/lib/systemd/system/vendari.service 644 root:root" \
    "/var/lib/vendari 700 vendari:vendari" \
    "/var/lib/vendari/config 700 vendari:vendari" \
    "$programs_dir 750 vendari:vendari" \
    "$wireguard_dir 770 root:vendari" \
    "$debug_file 644 root:root"; do
    read -r path mode owner <<<"$row"
    expect_equal "$path: mode and owner" "$(in_root stat -c '%a %U:%G' "$path" 2>&1)" "$mode $owner"
  done
  expect_refused "the installed executable is stripped" sh -c \
    'readelf -S /usr/bin/vendari | grep -q " \.symtab "'
  expect_equal "the installed executable runs" \
    "$(in_root "${runner[@]}" /usr/bin/vendari version 2>&1)" "$version"
  expect_equal "user vendari: system user, home, no login shell" \
    "$(in_root getent passwd vendari | awk -F: '{print ($3 < 1000) ":" $6 ":" $7}')" \
    "1:/var/lib/vendari:/usr/sbin/nologin"
  if in_root getent group docker >/dev/null; then
    expect "vendari is in group docker, which exists" sh -c 'id -nG vendari | grep -qw docker'
  else
    expect_refused "no group docker: vendari joins none" sh -c 'id -nG vendari | grep -qw docker'
  fi
  expect_equal "the WireGuard directory's status override" \
    "$(in_root dpkg-statoverride --list "$wireguard_dir")" "root vendari 770 $wireguard_dir"
  expect "visudo accepts the drop-in" visudo -c -f /etc/sudoers.d/vendari
  expect "visudo accepts the whole sudoers configuration" visudo -c
  expect "systemd-analyze verifies the unit" systemd-analyze verify /lib/systemd/system/vendari.service
  expect_equal "the unit is enabled" \
    "$(in_root readlink /etc/systemd/system/multi-user.target.wants/vendari.service)" \
    /lib/systemd/system/vendari.service
}

# What the service's user may do: write where the agent writes, run exactly its three sudo
# commands (the sysctl in this test's network namespace) and nothing else as root, and serve
# the app screen on its port.
check_service_rights() {
  # wg-quick itself cannot run here (no WireGuard in this kernel); this stand-in reads the
  # interface file as wg-quick does, as root with the bounding set that sudo leaves it.
  cat >"$root/usr/bin/wg-quick" <<'EOF'
#!/bin/sh
[ "$(id -u)" -eq 0 ] && [ $# -eq 2 ] && read -r first <"/etc/wireguard/$2.conf" && echo "$1 $2: $first"
EOF
  chmod 0755 "$root/usr/bin/wg-quick"
  expect_service "vendari writes the interface file through a rename" sh -c \
    "printf '[Interface]\n' >'$wireguard_dir/.zorvane0.conf.tmp' &&
     mv '$wireguard_dir/.zorvane0.conf.tmp' '$wireguard_dir/zorvane0.conf'"
  expect_equal "the interface file: vendari's, mode 0600" \
    "$(in_root stat -c '%a %U' "$wireguard_dir/zorvane0.conf" 2>&1)" "600 vendari"
  expect_service "vendari rewrites its configuration through a rename" sh -c \
    'cp config/default.yml config/.saving && mv config/.saving config/default.yml'
  expect_service "vendari writes in the programs directory" sh -c \
    "mkdir -p '$programs_dir/log_positions' && echo '{}' >'$programs_dir/log_positions/p.json'"
  local command
  for command in "wg-quick down zorvane0" "wg-quick up zorvane0" "sysctl net.ipv4.ip_forward=1"; do
    # shellcheck disable=SC2086  # the command's words
    expect_service "sudo runs, as the agent calls it: $command" sudo -n $command
  done
  expect_equal "IPv4 forwarding is on (in this test's network namespace)" \
    "$(cat /proc/sys/net/ipv4/ip_forward)" 1
  for command in "sysctl net.ipv4.ip_forward=0" "sysctl -w net.ipv4.ip_forward=1" \
    "wg-quick up other0" "wg-quick strip zorvane0" "id" "-u nobody sysctl net.ipv4.ip_forward=1" \
    "sh -c true"; do
    # shellcheck disable=SC2086
    expect_service_refused "sudo refuses: $command" sudo -n $command
  done
  check_app_screen
}

# The installed agent, started as the service starts it (under qemu for armhf on another
# machine), binds port 80 with its ambient capability and answers; its network namespace has
# only a loopback interface, so its calls to the cloud fail at once and it stays autonomous.
# It is the first process of a PID namespace of its own, which ends with it: the tools it runs
# (in process groups of their own) go too, even one that qemu left hanging after a fork.
check_app_screen() {
  local state="" pid
  in_root install -o vendari -g vendari -m 0600 /dev/null /var/lib/vendari/agent.log
  (exec unshare --pid --fork chroot "$root" "${service[@]}" \
    sh -c 'exec "$@" </dev/null >/dev/null 2>>/var/lib/vendari/agent.log' agent \
    "${runner[@]}" /usr/bin/vendari start) 2>"$workdir/agent-start.log" &
  pid=$!  # unshare
  for _ in $(seq 150); do
    state=$(curl -s --max-time 2 "http://127.0.0.1:$web_port/state" || true)
    [ -n "$state" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  # unshare ignores SIGTERM while it waits; the agent, its only child and the first process of
  # the namespace, takes everything in it along when it dies.
  kill -KILL $(pgrep -P "$pid") 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  expect_equal "the agent, as the service's user, answers on port $web_port" "$state" \
    '{"state":"offline"}'
  [ "$state" = '{"state":"offline"}' ] ||
    cat "$workdir/agent-start.log" "$root/var/lib/vendari/agent.log"
}

echo "== install"
install_packages
check_installed
set_service
printf 'agent_id: test-agent\nagent_secret: not-a-real-secret\n' |
  in_root install -o vendari -g vendari -m 0600 /dev/stdin /var/lib/vendari/config/default.yml
check_service_rights
# The exposure systemd-analyze gives the unit (0 to 10, lower is better): 6.3 with systemd 252.
# A setting lost from the sandbox raises it.
echo "systemd-analyze security: $(in_root systemd-analyze security --offline=true \
  /lib/systemd/system/vendari.service | tail -n 1)"
expect "the unit's exposure is 6.3 or lower" systemd-analyze security --offline=true \
  --threshold=63 /lib/systemd/system/vendari.service

echo "== purge"
in_root install -d -o vendari -g vendari -m 0750 "$programs_dir/sample"
in_root install -o vendari -g vendari -m 0644 /dev/null "$programs_dir/sample/run.sh"
config_before=$(in_root md5sum /var/lib/vendari/config/default.yml)
expect "the packages purge" dpkg --purge vendari-dbgsym vendari
for path in /usr/bin/vendari /etc/sudoers.d/vendari /etc/default/vendari \
  /lib/systemd/system/vendari.service /etc/systemd/system/multi-user.target.wants/vendari.service \
  /var/lib/vendari/agent.log "$debug_file"; do
  expect_refused "purged: $path" test -e "$path" -o -L "$path"
done
expect_equal "purged: the status override" "$(in_root dpkg-statoverride --list "$wireguard_dir")" ""
expect_equal "the WireGuard directory is root's again" \
  "$(in_root stat -c '%a %U:%G' "$wireguard_dir")" "700 root:root"
expect_equal "kept: the configuration" "$(in_root md5sum /var/lib/vendari/config/default.yml)" \
  "$config_before"
for path in "$programs_dir/sample/run.sh" "$programs_dir/log_positions/p.json" \
  "$wireguard_dir/zorvane0.conf"; do
  expect "kept: $path" test -f "$path"
done
expect "kept: user vendari, who owns them" getent passwd vendari

echo "== install again, now with a group docker"
in_root groupadd --system docker
install_packages
check_installed
expect_equal "the configuration is untouched" \
  "$(in_root md5sum /var/lib/vendari/config/default.yml)" "$config_before"
expect_equal "the configuration still belongs to vendari, mode 0600" \
  "$(in_root stat -c '%a %U' /var/lib/vendari/config/default.yml)" "600 vendari"

echo "== install over itself, remove, then purge"
# (sudo:armhf aside, see install_packages)
force=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then force=(--force-depends); fi
expect "the packages install over themselves" dpkg "${force[@]}" -i "${root_debs[@]}"
expect "the packages remove" dpkg --remove vendari-dbgsym vendari
expect_refused "removed: /usr/bin/vendari" test -e /usr/bin/vendari
for path in /etc/default/vendari /etc/sudoers.d/vendari; do
  expect "a removal keeps the conffile $path" test -f "$path"
done
expect_equal "a removal masks the unit, as debhelper does" \
  "$(in_root readlink /etc/systemd/system/vendari.service)" /dev/null
expect "the packages purge after the removal" dpkg --purge vendari-dbgsym vendari
for path in /etc/default/vendari /etc/sudoers.d/vendari /etc/systemd/system/vendari.service; do
  expect_refused "purged: $path" test -e "$path" -o -L "$path"
done

if [ "$failures" -ne 0 ]; then
  echo "package_test: $failures checks failed; the root's changes are in $workdir/root-upper"
  exit 1
fi
