#pragma once
// Test harness: loads the real libquillmar_bridge.so with dlopen and stands in for the UI
// runtime with the recording post function of recorded_ports.hpp.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/bridge/quillmar_bridge.h"
#include "engine/bridge/tests/message_values.hpp"
#include "engine/bridge/tests/recorded_ports.hpp"

namespace quillmar::engine::bridge::testing {

struct Library {
    bridge_content_hash_fn content_hash;
    bridge_dispatch_sync_fn dispatch_sync;
    bridge_dispatch_async_fn dispatch_async;
    bridge_buffer_new_fn buffer_new;
    bridge_buffer_resize_fn buffer_resize;
    bridge_buffer_free_fn buffer_free;
    bridge_free_sync_result_fn free_sync_result;
    bridge_store_post_object_fn store_post_object;
    bridge_init_ui_api_fn init_ui_api;
    bridge_create_shutdown_callback_fn create_shutdown_callback;
    bridge_free_typed_buffer_fn free_typed_buffer;
};

template <class F>
F symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("missing export ") + name);
    }
    return reinterpret_cast<F>(address);
}

// Loaded once per process and never unloaded, as the UI does.
inline const Library& library() {
    static const Library lib = [] {
        void* handle = dlopen(QUILLMAR_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        }
        return Library{
            symbol<bridge_content_hash_fn>(handle, "bridge_content_hash"),
            symbol<bridge_dispatch_sync_fn>(handle, "bridge_dispatch_sync"),
            symbol<bridge_dispatch_async_fn>(handle, "bridge_dispatch_async"),
            symbol<bridge_buffer_new_fn>(handle, "bridge_buffer_new"),
            symbol<bridge_buffer_resize_fn>(handle, "bridge_buffer_resize"),
            symbol<bridge_buffer_free_fn>(handle, "bridge_buffer_free"),
            symbol<bridge_free_sync_result_fn>(handle, "bridge_free_sync_result"),
            symbol<bridge_store_post_object_fn>(handle, "bridge_store_post_object"),
            symbol<bridge_init_ui_api_fn>(handle, "bridge_init_ui_api"),
            symbol<bridge_create_shutdown_callback_fn>(handle, "bridge_create_shutdown_callback"),
            symbol<bridge_free_typed_buffer_fn>(handle, "bridge_free_typed_buffer"),
        };
    }();
    return lib;
}

// An argument buffer in the engine's allocator holding `bytes`.
struct Arguments {
    std::uint8_t* data;
    std::int32_t length;
};

inline Arguments arguments(const Bytes& bytes) {
    auto length = static_cast<std::int32_t>(bytes.size());
    std::uint8_t* data = library().buffer_new(length);
    if (length > 0) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    return {data, length};
}

// A synchronous call; the result is copied out and released as the UI does.
inline Bytes call_sync(std::int32_t id, const Bytes& args = {}, int data_length_delta = 0) {
    Arguments a = arguments(args);
    QuillmarSyncResult result =
        library().dispatch_sync(id, a.data, a.length, a.length + data_length_delta);
    Bytes reply(result.data, result.data + result.length);
    library().free_sync_result(result);
    return reply;
}

// An asynchronous call: returns the first message on a fresh reply port.
inline Bytes call_async(std::int32_t id, const Bytes& args = {}, int data_length_delta = 0) {
    std::int64_t port = Ports::instance().open();
    Arguments a = arguments(args);
    library().dispatch_async(id, port, a.data, a.length, a.length + data_length_delta);
    auto messages = Ports::instance().wait(port);
    return messages.empty() ? Bytes{} : messages.front();
}

inline Bytes string_bytes(const std::string& text) {
    Bytes b(4);
    auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// The library opens one download manager per process, as the UI starts it once, and never closes
// it. A test that opens its own manager (or needs none yet) so needs a process of its own: ctest
// gives every test one; when other tests share this process, the test runs again, alone, in a
// new process of this program, and here only reports how that went. True when the test goes on
// in this process.
inline bool in_a_process_of_its_own() {
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() == 1) {
        return true;
    }
    const auto* test = unit.current_test_info();
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string brief = "--gtest_brief=1";
    char* argv[] = {program.data(), filter.data(), brief.data(), nullptr};
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
        rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "failed in a process of its own (its output is above)";
    return false;
}

}  // namespace quillmar::engine::bridge::testing
