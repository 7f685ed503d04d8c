# SPDX-License-Identifier: MIT
# 32-bit ARM, hard float (Debian's armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(YAKV2_DEBIAN_ARCH armhf)
set(YAKV2_TRIPLE arm-linux-gnueabihf)
set(YAKV2_QEMU_ARCH arm)
# GCC notes that passing some structures changed in GCC 7.1; nothing here
# links with code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
