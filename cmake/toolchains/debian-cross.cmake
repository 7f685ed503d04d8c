# SPDX-License-Identifier: MIT
# Shared part of the toolchain files beside it: Debian's cross compiler for
# YAKV2_TRIPLE, with the target's own libraries (zlib, libssh, GoogleTest)
# taken from a sysroot that scripts/cross-sysroot.sh unpacks from Debian's
# packages. The C library and the C++ runtime are the cross compiler's own.
#
# The sysroot is -DYAKV2_SYSROOT=DIR, else $YAKV2_SYSROOT, else
# .cache/sysroot/YAKV2_DEBIAN_ARCH in the source tree. The tests run under
# qemu-user with that sysroot as the target's root (qemu-YAKV2_QEMU_ARCH-static
# -L DIR), so binfmt_misc is not needed.

set(CMAKE_SYSTEM_NAME Linux)

if(NOT YAKV2_SYSROOT)
  if(DEFINED ENV{YAKV2_SYSROOT})
    set(YAKV2_SYSROOT "$ENV{YAKV2_SYSROOT}")
  else()
    get_filename_component(YAKV2_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../../.cache/sysroot/${YAKV2_DEBIAN_ARCH}" ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again without the cache.
set(ENV{YAKV2_SYSROOT} "${YAKV2_SYSROOT}")
if(NOT EXISTS "${YAKV2_SYSROOT}/usr/lib/${YAKV2_TRIPLE}")
  message(FATAL_ERROR "No ${YAKV2_DEBIAN_ARCH} sysroot at ${YAKV2_SYSROOT}: "
    "run scripts/cross-sysroot.sh ${YAKV2_DEBIAN_ARCH}, or pass -DYAKV2_SYSROOT=DIR")
endif()

set(CMAKE_C_COMPILER ${YAKV2_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${YAKV2_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${YAKV2_TRIPLE})

# Libraries and headers come from the sysroot (and the compiler's own
# directories); programs run at build time are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${YAKV2_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${YAKV2_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${YAKV2_SYSROOT}/usr/lib/${YAKV2_TRIPLE}/pkgconfig:${YAKV2_SYSROOT}/usr/share/pkgconfig")

# The linker follows libssh's own dependencies (OpenSSL, Kerberos) into the
# sysroot; nothing of this path is recorded in the binaries.
set(YAKV2_RPATH_LINK
  "-Wl,-rpath-link,${YAKV2_SYSROOT}/usr/lib/${YAKV2_TRIPLE}:${YAKV2_SYSROOT}/lib/${YAKV2_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${YAKV2_RPATH_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${YAKV2_RPATH_LINK}")

find_program(YAKV2_QEMU qemu-${YAKV2_QEMU_ARCH}-static)
if(YAKV2_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${YAKV2_QEMU};-L;${YAKV2_SYSROOT}")
endif()
