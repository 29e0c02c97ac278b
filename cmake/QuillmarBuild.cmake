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
# Asio's configuration, for every file alike: one allocation strategy everywhere (otherwise
# include order decides it and ASan reports alloc-dealloc mismatches across translation units),
# and the same macros wherever the precompiled Asio headers are reused.
target_compile_definitions(quillmar_options INTERFACE
  ASIO_STANDALONE ASIO_HAS_CO_AWAIT ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_NO_DEPRECATED)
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
option(QUILLMAR_FORMAT_CHECK "Run the clang-format check among the unit tests" ON)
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
  set_property(TARGET ${name} PROPERTY QUILLMAR_GTEST ON)  # picks the test precompiled header
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${arg_LABEL} TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
endfunction()

# ---- precompiled headers ---------------------------------------------------------------------
# Most of a clean build parses the same outside headers (Asio's coroutines, JSON, GoogleTest, Qt)
# again for every file. They are precompiled once per kind of compile and reused by every target
# whose flags match; quillmar_precompile_headers() at the end of the top-level CMakeLists assigns
# them, so a folder's CMakeLists needs nothing for it. GCC refuses a precompiled header built
# with other code-generation flags (-fPIC for libraries, -fPIE for programs, visibility,
# TLS model); CMake compiles with -Winvalid-pch, so under QUILLMAR_WERROR a mismatch fails the
# build instead of silently parsing everything again.
option(QUILLMAR_PCH "Precompile the outside headers most files include" ON)

set(QUILLMAR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)
set(QUILLMAR_PCH_TEST_HEADERS <gtest/gtest.h>)
set(QUILLMAR_PCH_QT_HEADERS
  <QApplication> <QDialog> <QDir> <QHBoxLayout> <QLabel> <QLineEdit> <QMenu> <QObject>
  <QPainter> <QPointer> <QPushButton> <QString> <QTimer> <QVBoxLayout> <QWidget>)
# Below this many sources a target with flags of its own gains less than its own header costs.
set(QUILLMAR_PCH_OWN_MIN_SOURCES 4)

# quillmar_targets_below(): every target defined below a folder.
include(${CMAKE_CURRENT_LIST_DIR}/QuillmarTargetGraph.cmake)

# An object library that only holds a precompiled header, compiled like a library (`lib`, -fPIC)
# or like a program (`exe`, -fPIE) with the given libraries' usage requirements.
function(_quillmar_pch_donor name kind)
  cmake_parse_arguments(arg "" "" "HEADERS;LIBS" ${ARGN})
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// holds the precompiled header only\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE quillmar::options ${arg_LIBS})
  if(kind STREQUAL "exe")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
endfunction()

function(quillmar_precompile_headers)
  if(NOT QUILLMAR_PCH)
    return()
  endif()
  set(qt_libs Qt6::Core Qt6::Gui Qt6::Widgets)
  set(common ${QUILLMAR_PCH_HEADERS})
  set(with_qt ${QUILLMAR_PCH_HEADERS} ${QUILLMAR_PCH_QT_HEADERS})
  set(test ${QUILLMAR_PCH_HEADERS} ${QUILLMAR_PCH_TEST_HEADERS})
  set(qt_test ${with_qt} ${QUILLMAR_PCH_TEST_HEADERS})
  _quillmar_pch_donor(quillmar_pch_lib lib HEADERS ${common})
  _quillmar_pch_donor(quillmar_pch_test exe HEADERS ${test} LIBS GTest::gtest)
  _quillmar_pch_donor(quillmar_pch_qt_test exe HEADERS ${qt_test} LIBS GTest::gtest ${qt_libs})

  quillmar_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    if(target MATCHES "^quillmar_pch_")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(own_pch ${target} PRECOMPILE_HEADERS)
    get_target_property(own_pch_from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR NOT links MATCHES "quillmar(::|_)options" OR own_pch OR own_pch_from)
      continue()
    endif()
    # Qt's macros reach the headers: a target gets the Qt variant when it has all of Qt's
    # GUI libraries, none when it has only some.
    set(qt OFF)
    if(links MATCHES "Qt6::Widgets|quillmar(::|_)ui")
      set(qt ON)
    elseif(links MATCHES "Qt6::")
      continue()
    endif()
    get_target_property(gtest ${target} QUILLMAR_GTEST)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(options OR visibility)
      # Flags of its own: a header of its own, when it pays.
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.cpp$")
      list(LENGTH sources count)
      if(count GREATER_EQUAL QUILLMAR_PCH_OWN_MIN_SOURCES)
        if(qt)
          target_precompile_headers(${target} PRIVATE ${with_qt})
        else()
          target_precompile_headers(${target} PRIVATE ${common})
        endif()
      endif()
    elseif(type STREQUAL "EXECUTABLE")
      # Programs other than test executables are single files.
      if(gtest AND qt)
        target_precompile_headers(${target} REUSE_FROM quillmar_pch_qt_test)
      elseif(gtest)
        target_precompile_headers(${target} REUSE_FROM quillmar_pch_test)
      endif()
    elseif(NOT qt)
      # The Qt libraries have flags of their own (above); a shared Qt header for libraries
      # would serve almost no file.
      target_precompile_headers(${target} REUSE_FROM quillmar_pch_lib)
    endif()
  endforeach()
endfunction()
