# SPDX-License-Identifier: MIT
# The interface is what the public headers mark for export. Each marker
# names the version node its declarations belong to:
#   YAKV2_EXPORT      node YAKV2_1    (the first release's names)
#   YAKV2_EXPORT_1_1  node YAKV2_1.1  (added in 1.1; inherits YAKV2_1)
#   YAKV2_EXPORT_1_2  node YAKV2_1.2  (added in 1.2; inherits YAKV2_1.1)
# The linker's version script is written from those markers at configure
# time, so the headers are the one list of exported names;
# tests/abi/check.sh compares the headers, the script and the built library.

# Marker and node, in the order the nodes are written (each node after the
# first inherits the one before it).
set(YAKV2_EXPORT_NODES
  YAKV2_EXPORT YAKV2_1
  YAKV2_EXPORT_1_1 YAKV2_1.1
  YAKV2_EXPORT_1_2 YAKV2_1.2)

# yakv2_version_script(OUT): writes the script to OUT (only when its text
# changes) and configures again whenever a public header changes.
function(yakv2_version_script out)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/yakv2/*.h)
  # A build without the server exports, and installs, none of its names.
  if(NOT YAKV2_SERVER)
    list(FILTER headers EXCLUDE REGEX "/server\\.h$")
  endif()
  foreach(header IN LISTS headers)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  endforeach()
  set(text "/* Written by cmake/yakv2-exports.cmake from the export markers. */\n")
  set(nodes ${YAKV2_EXPORT_NODES})
  set(previous "")
  while(nodes)
    list(POP_FRONT nodes marker node)
    set(names)
    foreach(header IN LISTS headers)
      file(STRINGS ${header} lines REGEX "^${marker} ")
      foreach(line IN LISTS lines)
        # The declared name is the first identifier followed by "(" or ";".
        if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*) *[(;]")
          message(FATAL_ERROR "${header}: no declared name in: ${line}")
        endif()
        list(APPEND names ${CMAKE_MATCH_1})
      endforeach()
    endforeach()
    list(SORT names)
    string(APPEND text "${node} {\n")
    if(names)
      string(APPEND text "  global:\n")
    endif()
    foreach(name IN LISTS names)
      string(APPEND text "    ${name};\n")
    endforeach()
    if(previous STREQUAL "")
      string(APPEND text "  local: *;\n};\n")
    else()
      string(APPEND text "} ${previous};\n")
    endif()
    set(previous ${node})
  endwhile()
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
endfunction()
