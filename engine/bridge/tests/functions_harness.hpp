#pragma once
// Shared by the function tests linked with the bridge's objects: calls through the bridge's
// dispatchers with encoded arguments and decoded replies, read from the recorded ports, and the
// real manager of this process on a temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/api/codec.hpp"
#include "engine/bridge/dispatch.hpp"
#include "engine/bridge/messaging.hpp"
#include "engine/bridge/tests/message_values.hpp"
#include "engine/bridge/tests/recorded_ports.hpp"
#include "engine/manager/manager_slot.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine::bridge::testing {

namespace fs = std::filesystem;

// ---- calls as the UI makes them -----------------------------------------------------------------

inline std::uint8_t* engine_buffer(const Bytes& bytes) {
    std::uint8_t* data = buffer_new(static_cast<std::int32_t>(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    return data;
}

// A synchronous call; the result is copied out and released as the UI does.
inline Bytes call_sync(std::int32_t id, const Bytes& args = {}) {
    const auto length = static_cast<std::int32_t>(args.size());
    QuillmarSyncResult result = dispatch_sync(id, engine_buffer(args), length, length);
    Bytes reply(result.data, result.data + result.length);
    std::free(result.data);
    return reply;
}

// Starts an asynchronous call and returns its reply port.
inline std::int64_t start_async(std::int32_t id, const Bytes& args = {}) {
    static const bool stored = [] {
        store_post_function(&Ports::post);
        return true;
    }();
    (void)stored;
    const std::int64_t port = Ports::instance().open();
    const auto length = static_cast<std::int32_t>(args.size());
    dispatch_async(id, port, engine_buffer(args), length, length);
    return port;
}

// An asynchronous call: the first message on its reply port, empty when none came.
inline Bytes call_async(std::int32_t id, const Bytes& args = {}) {
    auto replies = Ports::instance().wait(start_async(id, args));
    return replies.empty() ? Bytes{} : replies.front();
}

// Opens a stream: returns {reply port, stream port}.
inline std::pair<std::int64_t, std::int64_t> open_stream(std::int32_t id) {
    const std::int64_t stream = Ports::instance().open();
    return {start_async(id, encode(std::to_string(stream))), stream};
}

// The first line of an error reply; "<success>" for a success.
inline std::string error_of(const Bytes& message) {
    if (!message.empty() && message[0] == 0) {
        return "<success>";
    }
    EXPECT_EQ(message.empty() ? -1 : message[0], 1) << "not an error message";
    return first_line(text_of(message));
}

// The outcome of a reply: "ok" for a success, else the error's (or panic's) first line.
inline std::string outcome(const Bytes& reply) {
    if (reply.empty()) {
        return "<no reply>";
    }
    if (reply[0] == 0) {
        return "ok";
    }
    return (reply[0] == 3 ? "panic: " : "") + first_line(text_of(reply));
}

// ---- the engine on a temporary folder -----------------------------------------------------------

// One folder per test process, holding the data folder, the downloads folder and the
// configuration home (autostart entry, data-protection key). Removed at the end.
class TestFolder : public ::testing::Environment {
  public:
    static const fs::path& root() {
        static const fs::path path = [] {
            fs::path made = folder().emplace("quillmar-functions-").path();
            fs::create_directories(made / "config");
            ::setenv("XDG_CONFIG_HOME", (made / "config").c_str(), 1);
            for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                     "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
                ::unsetenv(name);
            }
            return made;
        }();
        return path;
    }
    void TearDown() override { folder().reset(); }

  private:
    static std::optional<quillmar::test::TempDir>& folder() {
        static std::optional<quillmar::test::TempDir> made;
        return made;
    }
};

[[maybe_unused]] inline auto* const test_folder =
    ::testing::AddGlobalTestEnvironment(new TestFolder);

inline fs::path data_dir() {
    return TestFolder::root() / "data";
}
inline fs::path downloads_dir() {
    return TestFolder::root() / "downloads";
}
inline fs::path autostart_entry() {
    return TestFolder::root() / "config" / "autostart" / "quillmar.desktop";
}

// The post function and the manager of this process (the slot is filled once per process;
// `options` count only for the first start).
inline std::shared_ptr<Manager> start_engine(const ManagerOptions& options = {}) {
    store_post_function(&Ports::post);
    if (auto manager = engine::current_manager()) {
        return manager;
    }
    auto started = engine::init_manager(data_dir().string(), downloads_dir().string(), options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().one_line());
    return engine::current_manager();
}

// A test on the manager of this process.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager_ = start_engine();
        ASSERT_NE(manager_, nullptr);
    }

    std::shared_ptr<Manager> manager_;
};

}  // namespace quillmar::engine::bridge::testing
