# SPDX-License-Identifier: MIT
# The recorder of the fuzz targets' seed corpora (tests/fuzz/make-corpus.sh
# runs it); the targets themselves build in a YAKV2_FUZZ build.
add_executable(fuzz_record_seeds fuzz/record_seeds.cc)
target_include_directories(fuzz_record_seeds PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
target_link_libraries(fuzz_record_seeds PRIVATE yakv2 yakv2_internal yakv2_test_support
  yakv2_yak_peer yakv2_lux_peer)
