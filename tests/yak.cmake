# The reference YAK peer: a static library for tests (also used by the SSH
# tests) and a program.
add_library(yakv2_yak_peer STATIC peer/yak_peer.cc)
target_include_directories(yakv2_yak_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/peer)
target_link_libraries(yakv2_yak_peer PUBLIC yakv2_internal Threads::Threads ZLIB::ZLIB)

add_executable(yak-peer peer/yak_peer_main.cc)
target_link_libraries(yak-peer PRIVATE yakv2_yak_peer)

yakv2_add_test(yak_peer_wire_test SANDBOX SOURCES yak_peer_wire_test.cc LIBS yakv2_yak_peer)
