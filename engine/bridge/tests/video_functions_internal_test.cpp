// A video through the engine's API as the UI gets it: the link's probe, then its download run
// by the real yt-dlp (its generic extractor, on a page served on 127.0.0.1) with progress in
// the list, under the name the probe suggested, picture and sound merged by the real ffmpeg.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/bridge/tests/download_functions_fixture.hpp"
#include "engine/ytdlp/loopback_pages.hpp"
#include "engine/ytdlp/tests/tool_fixture.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

using api::DownloadKind;
using api::DownloadStatus;
using api::HttpHeader;
using api::StartMode;
using ::testing::StartsWith;

constexpr std::int32_t kProbeUrl = 20;

class StopAtExit : public ::testing::Environment {
  public:
    void TearDown() override { (void)call_async(kShutdown); }
};
const auto* const stop_at_exit = ::testing::AddGlobalTestEnvironment(new StopAtExit);

TEST(VideoThroughTheApi, ProbedThenDownloadedByTheRealYtdlpWithProgress) {
    ytdlp::set_loopback_video_pages(true);
    manager();
    // yt-dlp and ffmpeg are Debian's, on the search path; Deno only has to be there.
    ytdlp::tooltest::write_script(data_dir() / "tools" / "deno", "exit 0");
    quillmar::test::TestServer server;
    const std::string page = ytdlp::tooltest::serve_video_page(server, "Holiday clip");
    // Slow enough that the list shows the download on its way.
    for (const char* piece :
         {"stream_0_0.ts", "stream_0_1.ts", "stream_1_0.ts", "stream_1_1.ts", "stream_1_2.ts"}) {
        server.add_fault(std::string("/media/hls/") + piece, {.throttle_bytes_per_second = 16384});
    }

    const auto info = value_of<api::UrlInfo>(call_async(
        kProbeUrl, encode(page, std::vector<HttpHeader>{}, std::optional<std::string>())));
    ASSERT_FALSE(info.needs_tools);
    EXPECT_EQ(info.kind, DownloadKind::ytdlp);
    EXPECT_THAT(info.file_name, StartsWith("Holiday clip"));
    ASSERT_FALSE(info.variants.empty());
    const api::StreamVariant& best = info.variants.front();
    EXPECT_THAT(best.label, StartsWith("144p"));

    const fs::path folder = fresh_folder("video");
    const auto id = value_of<std::int64_t>(
        call_sync(kAdd, encode(best.url, std::optional<std::string>(info.file_name),
                               std::optional<std::string>(folder.string()), StartMode::now,
                               DownloadKind::ytdlp, std::vector<HttpHeader>{})));

    // Watched through the list, as the UI does.
    bool seen_on_its_way = false;
    std::optional<api::DownloadItem> last;
    // Until it ends; the limit guards against a hang only.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
        last = listed(id);
        ASSERT_TRUE(last);
        if (last->status == DownloadStatus::downloading && last->downloaded > 0 && last->total &&
            last->downloaded < *last->total) {
            seen_on_its_way = true;
        }
        if (last->status == DownloadStatus::completed || last->status == DownloadStatus::failed) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(last->status, DownloadStatus::completed) << last->error.value_or("");
    EXPECT_TRUE(seen_on_its_way) << "no progress was shown while it downloaded";
    EXPECT_EQ(last->file_name, info.file_name);
    const fs::path file = folder / last->file_name;
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(last->downloaded, static_cast<std::int64_t>(fs::file_size(file)));
    auto streams = platform::run_to_completion(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                  file.string()}});
    ASSERT_TRUE(streams && streams->status.success());
    EXPECT_EQ(streams->stdout_text, "video\naudio\n");
    ytdlp::set_loopback_video_pages(false);
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
