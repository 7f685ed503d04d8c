# SPDX-License-Identifier: MIT
# 64-bit big-endian (Debian's s390x): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(YAKV2_DEBIAN_ARCH s390x)
set(YAKV2_TRIPLE s390x-linux-gnu)
set(YAKV2_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
