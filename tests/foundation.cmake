# SPDX-License-Identifier: MIT
# Logging, endpoints, wire helpers, text rendering and the library's ABI.

yakv2_add_test(log_sandbox_test SANDBOX SOURCES log_test.cc LIBS yakv2_yak_peer)
yakv2_add_test(log_state_test SOURCES log_handlers_test.cc LIBS yakv2_alloc_watch)
yakv2_add_test(endpoints_sandbox_test SANDBOX SOURCES endpoints_test.cc)
yakv2_add_test(wire_test SOURCES wire_test.cc)
# The renderer is private to the library, so the test builds its own copy.
yakv2_add_test(text_test SOURCES text_test.cc ${PROJECT_SOURCE_DIR}/src/text.cc)

# The public headers as a caller compiles them: strict C11, and C++.
set(YAKV2_ABI_FLAGS -Wall -Wextra -Werror -pedantic)
add_executable(abi_headers_c abi/headers.c)
set_target_properties(abi_headers_c PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_executable(abi_headers_cxx abi/headers_cxx.cc)
set_target_properties(abi_headers_cxx PROPERTIES CXX_EXTENSIONS OFF)
target_include_directories(abi_headers_cxx PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/abi)
# A caller with its own struct list_head: compiling it is the check.
add_library(abi_own_list_head OBJECT abi/own_list_head.c)
set_target_properties(abi_own_list_head PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
foreach(t abi_headers_c abi_headers_cxx abi_own_list_head)
  target_compile_options(${t} PRIVATE ${YAKV2_ABI_FLAGS})
  target_link_libraries(${t} PRIVATE yakv2)
endforeach()

set(YAKV2_ABI_CHECK ${CMAKE_CURRENT_SOURCE_DIR}/abi/check.sh)
add_test(NAME abi_layout_same_in_c_and_cxx
  COMMAND ${YAKV2_ABI_CHECK} layout $<TARGET_FILE:abi_headers_c> $<TARGET_FILE:abi_headers_cxx>)
add_test(NAME abi_exports_match_interface
  COMMAND ${YAKV2_ABI_CHECK} symbols $<TARGET_FILE:yakv2> ${YAKV2_MAP} ${YAKV2_PUBLIC_INCLUDE})
add_test(NAME abi_needs_only_libc_libz_libssh
  COMMAND ${YAKV2_ABI_CHECK} needed $<TARGET_FILE:yakv2> ${YAKV2_SANITIZE} ${YAKV2_SSH_SETTING})
add_test(NAME abi_install_and_consume
  COMMAND ${YAKV2_ABI_CHECK} install ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${YAKV2_SANITIZE}
    ${YAKV2_TRACE_SETTING} ${PROJECT_VERSION})
add_test(NAME abi_subproject_builds_only_the_library
  COMMAND ${YAKV2_ABI_CHECK} subproject ${PROJECT_SOURCE_DIR})
# The event-loop adapters, each with its own library's headers only.
add_test(NAME abi_adapters_compile
  COMMAND ${YAKV2_ABI_CHECK} adapters ${PROJECT_SOURCE_DIR}/include)
set_tests_properties(abi_layout_same_in_c_and_cxx abi_exports_match_interface
  abi_needs_only_libc_libz_libssh abi_install_and_consume abi_subproject_builds_only_the_library
  abi_adapters_compile PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(abi_install_and_consume PROPERTIES TIMEOUT 120)
# A sanitized library needs its runtime in every consumer: in that build the
# check does not apply, and CTest lists it as disabled rather than skipped.
if(YAKV2_SANITIZE)
  set_tests_properties(abi_install_and_consume PROPERTIES DISABLED TRUE)
endif()
# g++ 12 miscompiles a co_await cast to void (compiler/void_co_await.cc).
add_test(NAME src_has_no_co_await_cast_to_void
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/compiler/no_void_co_await.sh ${PROJECT_SOURCE_DIR}/src)

# The ABI against the last release's (tests/abi/baseline, written by
# scripts/abi-baseline.sh). The baseline describes the x86-64 library, so the
# check is registered only where that is what gets built.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  add_test(NAME abi_compatible_with_baseline
    COMMAND ${YAKV2_ABI_CHECK} abi $<TARGET_FILE:yakv2> ${CMAKE_CURRENT_SOURCE_DIR}/abi/baseline
      ${PROJECT_VERSION})
  set_tests_properties(abi_compatible_with_baseline PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
if(YAKV2_STATIC AND NOT YAKV2_SANITIZE)
  add_test(NAME abi_static_link_and_run
    COMMAND ${YAKV2_ABI_CHECK} static ${PROJECT_BINARY_DIR} ${YAKV2_MAP} ${YAKV2_SSH_SETTING})
  set_tests_properties(abi_static_link_and_run PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
# The programs of libyakv2(3)'s EXAMPLES, taken from the page as it is.
add_test(NAME man_examples_compile
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/abi/man_examples.sh ${PROJECT_SOURCE_DIR}/man/libyakv2.3
    ${PROJECT_SOURCE_DIR}/include $<TARGET_FILE:yakv2> ${CMAKE_C_COMPILER})
if(YAKV2_SERVER)
  foreach(page yak_server lux_responder)
    add_test(NAME man_examples_compile_${page}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/abi/man_examples.sh ${PROJECT_SOURCE_DIR}/man/${page}.3
        ${PROJECT_SOURCE_DIR}/include $<TARGET_FILE:yakv2> ${CMAKE_C_COMPILER})
  endforeach()
endif()
# How the checks reach the target's binaries, and how a caller builds for it.
set(YAKV2_ABI_ENV NM=${CMAKE_NM} READELF=${CMAKE_READELF})
if(CMAKE_CROSSCOMPILING)
  list(APPEND YAKV2_ABI_ENV YAKV2_CC=${CMAKE_C_COMPILER} "YAKV2_LDFLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    YAKV2_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} YAKV2_PKG_CONFIG_LIBDIR=$ENV{PKG_CONFIG_LIBDIR}
    "YAKV2_LIBRARY_DIRS=${YAKV2_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} ${YAKV2_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set_tests_properties(abi_layout_same_in_c_and_cxx abi_exports_match_interface
  abi_needs_only_libc_libz_libssh abi_install_and_consume
  PROPERTIES ENVIRONMENT "${YAKV2_ABI_ENV}")
foreach(check abi_compatible_with_baseline abi_static_link_and_run)
  if(TEST ${check})
    set_tests_properties(${check} PROPERTIES ENVIRONMENT "${YAKV2_ABI_ENV}")
  endif()
endforeach()
