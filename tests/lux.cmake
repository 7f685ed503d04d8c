# LUX client tests and the reference responder.

add_library(yakv2_lux_responder STATIC peer/lux_responder.cc)
target_include_directories(yakv2_lux_responder PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/peer)
target_link_libraries(yakv2_lux_responder PUBLIC yakv2_internal Threads::Threads)

add_executable(lux-responder peer/lux_responder_main.cc)
target_link_libraries(lux-responder PRIVATE yakv2_lux_responder)

yakv2_add_test(lux_client_sandbox_test SANDBOX TIMEOUT 60
  SOURCES lux_client_test.cc lux_fixture.cc LIBS yakv2_lux_responder)
yakv2_add_test(lux_broadcast_sandbox_test SANDBOX TIMEOUT 60
  SOURCES lux_broadcast_test.cc lux_fixture.cc LIBS yakv2_lux_responder)
yakv2_add_test(lux_alloc_sandbox_test SANDBOX TIMEOUT 60
  SOURCES lux_alloc_test.cc lux_fixture.cc LIBS yakv2_lux_responder yakv2_alloc_watch)
# Prints the round-trip rate of 100,000 small exchanges.
yakv2_add_test(lux_rate_sandbox_test SANDBOX TIMEOUT 120
  SOURCES lux_rate_test.cc lux_fixture.cc LIBS yakv2_lux_responder)
