# SPDX-License-Identifier: MIT
# The example program, a plain C caller of every family of the interface,
# run against the reference peers: the C seam as a caller uses it. Every
# example test talks to the peer programs or to the example service, which a
# build without the server (-DYAKV2_SERVER=OFF) has neither of.
if(NOT TARGET yak-peer OR NOT TARGET lux-peer)
  return()
endif()

if(TARGET yakv2-example)
  add_test(NAME example_sandbox_test
    COMMAND ${YAKV2_SANDBOX} bash ${PROJECT_SOURCE_DIR}/examples/run-with-peers.sh
      $<TARGET_FILE:yakv2-example> $<TARGET_FILE:yak-peer> $<TARGET_FILE:lux-peer>
      ${CMAKE_CURRENT_BINARY_DIR}/example --check ${YAKV2_TRACE_SETTING})
  set_tests_properties(example_sandbox_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
    LABELS sandbox)
endif()

# The event-loop examples: many conversations from one poll() loop, and
# from a libevent base together with a LUX exchange.
if(TARGET yakv2-poll)
  if(TARGET yakv2-libevent)
    set(libevent_example $<TARGET_FILE:yakv2-libevent>)
  else()
    set(libevent_example -)
  endif()
  add_test(NAME example_event_loop_sandbox_test
    COMMAND ${YAKV2_SANDBOX} bash ${PROJECT_SOURCE_DIR}/examples/run-event-loops.sh
      $<TARGET_FILE:yakv2-poll> ${libevent_example} $<TARGET_FILE:yak-peer> $<TARGET_FILE:lux-peer>
      ${CMAKE_CURRENT_BINARY_DIR}/example-event-loop)
  set_tests_properties(example_event_loop_sandbox_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
    LABELS sandbox)
endif()

# The same clients against examples/yakv2-service: one program on the
# library's server answering both protocols, its YAK answers 50 ms late.
if(TARGET yakv2-poll AND TARGET yakv2-service)
  add_test(NAME example_service_sandbox_test
    COMMAND ${YAKV2_SANDBOX} bash ${PROJECT_SOURCE_DIR}/examples/run-event-loops.sh
      $<TARGET_FILE:yakv2-poll> ${libevent_example} - - ${CMAKE_CURRENT_BINARY_DIR}/example-service
      32 $<TARGET_FILE:yakv2-service>)
  set_tests_properties(example_service_sandbox_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
    LABELS sandbox)
endif()
if(TARGET yakv2-poll AND TARGET yakv2-service-libevent)
  add_test(NAME example_service_libevent_sandbox_test
    COMMAND ${YAKV2_SANDBOX} bash ${PROJECT_SOURCE_DIR}/examples/run-event-loops.sh
      $<TARGET_FILE:yakv2-poll> ${libevent_example} - -
      ${CMAKE_CURRENT_BINARY_DIR}/example-service-libevent 32
      $<TARGET_FILE:yakv2-service-libevent>)
  set_tests_properties(example_service_libevent_sandbox_test PROPERTIES SKIP_RETURN_CODE 77
    TIMEOUT 60 LABELS sandbox)
endif()
