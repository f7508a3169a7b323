# 32-bit ARM Linux, ARMv7 with hardware floating point (Debian armhf: a Raspberry Pi 2 or
# later running a 32-bit system), with Debian's g++-arm-linux-gnueabihf; what is built runs
# under qemu-arm (Debian's qemu-user).
set(TARVION_TARGET_TRIPLE arm-linux-gnueabihf)
set(TARVION_QEMU qemu-arm)
# The Debian architecture, for the package.
set(TARVION_DEBIAN_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
