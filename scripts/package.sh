#!/usr/bin/env bash
# Builds the agent's Debian packages with Debian's own tools (dpkg-shlibdeps, dpkg-gencontrol,
# dpkg-deb) and checks them with lintian: `vendari` (the agent, its systemd service, its sudoers
# rule, its settings file) and `vendari-dbgsym` (its debug information, found by build ID), for
# the device (armhf) or for this machine (amd64). CMake options pass through to the build, so one
# command makes the packages for a given cloud:
#   scripts/package.sh armhf|amd64 [-DVENDARI_API_BASE_URL=https://... ...] [--binary FILE]
#                      [--output DIR] [--work DIR]
# Without --binary it installs what it needs, then builds the target `vendari` alone in
# build-package-ARCH/, configured afresh with these -D options only, as RelWithDebInfo (the
# Release flavour's -O2 code, with debug information) with the flavour's compiler
# (scripts/flavours.sh). --binary FILE packages an agent built elsewhere instead (the tests
# package the armhf flavour's own); its build settings cannot be read back from it, so the
# directories the package sets up come from the -D options given here, or CMakeLists.txt's
# defaults: give the ones it was built with.
# --output DIR: where the packages go (dist/); --work DIR: their trees (build-package-ARCH/deb/).
# VENDARI_JOBS caps the build's parallel jobs; VENDARI_MAINTAINER sets the Maintainer field.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/flavours.sh
top=$PWD
templates=$top/packaging/debian
umask 022

fail() {
  printf 'package.sh: %s\n' "$*" >&2
  exit 1
}
usage() {
  sed -n '7,8p' "$0" | sed 's/^#  //' >&2
  exit 2
}

[ $# -ge 1 ] || usage
arch=$1
shift
case "$arch" in
  armhf) flavour=armhf tools_prefix=arm-linux-gnueabihf- elf_machine=ARM ;;
  amd64) flavour=native tools_prefix="" elf_machine="X86-64" ;;
  *) usage ;;
esac
binary="" output=$top/dist work=$top/build-package-$arch/deb
defines=()
while [ $# -gt 0 ]; do
  case "$1" in
    --binary | --output | --work | -D)
      [ $# -ge 2 ] || usage
      case "$1" in
        --binary) binary=$(realpath "$2") ;;
        --output) output=$(realpath -m "$2") ;;
        --work) work=$(realpath -m "$2") ;;
        -D) defines+=("-D$2") ;;
      esac
      shift 2
      ;;
    -D*) defines+=("$1") && shift ;;
    *) usage ;;
  esac
done

# A build setting as the agent gets it: the last -D option that sets it, else the default in
# CMakeLists.txt.
setting() {
  local name=$1 value="" found=false define
  for define in "${defines[@]}"; do
    if [[ $define =~ ^-D$name(:[A-Za-z]+)?=(.*)$ ]]; then
      value=${BASH_REMATCH[2]} found=true
    fi
  done
  if ! $found; then
    value=$(sed -n "s/^set($name \"\\([^\"]*\\)\" CACHE .*/\\1/p" CMakeLists.txt)
  fi
  printf '%s' "$value"
}
# Paths go into the unit's ReadWritePaths= and the maintainer scripts: absolute, and no
# character that either would need quoted.
path_setting() {
  local value
  value=$(setting "$1")
  [[ $value =~ ^/[A-Za-z0-9._/-]*[A-Za-z0-9._-]$ ]] ||
    fail "$1 must be an absolute path of letters, digits, '.', '_', '-' and '/': '$value'"
  printf '%s' "$value"
}
programs_dir=$(path_setting VENDARI_PROGRAMS_DIR)
wireguard_dir=$(path_setting VENDARI_WIREGUARD_DIR)
docker_socket=$(path_setting VENDARI_DOCKER_SOCKET)
web_port=$(setting VENDARI_WEB_PORT)
[[ $web_port =~ ^[0-9]+$ ]] || fail "VENDARI_WEB_PORT must be a port number: '$web_port'"
version=$(sed -n 's/^project(vendari VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
maintainer=${VENDARI_MAINTAINER:-Zorvane Pty. Ltd. <devices@zorvane.io>}
case "$maintainer" in
  *[\|\&\\]* | *'<'*'<'*) fail "VENDARI_MAINTAINER: no '|', '&', backslash in '$maintainer'" ;;
  ?*' <'?*@?*'>') ;;
  *) fail "VENDARI_MAINTAINER must read 'Name <address>': '$maintainer'" ;;
esac

if [ -z "$binary" ]; then
  [ "$arch" = armhf ] || [ "$(dpkg --print-architecture)" = "$arch" ] ||
    fail "$arch packages are built on an $arch machine (or for armhf, cross-built)"
  deps=(--package --no-browser --no-engine)
  if [ "$arch" = armhf ]; then deps+=(--armhf --no-clang); fi
  scripts/install-deps.sh "${deps[@]}"
  flavour_settings "$flavour"
  build_dir=build-package-$arch
  options=()
  for option in "${flavour_args[@]}"; do
    [[ $option == -DCMAKE_BUILD_TYPE=* ]] || options+=("$option")
  done
  # Afresh, so that the build has exactly this command's settings, as the package says.
  cmake --fresh -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVENDARI_BUILD_TESTS=OFF -DVENDARI_BUILD_CLOUD=OFF "${options[@]}" "${defines[@]}"
  cmake --build "$build_dir" --parallel ${VENDARI_JOBS:+"$VENDARI_JOBS"} --target vendari
  binary=$top/$build_dir/vendari
fi
for tool in dpkg-deb dpkg-shlibdeps dpkg-gencontrol lintian "${tools_prefix}objcopy" \
  "${tools_prefix}strip" "${tools_prefix}readelf"; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: scripts/install-deps.sh --package$([ "$arch" = armhf ] && echo ' --armhf')"
done
[ -f "$binary" ] || fail "no such executable: $binary"
"${tools_prefix}readelf" -h "$binary" | grep -q "Machine:.*$elf_machine" ||
  fail "$binary is not an $arch executable"
build_id=$("${tools_prefix}readelf" -n "$binary" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
[ ${#build_id} -ge 3 ] || fail "$binary carries no GNU build ID (link it with -Wl,--build-id)"

# The packages' trees, as debhelper would lay them out: debian/vendari, debian/vendari-dbgsym.
rm -rf "$work"
install -d "$work/debian" "$output"
cd "$work"
pkg=debian/vendari
dbg=debian/vendari-dbgsym
fill() {
  sed -e "s|@PROGRAMS_DIR@|$programs_dir|g" -e "s|@WIREGUARD_DIR@|$wireguard_dir|g" \
    -e "s|@DOCKER_SOCKET@|$docker_socket|g" -e "s|@WEB_PORT@|$web_port|g" \
    -e "s|@VERSION@|$version|g" -e "s|@MAINTAINER@|$maintainer|g" "$@"
}
# put MODE PATH: standard input as the file PATH, with MODE.
put() {
  install -d "$(dirname "$2")"
  cat >"$2"
  chmod "$1" "$2"
}

# The executable, stripped as dh_strip does; its debug information goes to the dbgsym package
# under its build ID, where gdb and debuginfod look for it.
debug_file=$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
install -d "$(dirname "$debug_file")" "$pkg/usr/bin"
"${tools_prefix}objcopy" --only-keep-debug --compress-debug-sections "$binary" "$debug_file"
chmod 0644 "$debug_file"
install -m 0755 "$binary" "$pkg/usr/bin/vendari"
"${tools_prefix}strip" --remove-section=.comment --remove-section=.note "$pkg/usr/bin/vendari"
"${tools_prefix}objcopy" --add-gnu-debuglink="$debug_file" "$pkg/usr/bin/vendari"

# An executable built without debug information (a Release build given with --binary) still
# leaves its symbol table, which names the functions in a backtrace; lintian is told so below.
lint_options=()
if ! "${tools_prefix}readelf" -S "$binary" | grep -q ' \.debug_info '; then
  echo "package.sh: $binary has no debug information: vendari-dbgsym holds its symbol table only"
  lint_options+=(--suppress-tags debug-file-with-no-debug-symbols)
fi

fill "$templates/vendari.service.in" | put 0644 "$pkg/lib/systemd/system/vendari.service"
put 0440 "$pkg/etc/sudoers.d/vendari" <"$templates/sudoers"
put 0644 "$pkg/etc/default/vendari" <"$templates/default"
cat "$templates/example-header.yml" "$top/config/default.yml" |
  put 0644 "$pkg/usr/share/doc/vendari/examples/default.yml"
fill "$templates/copyright" | put 0644 "$pkg/usr/share/doc/vendari/copyright"
fill "$templates/vendari.1" | gzip -9n | put 0644 "$pkg/usr/share/man/man1/vendari.1.gz"
put 0644 "$pkg/usr/share/lintian/overrides/vendari" <"$templates/lintian-overrides"
# The changelog, from the project's version; dated by the last commit, so that a package made
# again from the same commit is the same.
if when=$(git -C "$top" log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$when
else
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
fi
cat >debian/changelog <<EOF
vendari ($version) stable; urgency=medium

  * Version $version of the agent.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n <debian/changelog | put 0644 "$pkg/usr/share/doc/vendari/changelog.gz"
install -d "$dbg/usr/share/doc"
ln -s vendari "$dbg/usr/share/doc/vendari-dbgsym"

install -d "$pkg/DEBIAN"
for script in postinst prerm postrm; do
  source_file=$templates/$script
  [ -f "$source_file" ] || source_file=$source_file.in
  fill "$source_file" | put 0755 "$pkg/DEBIAN/$script"
done
printf '%s\n' /etc/default/vendari /etc/sudoers.d/vendari | put 0644 "$pkg/DEBIAN/conffiles"

# Control files: Depends from the executable's libraries (for armhf, those of the armhf
# packages installed through multiarch), Installed-Size from the trees.
fill "$templates/control.in" >debian/control
export DEB_HOST_ARCH=$arch
# For armhf it warns that __aeabi_atexit@CXXABI_ARM_1.3.3 is unresolvable: the armhf
# libstdc++6's symbols file leaves out that ARM EABI symbol, and the other symbols give the
# dependency on libstdc++6 all the same.
dpkg-shlibdeps -Tdebian/vendari.substvars "$pkg/usr/bin/vendari"
dpkg-gencontrol -pvendari -P"$pkg" -Tdebian/vendari.substvars
install -d "$dbg/DEBIAN"
dpkg-gencontrol -pvendari -P"$dbg" -Tdebian/vendari.substvars \
  -UPre-Depends -URecommends -USuggests -UEnhances -UProvides -UConflicts -UHomepage \
  -DPackage=vendari-dbgsym "-DDepends=vendari (= \${binary:Version})" \
  "-DDescription=debug symbols for vendari" -DSection=debug -DPriority=optional \
  -DAuto-Built-Package=debug-symbols -DBuild-Ids="$build_id"
for tree in "$pkg" "$dbg"; do
  (cd "$tree" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0r md5sum) | put 0644 "$tree/DEBIAN/md5sums"
done

# What the packages were made with, for the packages' test (test/package_test.sh).
printf '%s\n' "arch=$arch" "version=$version" "programs_dir=$programs_dir" \
  "wireguard_dir=$wireguard_dir" "web_port=$web_port" >settings

rm -f "$output"/vendari_*_"$arch".deb "$output"/vendari-dbgsym_*_"$arch".deb
debs=("$output/vendari_${version}_$arch.deb" "$output/vendari-dbgsym_${version}_$arch.deb")
dpkg-deb --root-owner-group -Zxz --build "$pkg" "${debs[0]}"
dpkg-deb --root-owner-group -Zxz --build "$dbg" "${debs[1]}"

# Errors and warnings fail; each tag that remains on purpose is overridden in
# packaging/debian/lintian-overrides, with its reason.
lint=(lintian --display-info --fail-on "error,warning" "${lint_options[@]}" "${debs[@]}")
# As root, lintian warns that it should not be; it only reads the packages, so it runs as
# nobody where nobody can read them.
nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
if [ "$(id -u)" -eq 0 ] && "${nobody[@]}" test -r "${debs[0]}" -a -r "${debs[1]}"; then
  lint=("${nobody[@]}" "${lint[@]}")
fi
"${lint[@]}" ||
  fail "lintian found errors or warnings (above)"
for deb in "${debs[@]}"; do
  printf '%s: %s bytes, Installed-Size %s kB\n' "$deb" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done
