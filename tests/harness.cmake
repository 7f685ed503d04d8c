# SPDX-License-Identifier: MIT
# The test harness itself, on small trees of its own: the sandbox where / is
# not a mount point (a chroot), with scripts/run-ctest.sh counting its skips
# as not run; scripts/lint.sh with only the programs its packages bring.
# The scripts run on the build machine, so a cross build leaves them out.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME sandbox_chroot_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sandbox/chroot_test.sh)
set_tests_properties(sandbox_chroot_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
  LABELS sandbox)
add_test(NAME lint_script_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lint/lint_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(lint_script_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
