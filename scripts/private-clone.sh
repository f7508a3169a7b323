#!/usr/bin/env bash
# The tests whose outcome depends on where the clone sits, run again from a fresh clone
# of HEAD in a folder only its owner may enter (mode 700, as a home folder or mktemp -d
# makes it): the host's field tests (one runs the host as another user, who cannot
# enter that folder) and the install tests; then the test that runs the host as another
# user under qemu-user, whose libraries (the arm64 sysroot, unpacked when it is not
# current) then lie in the private folder too.
#   scripts/private-clone.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
jobs=${JOBS:-$(nproc)}
tarvion_install_arm_deps
scripts/arm-sysroot.sh arm64

# Inside build/: on the same file system, so that the sysroot is linked, not copied.
mkdir -p build
private=$(mktemp -d "$PWD/build/private-clone.XXXXXX")
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
clone="$private/clone"
git clone -q --no-checkout . "$clone"
git -C "$clone" checkout -q --detach "$(git rev-parse HEAD)"
echo "private clone of $(git rev-parse --short HEAD) in $private (mode $(stat -c %a "$private"))"

cd "$clone"
cmake --preset ci >/dev/null
targets=(host_field_tests tarvion-host tarvion-sim tarvion_package_changelog)
# The tools' install holds the INDI driver and the Alpaca server when they are built.
known=$(cmake --build --preset ci --target help)
for program in indi_tarvion_telescope tarvion-alpaca; do
  if grep -q "^$program:" <<<"$known"; then
    targets+=("$program")
  fi
done
cmake --build --preset ci -j "$jobs" --target "${targets[@]}"
ctest --preset ci -j "$jobs" -R '^(HostField\.|Cases/HostSettingsFault\.|host_install$)' --no-tests=error

mkdir -p build/arm-sysroot
cp -al "$OLDPWD/build/arm-sysroot/arm64" build/arm-sysroot/
cmake --preset arm64-tools >/dev/null
cmake --build --preset arm64-tools -j "$jobs" --target host_field_tests tarvion-host
ctest --preset arm64-tools -j "$jobs" -R '^Cases/HostSettingsFault\.' --no-tests=error
