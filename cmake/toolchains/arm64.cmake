# SPDX-License-Identifier: MIT
# 64-bit ARM (Debian's arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(YAKV2_DEBIAN_ARCH arm64)
set(YAKV2_TRIPLE aarch64-linux-gnu)
set(YAKV2_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
