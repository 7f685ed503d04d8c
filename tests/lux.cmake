# SPDX-License-Identifier: MIT
# LUX client tests, against the reference responder (tests/peer).

yakv2_add_test(lux_client_sandbox_test SANDBOX TIMEOUT 60
  SOURCES lux_client_test.cc lux_fixture.cc LIBS yakv2_lux_peer)
yakv2_add_test(lux_broadcast_sandbox_test SANDBOX TIMEOUT 60
  SOURCES lux_broadcast_test.cc lux_fixture.cc LIBS yakv2_lux_peer)
yakv2_add_test(lux_alloc_sandbox_test SANDBOX TIMEOUT 60
  SOURCES lux_alloc_test.cc lux_fixture.cc LIBS yakv2_lux_peer yakv2_alloc_watch)
# Prints the round-trip rate of 100,000 small exchanges.
yakv2_add_test(lux_rate_sandbox_test SANDBOX TIMEOUT 120
  SOURCES lux_rate_test.cc lux_fixture.cc LIBS yakv2_lux_peer)

# The client side of the segment test bed (tests/segment/segment-bed.sh):
# one request, then every reply drained, through the public interface.
add_executable(lux-drain segment/lux_drain.c)
set_target_properties(lux-drain PROPERTIES C_STANDARD 11)
target_link_libraries(lux-drain PRIVATE yakv2)

# The LUX responder against the library's client, on loopback.
if(YAKV2_SERVER)
  yakv2_add_test(lux_responder_test SOURCES lux_responder_test.cc LIBS yakv2_lux_peer)
  yakv2_add_test(lux_responder_broadcast_test SANDBOX SOURCES lux_responder_broadcast_test.cc)
endif()
