#!/usr/bin/env bash
# Runs an ARM executable under qemu's user-mode emulator: the cross build's test runner
# (cmake/armhf-toolchain.cmake).
#   scripts/emulate.sh QEMU EXECUTABLE [ARGS...]
#
# A run that dies of SIGSEGV or SIGBUS is reported on stderr, in the test's output, with every
# thread's backtrace read from the guest's core when gdb-multiarch is installed: such crashes can
# be rare and depend on the emulator's timing, and the core is gone once the run ends.
set -uo pipefail

qemu=$1
shift

# Every thread's backtrace in the guest core $2 of executable $1. The core names no mapped files,
# so the executable's symbols are placed by hand where the loader put its program headers; the
# shared libraries' frames stay bare addresses.
guest_backtraces() {
  local phdr phoff
  phdr=$(gdb-multiarch -q -batch -ex "core $2" -ex 'info auxv' 2> /dev/null |
           awk '$2 == "AT_PHDR" { print $NF }')
  phoff=$(readelf -h "$1" | awk '/Start of program headers/ { print $5 }')
  if [ -z "$phdr" ] || [ -z "$phoff" ]; then return; fi
  gdb-multiarch -q -batch -ex "core $2" \
    -ex "add-symbol-file $1 -o $(printf '0x%x' $((phdr - phoff)))" \
    -ex 'thread apply all bt 30' 2>&1 | grep -v -e '^warning:' -e '^add symbol table' | head -n 300
}

# qemu writes the guest's core as qemu_<program>_<time>_<pid>.core in the working directory, and
# the kernel may write one of qemu itself there ("core"); both are removed once read.
have_gdb=false
if command -v gdb-multiarch > /dev/null; then have_gdb=true; fi
if $have_gdb; then ulimit -c unlimited 2> /dev/null; else ulimit -c 0; fi
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT

"$qemu" "$@"
status=$?
# 139 and 135: killed by SIGSEGV or SIGBUS.
if [ "$status" -eq 139 ] || [ "$status" -eq 135 ]; then
  echo "==> crash under the emulator: $* (exit status $status)" >&2
  core=$(find . -maxdepth 1 -name 'qemu_*.core' -newer "$marker" -print -quit)
  if [ -n "$core" ]; then
    guest_backtraces "$1" "$core" >&2
    rm -f "$core"
  fi
fi
find . -maxdepth 1 \( -name core -o -name 'core.[0-9]*' -o -name 'qemu_*.core' \) \
  -newer "$marker" -delete
exit "$status"
