# SPDX-License-Identifier: MIT
# The Wireshark dissector (tools/wireshark/yakv2.lua) against tshark: live
# captures of real conversations in the sandbox, and the capture kept in
# tests/wireshark/ as its fixture.
add_library(yakv2_wireshark_decode STATIC wireshark/decode.cc)
target_include_directories(yakv2_wireshark_decode PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/wireshark)
target_compile_definitions(yakv2_wireshark_decode PRIVATE
  YAKV2_DISSECTOR="${PROJECT_SOURCE_DIR}/tools/wireshark/yakv2.lua")
target_link_libraries(yakv2_wireshark_decode PUBLIC GTest::gtest)

yakv2_add_test(wireshark_capture_test SANDBOX TIMEOUT 120
  SOURCES wireshark/capture_test.cc
  LIBS yakv2_wireshark_decode yakv2_yak_peer yakv2_lux_peer ZLIB::ZLIB)
target_compile_definitions(wireshark_capture_test PRIVATE
  YAKV2_YAK_TOOL="$<TARGET_FILE:yak>" YAKV2_LUX_TOOL="$<TARGET_FILE:lux>")
add_dependencies(wireshark_capture_test yak lux)
yakv2_add_test(wireshark_fixture_test TIMEOUT 120
  SOURCES wireshark/fixture_test.cc LIBS yakv2_wireshark_decode)
target_compile_definitions(wireshark_fixture_test PRIVATE
  YAKV2_WIRESHARK_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/wireshark")
