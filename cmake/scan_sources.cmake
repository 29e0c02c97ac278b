# Shared by the source checks run with `cmake -P`: finds the lines of `sources` whose code (what
# precedes a // comment) matches one of `patterns`.
#
#   scan_sources(<out> ROOT <dir> SOURCES <file>... PATTERNS <regex>...)
#
# <out> receives one "  <file relative to ROOT>:<line>: <code>" line per match, empty when none.
function(scan_sources out)
  cmake_parse_arguments(arg "" "ROOT" "SOURCES;PATTERNS" ${ARGN})
  set(found "")
  foreach(source IN LISTS arg_SOURCES)
    file(STRINGS "${source}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      # What follows // is a comment and may name what it avoids.
      string(REGEX REPLACE "//.*$" "" code "${line}")
      foreach(pattern IN LISTS arg_PATTERNS)
        if(code MATCHES "${pattern}")
          file(RELATIVE_PATH shown "${arg_ROOT}" "${source}")
          string(STRIP "${code}" code)
          string(APPEND found "  ${shown}:${number}: ${code}\n")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
