# SPDX-License-Identifier: MIT
# The installed command-line tools against the installed peers, in the
# sandbox, and the manual pages as man(1) renders them.

add_executable(syslog-drain tools/syslog_drain.cc)

set(YAKV2_TOOLS_PREFIX ${PROJECT_BINARY_DIR}/tools-install)
add_test(NAME tools_install
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${YAKV2_TOOLS_PREFIX})
set_tests_properties(tools_install PROPERTIES FIXTURES_SETUP yakv2_tools_installed)

# Every case talks to the installed peer programs: a build without the
# server (-DYAKV2_SERVER=OFF) has none, and runs none of the cases.
set(YAKV2_TOOLS_TEST ${CMAKE_CURRENT_SOURCE_DIR}/tools/tools_test.sh)
set(YAKV2_TOOLS_CASES)
if(TARGET yak-peer AND TARGET lux-peer)
  set(YAKV2_TOOLS_CASES exits bytes terminal quiet broadcast)
  if(YAKV2_SSH)
    list(APPEND YAKV2_TOOLS_CASES ssh)
  endif()
endif()
foreach(case ${YAKV2_TOOLS_CASES})
  set(extra)
  if(case STREQUAL "quiet")
    set(extra $<TARGET_FILE:syslog-drain>)
  elseif(case STREQUAL "ssh")
    set(extra ${YAKV2_SSH_SERVERS_DIR})
  endif()
  add_test(NAME tools_${case}_sandbox_test
    COMMAND bash ${YAKV2_TOOLS_TEST} ${case} ${YAKV2_TOOLS_PREFIX} ${extra})
  set_tests_properties(tools_${case}_sandbox_test PROPERTIES
    FIXTURES_REQUIRED yakv2_tools_installed SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS sandbox
    ENVIRONMENT "YAKV2_TRACE=${YAKV2_TRACE_SETTING};YAKV2_SSH=${YAKV2_SSH_SETTING}")
endforeach()

set(YAKV2_SERVER_PAGES)
if(YAKV2_SERVER)
  set(YAKV2_SERVER_PAGES man1/yak-peer.1 man1/lux-peer.1 man3/yak_server.3 man3/lux_responder.3)
endif()
add_test(NAME man_pages_render
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/man_test.sh ${YAKV2_TOOLS_PREFIX}
    ${PROJECT_VERSION} ${YAKV2_SERVER_PAGES})
set_tests_properties(man_pages_render PROPERTIES
  FIXTURES_REQUIRED yakv2_tools_installed SKIP_RETURN_CODE 77)

# yak and lux run where the library runs: no C++ runtime (the peers may use it).
add_test(NAME tools_need_no_cxx_runtime
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/no_cxx_runtime.sh "${YAKV2_SANITIZE}"
    ${YAKV2_TOOLS_PREFIX}/bin/yak ${YAKV2_TOOLS_PREFIX}/bin/lux)
set_tests_properties(tools_need_no_cxx_runtime PROPERTIES FIXTURES_REQUIRED yakv2_tools_installed)
