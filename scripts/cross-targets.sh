# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the scripts that build for the CI's device targets (those of
# cmake/toolchains/). Defines:
#   cross_targets   the targets, as Debian names their architectures
#   triple_of ARCH  the GNU triplet of ARCH's cross compiler and binutils
# shellcheck disable=SC2034 # read by the scripts that source this
cross_targets=(armhf arm64 mipsel s390x)
triple_of() {
    case $1 in
    armhf) echo arm-linux-gnueabihf ;;
    arm64) echo aarch64-linux-gnu ;;
    mipsel) echo mipsel-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    *) echo "no toolchain file for $1" >&2; return 1 ;;
    esac
}
