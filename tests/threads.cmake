# SPDX-License-Identifier: MIT
# Clients on separate threads at once, with the logging signals arriving;
# scripts/ci-tsan.sh runs it under ThreadSanitizer.
# It needs the SSH transport.
if(NOT YAKV2_SSH)
  return()
endif()
yakv2_add_test(threads_sandbox_test SANDBOX TIMEOUT 300 SOURCES threads_test.cc
  LIBS yakv2_ssh_fixture yakv2_yak_peer yakv2_lux_peer)
