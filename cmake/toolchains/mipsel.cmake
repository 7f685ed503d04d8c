# SPDX-License-Identifier: MIT
# 32-bit MIPS, little-endian, as most router chips (Debian's mipsel): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(YAKV2_DEBIAN_ARCH mipsel)
set(YAKV2_TRIPLE mipsel-linux-gnu)
set(YAKV2_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
