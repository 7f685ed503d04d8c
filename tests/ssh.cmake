# SPDX-License-Identifier: MIT
# SSH transport against real servers (Debian's OpenSSH and dropbear, unpacked
# by tests/ssh/fetch-servers.sh into tests/.cache/ssh-servers; the tests
# report themselves skipped when that has not been done).
set(YAKV2_SSH_SERVERS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/.cache/ssh-servers)
# The servers are this machine's own architecture's packages (apt-get
# download) and run natively even in a cross build, so their libraries'
# triplet is the native compiler's, not CMAKE_LIBRARY_ARCHITECTURE.
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE YAKV2_SSH_SERVERS_MULTIARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE multiarch_rc)
if(NOT multiarch_rc EQUAL 0 OR YAKV2_SSH_SERVERS_MULTIARCH STREQUAL "")
  message(WARNING "gcc -print-multiarch failed: the SSH servers may not find their libraries")
endif()

# A library without the SSH transport has this one test of it instead:
# SSH credentials are refused.
if(NOT YAKV2_SSH)
  yakv2_add_test(yak_no_ssh_test SOURCES yak_no_ssh_test.cc)
  return()
endif()

# OBJECT, so that its main is linked in place of gtest_main.
add_library(yakv2_ssh_fixture OBJECT ssh/ssh_fixture.cc)
target_include_directories(yakv2_ssh_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ssh)
target_compile_definitions(yakv2_ssh_fixture PRIVATE
  YAKV2_SSH_SERVERS_DIR="${YAKV2_SSH_SERVERS_DIR}"
  YAKV2_SSH_SERVERS_MULTIARCH="${YAKV2_SSH_SERVERS_MULTIARCH}"
  YAKV2_SSH_SETUP_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/ssh/setup-sandbox.sh")
target_link_libraries(yakv2_ssh_fixture PUBLIC yakv2 yakv2_test_support GTest::gtest)

add_custom_target(fetch-ssh-servers
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ssh/fetch-servers.sh ${YAKV2_SSH_SERVERS_DIR}
  COMMENT "Unpacking sshd and dropbear for the SSH tests")

yakv2_add_test(yak_ssh_transport_test SANDBOX TIMEOUT 600
  SOURCES yak_ssh_transport_test.cc
  LIBS yakv2_ssh_fixture PkgConfig::LIBSSH)

yakv2_add_test(yak_ssh_conversation_test SANDBOX TIMEOUT 600
  SOURCES yak_ssh_conversation_test.cc
  LIBS yakv2_ssh_fixture yakv2_yak_peer)

# The library's client through SSH against the library's server.
if(YAKV2_SERVER)
  yakv2_add_test(yak_ssh_server_test SANDBOX TIMEOUT 600
    SOURCES yak_ssh_server_test.cc
    LIBS yakv2_ssh_fixture)
endif()

# Installed set-user-ID root by yak_ssh_transport_test and run as another user.
add_executable(yak_ssh_setuid_probe ssh/setuid_probe.cc)
target_include_directories(yak_ssh_setuid_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ssh)
target_link_libraries(yak_ssh_setuid_probe PRIVATE yakv2 GTest::gtest)
target_compile_definitions(yak_ssh_transport_test PRIVATE
  YAKV2_SETUID_PROBE="$<TARGET_FILE:yak_ssh_setuid_probe>")
add_dependencies(yak_ssh_transport_test yak_ssh_setuid_probe)

yakv2_add_test(yak_ssh_kill_test SANDBOX TIMEOUT 300
  SOURCES yak_ssh_kill_test.cc
  LIBS yakv2_ssh_fixture yakv2_yak_peer)

# SSH conversations among direct ones in one poll() loop (the step interface).
yakv2_add_test(yak_ssh_event_loop_test SANDBOX TIMEOUT 300
  SOURCES yak_ssh_event_loop_test.cc
  LIBS yakv2_ssh_fixture yakv2_yak_peer)
set_property(TEST yak_ssh_event_loop_test APPEND PROPERTY LABELS sandbox)

# The watch hook on the SSH transport: the session's socket, told closed first.
yakv2_add_test(yak_ssh_watch_test SANDBOX TIMEOUT 300
  SOURCES yak_ssh_watch_test.cc
  LIBS yakv2_ssh_fixture yakv2_yak_peer)
target_include_directories(yak_ssh_watch_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
