# SPDX-License-Identifier: MIT
# YAK client tests, against the reference peer (tests/peer).

yakv2_add_test(yak_peer_wire_test SANDBOX SOURCES yak_peer_wire_test.cc LIBS yakv2_yak_peer)
yakv2_add_test(yak_conversation_test SANDBOX SOURCES yak_conversation_test.cc LIBS yakv2_yak_peer ZLIB::ZLIB)
yakv2_add_test(yak_refusal_test SANDBOX SOURCES yak_refusal_test.cc LIBS yakv2_yak_peer ZLIB::ZLIB)
yakv2_add_test(yak_fault_test SANDBOX SOURCES yak_fault_test.cc LIBS yakv2_yak_peer)
yakv2_add_test(yak_error_test SANDBOX SOURCES yak_error_test.cc LIBS yakv2_yak_peer)
yakv2_add_test(yak_source_slices_test SANDBOX SOURCES yak_source_slices_test.cc
  LIBS yakv2_yak_peer ZLIB::ZLIB)
yakv2_add_test(yak_readahead_test SANDBOX SOURCES yak_readahead_test.cc LIBS ZLIB::ZLIB)

# The frame arena's poisoning: only AddressSanitizer can see it, so the test
# exists only in that build (a skip elsewhere would leave every run incomplete).
if(YAKV2_SANITIZE AND YAKV2_SANITIZERS MATCHES "address")
  yakv2_add_test(yak_frames_test SOURCES yak_frames_test.cc)
endif()

yakv2_add_test(yak_alloc_test SANDBOX SOURCES yak_alloc_test.cc LIBS yakv2_yak_peer yakv2_alloc_watch)

# The figures of a large round trip: tests/sandbox/sandbox.sh build/tests/yak_bench 64
add_executable(yak_bench yak_bench.cc)
target_link_libraries(yak_bench PRIVATE yakv2 yakv2_yak_peer yakv2_alloc_watch yakv2_test_support)
yakv2_add_test_command(yak_bench_smoke 120 yak_bench SANDBOX ARGS 2)

# Faults met in whole conversations: a full file system, a changing source
# file, a reset at every byte the peer says, a trickling peer.
yakv2_add_test(yak_e2e_fault_test SANDBOX TIMEOUT 120 SOURCES yak_e2e_fault_test.cc
  LIBS yakv2_yak_peer yakv2_lux_peer)

# Many conversations, LUX exchanges and faults from one poll() loop, through
# the step interface.
yakv2_add_test(yak_event_loop_test SANDBOX TIMEOUT 120 SOURCES yak_event_loop_test.cc
  LIBS yakv2_yak_peer yakv2_lux_peer)
set_property(TEST yak_event_loop_test APPEND PROPERTY LABELS sandbox)

# Where an operation waits, by the labels of its waits.
yakv2_add_test(yak_wait_label_test SANDBOX SOURCES yak_wait_label_test.cc LIBS yakv2_yak_peer)

# The bound on a whole operation: a trickling or silent peer, and hosts that
# drop SYNs (an nftables rule in the sandbox's own network namespace).
yakv2_add_test(yak_deadline_test SANDBOX TIMEOUT 120 SOURCES yak_deadline_test.cc
  LIBS yakv2_yak_peer)

# The YAK server against the library's client, on loopback ports the kernel
# picks; raw sockets bring the bad input.
if(YAKV2_SERVER)
  yakv2_add_test(yak_server_test TIMEOUT 300 SOURCES yak_server_test.cc LIBS yakv2_yak_peer)
  # What the server allocates, counted on the one thread that runs it.
  yakv2_add_test(yak_server_alloc_test SOURCES yak_server_alloc_test.cc
    LIBS yakv2_yak_peer yakv2_alloc_watch)
  # 1 GiB into a file sink: what it shows (memory that does not grow with the
  # upload) is the same on every target, and an emulator takes minutes over
  # it, so the cross builds leave it to the native ones.
  if(NOT CMAKE_CROSSCOMPILING)
    yakv2_add_test(yak_server_upload_test TIMEOUT 900 SOURCES yak_server_upload_test.cc)
  endif()
endif()

# The watch hook: what a loop is told, and every close told before it.
yakv2_add_test(yak_watch_test SANDBOX SOURCES yak_watch_test.cc LIBS yakv2_yak_peer)
