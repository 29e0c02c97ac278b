// Settings, the when-done action and the state streams through the real libquillmar_bridge.so,
// loaded with dlopen and started as the UI starts it (init_app, then init_manager).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <span>

#include "engine/api/codec.hpp"
#include "engine/bridge/tests/bridge_harness.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

namespace fs = std::filesystem;

class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_a_process_of_its_own()) {
            GTEST_SKIP() << "ran in a process of its own";
        }
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        library().store_post_object(&Ports::post);
        ASSERT_EQ(call_async(11), Bytes{0});  // init_app
        Bytes args = string_bytes((root_ / "data").string());
        Bytes downloads = string_bytes((root_ / "downloads").string());
        args.insert(args.end(), downloads.begin(), downloads.end());
        ASSERT_EQ(call_sync(12, args), (Bytes{0, 0}));  // init_manager, nothing to tell
    }
    quillmar::test::TempDir root_{"quillmar-loaded-"};
};

TEST_F(LoadedLibrary, SettingsWhenDoneAndStreamsAsTheUiUsesThem) {
    auto settings = value_of<api::Settings>(call_sync(9));
    EXPECT_EQ(settings.download_dir, (root_ / "downloads").string());
    EXPECT_EQ(settings.max_parallel, 3u);

    settings.max_parallel = 50;
    settings.proxy = "  ";
    ASSERT_EQ(call_sync(39, encode(settings)), Bytes{0});
    settings = value_of<api::Settings>(call_sync(9));
    EXPECT_EQ(settings.max_parallel, 10u);
    EXPECT_EQ(settings.proxy, "");

    // After init_app an error carries its call stack below its first line.
    settings.download_dir = "   ";
    const Bytes refused = call_sync(39, encode(settings));
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], 1);
    EXPECT_EQ(first_line(text_of(refused)), "download folder cannot be empty");
    EXPECT_NE(text_of(refused).find("\n\nStack backtrace:"), std::string::npos);
    // After the text, the setting it refused, by its field name.
    {
        api::Reader in(std::span<const std::uint8_t>(refused).subspan(1));
        (void)api::decode<std::string>(in);
        EXPECT_EQ(api::decode<api::SettingsRefusal>(in),
                  api::SettingsRefusal{std::string("download_dir")});
        EXPECT_EQ(in.remaining(), 0u);
    }

    ASSERT_EQ(call_sync(35, encode(api::PowerAction::sleep)), Bytes{0});
    EXPECT_EQ(call_sync(10), (Bytes{0, 2, 0, 0, 0}));

    // The download list comes at once: an empty list.
    const std::int64_t list = Ports::instance().open();
    EXPECT_EQ(call_async(41, string_bytes(std::to_string(list))), Bytes{0});
    EXPECT_EQ(Ports::instance().wait(list), (std::vector<Bytes>{{0, 0, 0, 0, 0}}));
    Ports::instance().close(list);

    const std::int64_t actions = Ports::instance().open();
    EXPECT_EQ(call_async(43, string_bytes(std::to_string(actions))), Bytes{0});
    EXPECT_TRUE(Ports::instance().now(actions).empty());
    Ports::instance().close(actions);
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
