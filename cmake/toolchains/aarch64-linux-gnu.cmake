# 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 running a 64-bit system), with Debian's
# g++-aarch64-linux-gnu; what is built runs under qemu-aarch64 (Debian's qemu-user).
set(TARVION_TARGET_TRIPLE aarch64-linux-gnu)
set(TARVION_QEMU qemu-aarch64)
# The Debian architecture, for the package.
set(TARVION_DEBIAN_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
