# Fails when a source outside base/ and platform/ opens or writes a file with a raw system call
# (open, openat, creat, write, pwrite). Those calls live in base/, whose helpers retry EINTR,
# continue short writes, close on every path and replace files atomically; a copy elsewhere
# drifts from them. Tests may build fixtures with the raw calls.
#
# Qualified member calls (QFile::open, Connection::open) and member or stream calls (.write(,
# ->write() are not system calls and pass.
#
# Run as: cmake -DSOURCE_DIR=<project root> -P no_raw_file_calls.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/scan_sources.cmake)

set(before "(^|[^A-Za-z0-9_.>:])")
set(patterns
  # The global-scope call, whatever its arguments.
  "(^|[^A-Za-z0-9_>])::(open|openat|open64|creat|write|pwrite|pwrite64|pwritev|writev)\\("
  # Unqualified calls that are recognisably the system calls: open with O_ flags, write to a
  # descriptor, and the positioned writes, which nothing else is called.
  "${before}(open|openat|open64|creat)\\([^;]*O_[A-Z]"
  "${before}write\\(([A-Za-z_]*fd[A-Za-z_]*|STD(IN|OUT|ERR)_FILENO|[0-9]+) *,"
  "${before}(pwrite|pwrite64|pwritev)\\(")

set(checked_folders app core engine host ipc runner bench fuzz)
set(sources "")
foreach(folder IN LISTS checked_folders)
  file(GLOB_RECURSE found
    "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp"
    "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.c")
  list(APPEND sources ${found})
endforeach()
list(FILTER sources EXCLUDE REGEX "/tests/")
if(NOT sources)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()

scan_sources(found ROOT "${SOURCE_DIR}" SOURCES ${sources} PATTERNS ${patterns})
if(found)
  message(FATAL_ERROR
    "These lines open or write files with raw system calls; use the helpers in base/ "
    "(open_file, write_all, write_all_at, write_file_atomically, PartFile):\n${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources checked, no raw file call outside base/ and platform/")
