# Fails when a source outside base/ and platform/ uses the <cctype> character functions. They
# follow the process locale (under a Turkish one, 'I' does not lower to 'i'; in a single-byte
# locale 0xA0 is a space), so protocol text read with them changes with the user's settings.
# base/ascii.hpp and base/utf8.hpp hold the locale-free rules every other folder uses.
#
# Run as: cmake -DSOURCE_DIR=<project root> -P no_locale_ctype.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/scan_sources.cmake)

set(functions "tolower|toupper|isalpha|isdigit|isspace|isalnum|isxdigit|isupper|islower|isprint|ispunct|iscntrl|isgraph|isblank")
set(patterns
  "<cctype>"
  "<ctype\\.h>"
  "std::(${functions})[ \t]*\\("
  "(^|[^_A-Za-z0-9.>:])(${functions})[ \t]*\\(")

# base/ holds the locale-free rules (its tests compare them with <cctype> under a Turkish
# locale); platform/ wraps the system's own interfaces.
set(allowed "^(base|platform)/|^build[^/]*/|^\\.")

# Only the source folders are walked: a build folder inside the tree may be large.
file(GLOB tops RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(sources "")
foreach(top IN LISTS tops)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${top}" OR "${top}/" MATCHES "${allowed}")
    continue()
  endif()
  file(GLOB_RECURSE found_here
    "${SOURCE_DIR}/${top}/*.cpp" "${SOURCE_DIR}/${top}/*.hpp" "${SOURCE_DIR}/${top}/*.h"
    "${SOURCE_DIR}/${top}/*.c")
  list(APPEND sources ${found_here})
endforeach()
list(LENGTH sources count)
scan_sources(found ROOT "${SOURCE_DIR}" SOURCES ${sources} PATTERNS ${patterns})
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()
if(found)
  message(FATAL_ERROR
    "These lines use the locale's character functions; use base/ascii.hpp or base/utf8.hpp:\n${found}")
endif()
message(STATUS "${count} sources checked, none uses the locale's character functions")
