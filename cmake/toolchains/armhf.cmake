# 32-bit ARM, hard float (Debian's armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(YAKV2_DEBIAN_ARCH armhf)
set(YAKV2_TRIPLE arm-linux-gnueabihf)
set(YAKV2_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
