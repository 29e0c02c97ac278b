# Every outside library, found once for the whole tree (all from Debian packages).
include_guard(GLOBAL)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(CURL 7.88 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
# Found here too so that the precompiled Qt headers (QuillmarBuild.cmake) can see its targets.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)

# Standalone Asio is header-only and ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
add_library(asio::asio ALIAS asio)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio's configuration macros sit on quillmar::options (QuillmarBuild.cmake), the same for
# every file.
target_link_libraries(asio INTERFACE Threads::Threads)
# g++ 12 pairs the inlined coroutine-frame operator new with the class operator delete and
# warns falsely once optimisation inlines them.
target_compile_options(asio INTERFACE -Wno-mismatched-new-delete)
