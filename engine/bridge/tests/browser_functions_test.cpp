// The browser and system functions through the real engine library, as the UI calls them, with
// the real browser host program talking to the socket server that watch_incoming starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/api/records.hpp"
#include "engine/bridge/tests/bridge_harness.hpp"
#include "ipc/tests/process_helpers.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::Process;
using quillmar::testing::TempFolder;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)} +
           body;
}

std::optional<std::string> read_frame(Process& host) {
    auto prefix = host.read_stdout(4);
    if (!prefix) {
        return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(prefix->data());
    return host.read_stdout(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
}

class BrowserTopicsThroughTheLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_a_process_of_its_own()) {
            GTEST_SKIP() << "ran in a process of its own";
        }
        fs::create_directory(folder_ / "run");
        fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("USERNAME", "library.test", 1);
        library().store_post_object(&Ports::post);
    }

    TempFolder folder_{"quillmar-library-"};
};

TEST_F(BrowserTopicsThroughTheLibrary, TheUiStartUpAndABrowserDownload) {
    const fs::path host_program = fs::path(QUILLMAR_BRIDGE_PATH).parent_path() / "quillmar-host";
    ASSERT_TRUE(fs::exists(host_program)) << "build quillmar-host first";

    // The start-up of the first instance.
    const Bytes data_dir = string_bytes((folder_ / "data").string());
    EXPECT_EQ(call_sync(5, data_dir), (Bytes{0, 1}));  // claim_single_instance
    EXPECT_EQ(call_sync(5, data_dir), (Bytes{0, 1}));
    // The UI's stream opened before the manager is refused, but kept open in its slot until a
    // later stream replaces it.
    const std::int64_t early = Ports::instance().open();
    const Bytes refused = call_async(42, string_bytes(std::to_string(early)));
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], 1);
    EXPECT_EQ(first_line(text_of(refused)), "download manager is not initialized");
    EXPECT_TRUE(Ports::instance().now(early).empty());
    EXPECT_EQ(call_sync(12, concat(string_bytes((folder_ / "data").string()),
                                   string_bytes((folder_ / "downloads").string()))),
              (Bytes{0, 0}));  // nothing to tell
    const std::int64_t stream = Ports::instance().open();
    EXPECT_EQ(call_async(42, string_bytes(std::to_string(stream))), Bytes{0});
    EXPECT_EQ(Ports::instance().wait_closed(early), std::vector<Bytes>{Bytes{2}});

    // A later start asks this one to show itself: the UI's stream gets the request.
    EXPECT_EQ(call_sync(8), (Bytes{0, 1}));  // forward_to_running_app
    auto items = Ports::instance().wait(stream, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(value_of<api::IncomingRequest>(items[0]).kind, api::IncomingKind::show_window);

    // The browser hands a link to the host, the host to us, the person answers.
    Process host({host_program.string()}, quillmar::testing::environment_with({}));
    host.write(frame(R"({"type":"ping"})"));
    EXPECT_EQ(read_frame(host),
              R"({"ok":true,"error":null,"app_version":"0.1.0","use_browser":false})");
    host.write(frame(R"({"type":"download","url":" https://e.test/a.zip ","file_name":"a.zip",)"
                     R"("user_agent":"UA/1","source":"context_menu"})"));
    items = Ports::instance().wait(stream, 2);
    ASSERT_EQ(items.size(), 2u);
    const auto request = value_of<api::IncomingRequest>(items[1]);
    EXPECT_EQ(request.url, "https://e.test/a.zip");
    EXPECT_EQ(request.file_name, "a.zip");
    EXPECT_EQ(request.headers, (std::vector<api::HttpHeader>{{"User-Agent", "UA/1"}}));
    EXPECT_TRUE(request.browser_can_download);
    EXPECT_EQ(call_sync(25, encode(request.id, api::IncomingReply::use_browser)), Bytes{0});
    EXPECT_EQ(read_frame(host),
              R"({"ok":true,"error":null,"app_version":"0.1.0","use_browser":true})");
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);

    // The remaining system functions answer through the library too. This test program has no
    // host beside it, so the registration reports that.
    const auto registration = value_of<api::BrowserIntegration>(call_sync(21));
    EXPECT_EQ(registration.error, "quillmar-host is missing next to the app");
    EXPECT_EQ(call_sync(18, {0, 0, 0, 0}), Bytes{0});  // perform_power_action nothing
    EXPECT_EQ(call_sync(18, {4, 0, 0, 0})[0], 3);      // an index past shut_down
    EXPECT_EQ(call_sync(40)[0], 0);                    // video_tools_info
    EXPECT_EQ(call_sync(7, string_bytes(" "))[0], 0);  // find_ffmpeg
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
