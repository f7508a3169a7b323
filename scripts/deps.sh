#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by demo.sh and test.sh.
TARVION_PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5test5
  liberfa-dev clang-tidy clang-format cppcheck fonts-dejavu-core
  indi-bin libindi-dev libnova-dev dpkg-dev lintian
)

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
