#!/usr/bin/env bash
# Compiler launcher for a precompiled header (cmake/precompiled_headers.cmake):
#   precompile.sh BASE COMPILER ARGUMENT...
# Runs the compiler, then writes "<output>.sum": a hash of what the header's content depends on
# (the compiler's version, the arguments and the header's preprocessed text), with BASE (the
# directory above the checkout) taken out of every path. ccache hashes that file instead of the
# header, which names the directories it was built in, so that a clone elsewhere on the machine
# is served the sources that use the header.
set -euo pipefail

base=$1
shift
"$@"

compiler=$1
shift
output=
preprocess=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) output=$2; shift 2 ;;
    -MT|-MF) shift 2 ;;
    -c|-MD|-MMD) shift ;;
    *) preprocess+=("$1"); shift ;;
  esac
done
if [ -z "$output" ]; then
  echo "precompile.sh: no output (-o) in the compiler's arguments" >&2
  exit 2
fi

{
  "$compiler" --version
  arguments=$(printf '%s\n' "${preprocess[@]}")
  printf '%s\n' "${arguments//"$base"/}"
  "$compiler" "${preprocess[@]}" -E -P -o -
} | sha256sum | cut -d ' ' -f 1 >"$output.sum.new"
mv "$output.sum.new" "$output.sum"
