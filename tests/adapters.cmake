# SPDX-License-Identifier: MIT
# The event-loop adapters (include/yakv2/adapters/), each against its real
# library: one scenario (adapters/scenario.h) on each loop. CI installs every
# library (scripts/install-deps.sh); elsewhere a missing one leaves its test
# out with a note. The scenario kills a yak-peer process mid-request: a
# build without the server (-DYAKV2_SERVER=OFF) has none, and no adapter test.
if(NOT TARGET yak-peer)
  return()
endif()

find_package(PkgConfig QUIET)
set(YAKV2_ADAPTER_TESTS
  glib glib-2.0
  libuv libuv
  libevent libevent_core
  sd_event libsystemd)
while(YAKV2_ADAPTER_TESTS)
  list(POP_FRONT YAKV2_ADAPTER_TESTS name module)
  string(TOUPPER "YAKV2_ADAPTER_${name}" var)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${var} QUIET IMPORTED_TARGET ${module})
  endif()
  if(${var}_FOUND)
    yakv2_add_test(adapter_${name}_test SANDBOX TIMEOUT 120 SOURCES adapters/${name}_test.cc
      LIBS yakv2_yak_peer yakv2_lux_peer PkgConfig::${var})
    target_include_directories(adapter_${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(adapter_${name}_test PRIVATE
      YAKV2_YAK_PEER_PATH="$<TARGET_FILE:yak-peer>")
    add_dependencies(adapter_${name}_test yak-peer)
  elseif("$ENV{CI}" STREQUAL "true" AND NOT CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "${module} is missing: scripts/install-deps.sh installs it")
  else()
    message(STATUS "${module} not found: the ${name} adapter's test is not built")
  endif()
endwhile()
