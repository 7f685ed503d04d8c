# SPDX-License-Identifier: MIT
# Randomised damage to the protocol clients' input, and allocation failures
# in their constructors.

# No socket, but the client writes a trace line to /dev/console for every
# business packet: the sandbox gives it a private one.
yakv2_add_test(robust_yak_test SANDBOX TIMEOUT 120 SOURCES robust_yak_test.cc LIBS ZLIB::ZLIB)
# Loopback only, on a port the kernel picks.
yakv2_add_test(robust_lux_test TIMEOUT 120 SOURCES robust_lux_test.cc)
yakv2_add_test(robust_alloc_test TIMEOUT 120
  SOURCES robust_alloc_test.cc LIBS $<$<BOOL:${YAKV2_SSH}>:PkgConfig::LIBSSH> yakv2_alloc_watch)
