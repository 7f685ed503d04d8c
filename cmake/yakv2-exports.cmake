# The interface is what the public headers mark YAKV2_EXPORT. The linker's
# version script is written from those markers at configure time, so the
# headers are the one list of exported names; tests/abi/check.sh compares
# the headers, the script and the built library.

# yakv2_version_script(OUT): writes the script to OUT (only when its text
# changes) and configures again whenever a public header changes.
function(yakv2_version_script out)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/yakv2/*.h)
  set(names)
  foreach(header IN LISTS headers)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(STRINGS ${header} lines REGEX "^YAKV2_EXPORT ")
    foreach(line IN LISTS lines)
      # The declared name is the first identifier followed by "(" or ";".
      if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*) *[(;]")
        message(FATAL_ERROR "${header}: no declared name in: ${line}")
      endif()
      list(APPEND names ${CMAKE_MATCH_1})
    endforeach()
  endforeach()
  list(SORT names)
  set(body "")
  foreach(name IN LISTS names)
    string(APPEND body "    ${name};\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT
    "/* Written by cmake/yakv2-exports.cmake from the YAKV2_EXPORT markers. */\nYAKV2_${PROJECT_VERSION_MAJOR} {\n  global:\n${body}  local: *;\n};\n"
    @ONLY)
endfunction()
