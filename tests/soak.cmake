# SPDX-License-Identifier: MIT
# The soak: long runs of every kind of conversation against the peers as
# processes of their own, sampling descriptors and resident memory. Not a
# CTest test: scripts/ci-soak.sh runs its short form, and its long form
# gives the figures (see that script).
# The SSH conversations are part of every soak, and the peers are the peer
# programs, which need the server.
if(NOT YAKV2_SSH OR NOT TARGET yak-peer)
  return()
endif()
add_executable(soak_test soak/soak_test.cc)
target_link_libraries(soak_test PRIVATE yakv2 yakv2_ssh_fixture yakv2_test_support GTest::gtest)
target_compile_definitions(soak_test PRIVATE
  YAKV2_YAK_PEER="$<TARGET_FILE:yak-peer>" YAKV2_LUX_PEER="$<TARGET_FILE:lux-peer>")
add_dependencies(soak_test yak-peer lux-peer)
