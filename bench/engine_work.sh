# Sourced by the benchmark scripts that need the container engine: makes a work directory,
# starts an engine and registry in it (scripts/test-engine.sh) and, on exit, kills `$server`
# (the script's stand-in cloud, when it set one), stops the engine and removes the directory.
# Then `field NAME` reads the engine's description and `podman_in_work ...` runs podman on the
# engine's own storage and configuration (its output goes to $work/setup.log).
work=$(mktemp -d /tmp/vendari-bench.XXXXXX)
trap 'kill "${server:-}" 2>/dev/null || true
  scripts/test-engine.sh stop "$work" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
scripts/test-engine.sh start "$work" >/dev/null

field() { scripts/test-engine.sh field "$work" "$1"; }
podman_in_work() {
  CONTAINERS_CONF=$work/containers.conf CONTAINERS_REGISTRIES_CONF=$work/registries.conf \
    TMPDIR=$work/tmp podman --root "$work/root" --runroot "$work/runroot" "$@" \
    >>"$work/setup.log" 2>&1
}
