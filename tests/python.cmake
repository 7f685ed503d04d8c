# SPDX-License-Identifier: MIT
# The Python package (python/yakv2) under pytest, against this build's
# library and reference peers, inside the test sandbox: its own loopback for
# the LUX broadcast, its own /etc and /run for the OpenSSH server.
#
# Only in the plain build: a sanitizer build's library cannot be loaded into
# python without the sanitizer's runtime preloaded, and a cross build's not
# at all. pytest's status 5 (it collected no test) fails the test as any
# status but 0 and 77 (skipped: no sandbox, or no pytest) does.
if(YAKV2_SANITIZE OR CMAKE_CROSSCOMPILING OR NOT TARGET yak-peer OR NOT TARGET lux-peer)
  return()
endif()
if(NOT EXISTS /usr/bin/python3)
  message(STATUS "No /usr/bin/python3: the Python package's tests are left out")
  return()
endif()

add_test(NAME python_package_sandbox_test
  COMMAND ${YAKV2_SANDBOX} env
    YAKV2_LIBRARY=$<TARGET_FILE:yakv2>
    YAKV2_PEERS=$<TARGET_FILE_DIR:yak-peer>
    YAKV2_EXPECT_VERSION=${PROJECT_VERSION}
    YAKV2_INCLUDE=${PROJECT_SOURCE_DIR}/include
    YAKV2_SSH_SERVERS=$<$<BOOL:${YAKV2_SSH}>:${YAKV2_SSH_SERVERS_DIR}>
    YAKV2_SSH_SETUP=${CMAKE_CURRENT_SOURCE_DIR}/ssh/setup-sandbox.sh
    PYTHONPATH=${PROJECT_SOURCE_DIR}/python
    PYTHONDONTWRITEBYTECODE=1
    ${PROJECT_SOURCE_DIR}/python/tests/run-pytest.sh /usr/bin/python3
    -p no:cacheprovider -q -rs ${PROJECT_SOURCE_DIR}/python/tests)
set_tests_properties(python_package_sandbox_test PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "sandbox;python")
