// The download functions through the real libquillmar_bridge.so, loaded with dlopen as the UI
// loads it: refused before init_manager, then a download's whole life with the manager open.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/bridge/tests/bridge_harness.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

namespace fs = std::filesystem;
using api::DownloadKind;
using api::DownloadStatus;
using api::HttpHeader;
using api::StartMode;

std::vector<api::DownloadItem> list() {
    return value_of<std::vector<api::DownloadItem>>(call_sync(14));
}

class DownloadTopicsLibrary : public ::testing::Test {
  protected:
    // The temporary folder is made once for the whole suite, so the config home and the data and
    // downloads folders made under root_ outlive each test and are removed only when folder_ is
    // reset.
    static void SetUpTestSuite() {
        folder_.emplace("quillmar-download-lib-");
        root_ = folder_->path();
        // The key of the stored-header protection goes here, not into the real config folder.
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        library().store_post_object(&Ports::post);
    }
    static void TearDownTestSuite() { folder_.reset(); }
    void SetUp() override {
        // The opening refusals only hold while no manager has been opened in this process, so the
        // test runs only when it has the process to itself.
        if (!in_a_process_of_its_own()) {
            GTEST_SKIP() << "ran in a process of its own";
        }
    }
    static inline std::optional<quillmar::test::TempDir> folder_;
    static inline fs::path root_;
};

TEST_F(DownloadTopicsLibrary, RefusedBeforeTheManagerThenAWholeLife) {
    const Bytes add_args =
        encode(std::string("https://example.com/files/report.pdf"), std::optional<std::string>(),
               std::optional<std::string>(), StartMode::paused, DownloadKind::file,
               std::vector<HttpHeader>{{"Cookie", "a=1"}});
    // Each of these ids, given arguments that would decode, must answer with status byte 1 and the
    // refusal text rather than a panic (3), because the manager check comes first.
    for (const auto& [id, args] :
         std::vector<std::pair<std::int32_t, Bytes>>{{1, add_args},
                                                     {14, {}},
                                                     {16, encode(std::int64_t{1})},
                                                     {22, encode(std::int64_t{1}, true)},
                                                     {38, {}}}) {
        const Bytes reply = call_sync(id, args);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 1) << id;
        EXPECT_EQ(first_line(text_of(reply)), "download manager is not initialized") << id;
    }
    EXPECT_EQ(first_line(text_of(call_async(37))), "download manager is not initialized");

    // Neither folder has to exist beforehand: the move later in the test creates its own target
    // folder.
    const fs::path data = root_ / "data";
    const fs::path downloads = root_ / "downloads";
    // Opening the manager on the two folders answers with success followed by one zero byte; every
    // call below depends on this having succeeded.
    ASSERT_EQ(call_sync(12, encode(data.string(), downloads.string())), (Bytes{0, 0}));

    const auto id = value_of<std::int64_t>(call_sync(1, add_args));
    auto items = list();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, id);
    EXPECT_EQ(items[0].file_name, "report.pdf");
    // The .pdf download is filed under a Documents subfolder of the downloads folder, not in the
    // folder itself.
    EXPECT_EQ(items[0].save_dir, (downloads / "Documents").string());
    EXPECT_EQ(items[0].status, DownloadStatus::paused);

    // With its flag set, this call moves the paused download to scheduled; pausing then returns it
    // to paused, so both changes are seen through the list.
    EXPECT_EQ(call_sync(31, encode(id, true)), Bytes{0});
    EXPECT_EQ(list()[0].status, DownloadStatus::scheduled);
    EXPECT_EQ(call_sync(16, encode(id)), Bytes{0});
    EXPECT_EQ(list()[0].status, DownloadStatus::paused);
    EXPECT_EQ(call_sync(33, encode(id, std::int64_t{65536})), Bytes{0});
    EXPECT_EQ(list()[0].speed_limit, 65536);
    EXPECT_EQ(call_sync(24, encode(id, std::string("Annual report.pdf"))), Bytes{0});
    EXPECT_EQ(call_sync(30, encode(id, std::string("https://example.com/v2/report.pdf"))),
              Bytes{0});

    // A part file is written under the new name so that the move has a file to carry; the check
    // after the move proves it went to the new folder.
    fs::create_directories(downloads / "Documents");
    std::ofstream(downloads / "Documents" / "Annual report.pdf.qmpart") << "part";
    const fs::path elsewhere = root_ / "elsewhere";
    // The move answers asynchronously, and the new file name and URL show up in the list only
    // together with the new folder.
    EXPECT_EQ(call_async(15, encode(id, elsewhere.string())), Bytes{0});
    EXPECT_TRUE(fs::exists(elsewhere / "Annual report.pdf.qmpart"));
    items = list();
    EXPECT_EQ(items[0].file_name, "Annual report.pdf");
    EXPECT_EQ(items[0].save_dir, elsewhere.string());
    EXPECT_EQ(items[0].url, "https://example.com/v2/report.pdf");

    // Removing with the flag set also deletes the part file, and the list becomes empty.
    EXPECT_EQ(call_sync(22, encode(id, true)), Bytes{0});
    EXPECT_TRUE(list().empty());
    EXPECT_FALSE(fs::exists(elsewhere / "Annual report.pdf.qmpart"));
    // These two ids were refused before the manager opened and now succeed.
    EXPECT_EQ(call_sync(38), Bytes{0});
    EXPECT_EQ(call_async(37), Bytes{0});
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
