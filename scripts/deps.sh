#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by demo.sh and test.sh.
# What each use needs, each list adding to the one before; README.md ("Build
# dependencies") shows the first four, and the test readme_examples holds it to them.
# The plug-in alone (-DTARVION_TOOLS=OFF):
TARVION_DEPS_PLUGIN=(cmake ninja-build g++)
# The INDI driver, tarvion-host and tarvion-sim (-DTARVION_TESTS=OFF):
TARVION_DEPS_INDI=(pkg-config qtbase5-dev liberfa-dev libindi-dev libnova-dev)
# The host's settings dialog (Qt UiTools) and the Debian package (cpack -G DEB):
TARVION_DEPS_PACKAGE=(qttools5-dev dpkg-dev file)
# The Alpaca server:
TARVION_DEPS_ALPACA=(libboost-dev nlohmann-json3-dev)
# The tests, the sanitizer and fuzz builds, static analysis:
TARVION_DEPS_TESTS=(
  clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  qttools5-dev-tools libqt5test5 clang-tidy clang-format cppcheck fonts-dejavu-core
  indi-bin lintian python3-requests chromium chromium-driver python3-selenium qemu-user iproute2
)
TARVION_PACKAGES=("${TARVION_DEPS_PLUGIN[@]}" "${TARVION_DEPS_INDI[@]}" "${TARVION_DEPS_PACKAGE[@]}"
  "${TARVION_DEPS_ALPACA[@]}" "${TARVION_DEPS_TESTS[@]}")

tarvion_install_deps() {
  local missing=()
  local p
  for p in "${TARVION_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    return 1
  fi
}

# The ARM stages: Debian's cross compilers, qemu-user, and GoogleTest for each target
# from the multiarch archive (static libraries with no ARM dependencies of their own).
TARVION_ARM_PACKAGES=(
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
  libgtest-dev:arm64 libgtest-dev:armhf
)

tarvion_install_arm_deps() {
  local missing=()
  local p
  for p in "${TARVION_ARM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run:"
    echo "  sudo dpkg --add-architecture arm64 && sudo dpkg --add-architecture armhf && sudo apt-get update"
    echo "  sudo apt-get install -y ${missing[*]}"
    return 1
  fi
  local arch
  for arch in arm64 armhf; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  apt-get update -qq
  # A foreign package that needs the target's C library would bring the machine's own
  # C library to the same version: refuse that rather than upgrade this machine.
  local plan
  plan=$(apt-get install -s "${missing[@]}" | sed -n 's/^Inst \([^ ]*\).*/\1/p')
  if grep -qE '^(libc6|libc6:.*|libstdc\+\+6|libstdc\+\+6:.*|libgcc-s1|libgcc-s1:.*)$' <<<"$plan"; then
    echo "Installing ${missing[*]} would also install or upgrade the C/C++ runtime:" $plan
    echo "Refused; install those by hand if that is meant."
    return 1
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
