#!/usr/bin/env bash
# The ARM stages of test.sh, one architecture at a time, everything run under qemu-user:
#   scripts/arm.sh plugin arm64|armhf   the plug-in alone (its exports checked with the
#                                       cross nm) and the plug-in's own tests
#   scripts/arm.sh tools arm64|armhf    tarvion-host, tarvion-sim, the INDI driver and the
#                                       Alpaca server against libraries unpacked from
#                                       Debian's ARM packages (scripts/arm-sysroot.sh), the
#                                       host's, the INDI driver's and the server's end-to-end
#                                       tests, the simulator executable's, one simulated run,
#                                       and the Debian package for the architecture, installed
#                                       into a root of Debian's packages and run there
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

what=${1:?usage: $0 plugin|tools arm64|armhf}
arch=${2:?usage: $0 plugin|tools arm64|armhf}
case "$arch" in
  arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triple=arm-linux-gnueabihf qemu=qemu-arm ;;
  *) echo "arm.sh: unknown architecture \"$arch\" (arm64 or armhf)" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
tarvion_install_arm_deps

plugin() {
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" -j "$jobs"
  local lib="build/$arch/plugin/libTarvion.so"
  local exports
  exports=$("$triple-nm" -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
  if [ "$exports" != "sbPlugInFactory2 sbPlugInName2 " ]; then
    echo "$lib exports \"$exports\", not exactly sbPlugInFactory2 and sbPlugInName2" >&2
    return 1
  fi
  echo "$lib exports $exports"
  # For the record: the oldest system the library still loads on.
  "$triple-objdump" -T "$lib" | grep -oE '(GLIBC|GLIBCXX|CXXABI)_[0-9.]+' | sort -u -V |
    awk -F_ '{v[$1]=$0} END {printf "needs at most:"; for (k in v) printf " %s", v[k]; print ""}'
  ctest --preset "$arch" -j "$jobs"
}

tools() {
  scripts/arm-sysroot.sh "$arch"
  cmake --preset "$arch-tools" >/dev/null
  cmake --build --preset "$arch-tools" -j "$jobs"
  ctest --preset "$arch-tools" -j "$jobs" --no-tests=error
  # The simulator executable started as a child; the simulator's other tests are the
  # same on every machine and run in the native stages.
  ctest --test-dir "build/$arch-tools" -R 'SimExecutable' -j "$jobs" --no-tests=error --output-on-failure
  local sysroot="build/arm-sysroot/$arch/root"
  # A home of its own: the run leaves the user's settings and logs alone.
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  echo "$qemu: tarvion-host --simulate firmware position"
  HOME="$home" XDG_CONFIG_HOME="$home/config" "$qemu" -L "$sysroot" "build/$arch-tools/bin/tarvion-host" --simulate firmware position
}

case "$what" in
  plugin) plugin ;;
  tools) tools ;;
  *) echo "arm.sh: unknown stage \"$what\" (plugin or tools)" >&2; exit 2 ;;
esac
