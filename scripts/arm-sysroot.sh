#!/usr/bin/env bash
# Unpacks Debian's own ARM packages of what the tools link (Qt Core, ERFA, INDI) and
# everything they need at run time, down to the C library, into a folder of the
# build: a sysroot for the cross build and for qemu-user. Nothing is installed
# into this machine's package set; the downloads are kept in <dir>/debs.
# <dir>/root/var/lib/dpkg describes the unpacked packages (their shlibs and symbols,
# their files under the paths where they lie here), so that dpkg-shlibdeps works out
# a package's dependencies from the target's own libraries (DPKG_ADMINDIR).
#   scripts/arm-sysroot.sh arm64|armhf [dir]     (default build/arm-sysroot/<arch>)
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: $0 arm64|armhf [dir]}
case "$arch" in
  arm64) triple=aarch64-linux-gnu ;;
  armhf) triple=arm-linux-gnueabihf ;;
  *) echo "arm-sysroot: unknown architecture \"$arch\" (arm64 or armhf)" >&2; exit 2 ;;
esac
dir=${2:-build/arm-sysroot/$arch}
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)

# Run time: the closure of these (Qt Core, ERFA, INDI's driver library, libnova).
# Build time only: headers and CMake files, unpacked without their dependencies.
# The Alpaca server's HTTP and JSON are headers only (Boost.Beast and Asio, nlohmann-json).
runtime=(libqt5core5a liberfa1 libindidriver1 libnova-0.16-0 libstdc++6 libc6)
buildonly=(qtbase5-dev qt5-qmake liberfa-dev libindi-dev libnova-dev libboost1.74-dev)
buildonly_all=(nlohmann-json3-dev)

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "arm-sysroot: apt does not know the $arch packages. Run:" >&2
    echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
    exit 1
  fi
  # Only makes the package lists known; installs nothing.
  dpkg --add-architecture "$arch"
  apt-get update -qq
fi

closure() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${runtime[@]/%/:$arch}" | grep -E "^[a-z0-9][^ ]*:$arch\$" | sort -u
}
mapfile -t packages < <(closure)
packages+=("${buildonly[@]/%/:$arch}" "${buildonly_all[@]}")
if [ ${#packages[@]} -lt ${#runtime[@]} ]; then
  echo "arm-sysroot: apt knows none of ${runtime[*]} for $arch (apt-get update?)" >&2
  exit 1
fi

# The same package list with the same versions: the unpacked tree is current.
declare -A version_of
while read -r p v; do
  version_of[$p]=$v
done < <(apt-cache policy "${packages[@]}" | awk '/^[^ ]/ {p=$1; sub(/:$/, "", p)} /Candidate:/ {print p, $2}')
stamp="$dir/packages.txt"
# The folder too: the package database names the files where they lie.
wanted=$(echo "folder $dir"; for p in "${packages[@]}"; do echo "$p ${version_of[$p]:-none}"; done | sort)
if [ -f "$stamp" ] && [ -f "$dir/root/var/lib/dpkg/status" ] && [ "$wanted" = "$(cat "$stamp")" ]; then
  echo "arm-sysroot: $dir/root is current (${#packages[@]} packages)"
  exit 0
fi

mkdir -p "$dir/debs"
# apt-get download writes to the current folder and keeps what is there.
(cd "$dir/debs" && apt-get download -qq "${packages[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
rm -rf "$dir/root"
admin="$dir/root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
# The multiarch layout (info files named pkg:arch), this machine's architecture first.
echo 1 >"$admin/info/format"
printf '%s\n' "$(dpkg --print-architecture)" "$arch" >"$admin/arch"
: >"$admin/status"
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
for p in "${packages[@]}"; do
  name=${p%%:*}
  found=""
  for deb in "$dir"/debs/"${name}"_*_"${arch}".deb "$dir"/debs/"${name}"_*_all.deb; do
    if [ -f "$deb" ] && [ "$(dpkg-deb -f "$deb" Package Version | tr '\n' ' ')" = "Package: $name Version: ${version_of[$p]:-none} " ]; then
      dpkg -x "$deb" "$dir/root"
      # Its entry in the package database, as dpkg would have made it.
      info="$admin/info/$name"
      [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && info="$info:$arch"
      { dpkg-deb -f "$deb" | sed '1a Status: install ok installed'; echo; } >>"$admin/status"
      dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./||' -e 's|/$||' -e '/^$/d' -e "s|^|$dir/root/|" \
        >"$info.list"
      rm -rf "${control:?}"/*
      dpkg-deb -e "$deb" "$control"
      for part in shlibs symbols; do
        if [ -f "$control/$part" ]; then
          cp "$control/$part" "$info.$part"
        fi
      done
      found=1
    fi
  done
  if [ -z "$found" ]; then
    echo "arm-sysroot: no download of $p ${version_of[$p]:-} (apt-get download failed?)" >&2
    exit 1
  fi
done

# Qt's CMake files name moc, rcc and qmake beside the libraries; the build runs the
# build machine's own (same Qt version), never the target's.
for qtbin in "$dir/root/usr/lib/qt5/bin" "$dir/root/usr/lib/$triple/qt5/bin"; do
  mkdir -p "$qtbin"
  for tool in /usr/lib/qt5/bin/*; do
    ln -sfn "$tool" "$qtbin/$(basename "$tool")"
  done
done
# Qt's CMake files for the modules whose libraries are not unpacked would fail the
# configure; without them the build sees those modules as absent.
for config in "$dir/root/usr/lib/$triple/cmake"/Qt5?*; do
  module=$(basename "$config")
  module=${module#Qt5}
  if [ ! -e "$dir/root/usr/lib/$triple/libQt5$module.so.5" ]; then
    rm -rf "$config"
  fi
done

echo "$wanted" >"$stamp"
echo "arm-sysroot: unpacked ${#packages[@]} packages into $dir/root"
