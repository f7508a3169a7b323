# Shared by the ARM toolchain files: Debian's cross compiler for TARVION_TARGET_TRIPLE,
# the target's libraries from Debian's multiarch folders (/usr/lib/<triple>) and, for the
# tools, from a sysroot of unpacked Debian packages (scripts/arm-sysroot.sh), and
# qemu-user to run what is built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TARVION_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVION_TARGET_TRIPLE}-g++)

# try_compile projects read this file again and see only these variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVION_TARGET_SYSROOT TARVION_DEBIAN_ARCH)
set(TARVION_TARGET_SYSROOT "${TARVION_TARGET_SYSROOT}" CACHE PATH
  "Unpacked target packages (Qt, ERFA) for the tools; empty for the plug-in and its tests alone")

if(TARVION_TARGET_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "${TARVION_TARGET_SYSROOT}")
  # The linker must find the libraries Qt itself needs, which the build never names.
  set(_tarvion_rpath_link
    "-Wl,-rpath-link,${TARVION_TARGET_SYSROOT}/usr/lib/${TARVION_TARGET_TRIPLE}:${TARVION_TARGET_SYSROOT}/lib/${TARVION_TARGET_TRIPLE}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tarvion_rpath_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tarvion_rpath_link}")
  # The target's multiarch headers (a library's configuration header, such as
  # openssl/opensslconf.h), searched last as a native compiler searches /usr/include/<triple>.
  set(CMAKE_C_FLAGS_INIT "-idirafter ${TARVION_TARGET_SYSROOT}/usr/include/${TARVION_TARGET_TRIPLE}")
  set(CMAKE_CXX_FLAGS_INIT "-idirafter ${TARVION_TARGET_SYSROOT}/usr/include/${TARVION_TARGET_TRIPLE}")
  # The sysroot carries its own C library, so the emulator finds every library there.
  set(_tarvion_loader_prefix "${TARVION_TARGET_SYSROOT}")
else()
  set(_tarvion_loader_prefix "/usr/${TARVION_TARGET_TRIPLE}")
endif()
# pkg-config must describe the target's packages, never the build machine's.
if(TARVION_TARGET_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR}
    "${TARVION_TARGET_SYSROOT}/usr/lib/${TARVION_TARGET_TRIPLE}/pkgconfig:${TARVION_TARGET_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARVION_TARGET_SYSROOT}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TARVION_TARGET_TRIPLE}/pkgconfig")
endif()

# Build tools (moc, the host's own programs) come from the build machine; libraries,
# headers and CMake packages from the sysroot first, then the multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# An absolute path: the tests start child programs through it too.
find_program(TARVION_QEMU_PROGRAM NAMES ${TARVION_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(NOT TARVION_QEMU_PROGRAM)
  set(TARVION_QEMU_PROGRAM /usr/bin/${TARVION_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${TARVION_QEMU_PROGRAM};-L;${_tarvion_loader_prefix}")
