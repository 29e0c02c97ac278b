# Shared compile settings and the helpers every folder uses.
include_guard(GLOBAL)
include(GoogleTest)

option(QUILLMAR_WERROR "Treat warnings as errors" OFF)
option(QUILLMAR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)   # static libraries end up inside shared ones
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_library(quillmar_options INTERFACE)
add_library(quillmar::options ALIAS quillmar_options)
target_compile_features(quillmar_options INTERFACE cxx_std_23)
target_compile_options(quillmar_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  # g++ 12 reports variants and std::function inside standard containers as maybe-uninitialized
  # once inlining starts; the reports are false and differ between optimisation levels.
  -Wno-maybe-uninitialized
  $<$<BOOL:${QUILLMAR_WERROR}>:-Werror>)
target_compile_definitions(quillmar_options INTERFACE ASIO_NO_DEPRECATED)
if(QUILLMAR_SANITIZE)
  target_compile_options(quillmar_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quillmar_options INTERFACE -fsanitize=address,undefined)
  # LeakSanitizer crashes at exit on dynamic thread-locals of libraries loaded with dlopen
  # (the engine library, the UI); static TLS avoids it.
  target_compile_options(quillmar_options INTERFACE -ftls-model=initial-exec)
endif()

# The formatting of every tracked C++ file against .clang-format (Debian's clang-format 14).
# Registered always, run only when switched on: the tree is not formatted yet.
option(QUILLMAR_FORMAT_CHECK "Run the clang-format check among the unit tests" OFF)
add_test(NAME clang_format_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format)
set_tests_properties(clang_format_check PROPERTIES LABELS unit TIMEOUT 300)
if(NOT QUILLMAR_FORMAT_CHECK)
  set_tests_properties(clang_format_check PROPERTIES DISABLED ON)
endif()

# Where the runnable tree is assembled: programs, the engine library and data/ side by side.
set(QUILLMAR_DIST_DIR ${PROJECT_BINARY_DIR}/dist)

# quillmar_add_gtest(<name> LABEL <unit|integration|gui> SOURCES ... [LIBS ...] [TIMEOUT s] [PROPERTIES ...])
# One executable per group of related tests; each test case becomes its own CTest test.
function(quillmar_add_gtest name)
  cmake_parse_arguments(arg "" "LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT arg_LABEL)
    set(arg_LABEL unit)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE quillmar::options GTest::gtest GTest::gmock GTest::gtest_main ${arg_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${arg_LABEL} TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
endfunction()
