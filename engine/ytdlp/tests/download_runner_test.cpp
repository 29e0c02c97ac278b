/*
 * Tests ytdlp_download against a loopback test server. The real yt-dlp runs through an adapter
 * script that logs its arguments, and uses the server as its proxy to fetch a served page and
 * clip. Shell scripts written into yt-dlp's place drive each exit outcome. Each run blocks on the
 * test runtime and returns the result together with the last progress the watch channel held. The
 * cases cover a finished download, the tool's failure reason, a stop mid-download, how the
 * finished file is found, and refusals before any child starts.
 */
#include "engine/ytdlp/download_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/ytdlp/tests/tool_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;
using namespace ::testing;
using ::testing::HasSubstr;

// A Facebook video link; yt-dlp reaches it through the loopback server acting as its proxy.
constexpr const char* kLink = "http://www.facebook.com/somepage/videos/987/";

// Serves the clip and an HTML page whose video tag points at it. Writes a deno script that exits
// at once, so the tools check finds deno.
class DownloadRunnerTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        server_.serve_file("/clip.mp4", test_clip(), {.content_type = "video/mp4"});
        server_.serve_body("/somepage/videos/987/",
                           "<html><head><title>My clip</title></head><body>"
                           "<video src=\"/clip.mp4\"></video></body></html>",
                           "text/html; charset=utf-8");
        write_script(tools() / "deno", "exit 0");
    }

    // The proxy is the server's base URL; that is how kLink's host reaches the served page.
    VideoToolPaths real_tools() {
        write_ytdlp_adapter(tools() / "yt-dlp", args_log());
        return with_proxy(video_tools_paths(base_, "/usr/bin/ffmpeg"), server_.base_url());
    }

    // No proxy is set, since these scripts make no requests.
    VideoToolPaths fake_tools(const std::string& script) {
        write_script(tools() / "yt-dlp", script);
        return video_tools_paths(base_, "/usr/bin/ffmpeg");
    }

    struct Run {
        YtdlpResult result;
        core::DownloadProgress last_progress;
    };

    // receiver.borrow(), read after the run ends, gives the last progress the download sent.
    Run run(VideoToolPaths tools, std::string link, std::string file_name,
            std::optional<std::string> cookie = std::nullopt, core::CancellationToken token = {}) {
        auto [sender, receiver] = core::Watch<core::DownloadProgress>::channel();
        auto result = runtime_.block_on(
            ytdlp_download(base_, std::move(link), folder(), std::move(file_name), std::move(tools),
                           std::move(cookie), token, std::move(sender), 0));
        return {std::move(result), receiver.borrow()};
    }

    fs::path folder() const { return base_ / "Video"; }

    test::TestServer server_;
};

// The "#quillmar=720" fragment becomes the "res:720" sort key, while the bare link is the last
// argument. Downloaded and total both end at the clip's size. The file named after "--cookies"
// must be gone once the run returns.
TEST_F(DownloadRunnerTest, RealYtdlpDownloadsThePageVideo) {
    auto [result, progress] = run(real_tools(), std::string(kLink) + "#quillmar=720", "Clip.mp4",
                                  std::string("a=1; b=2"));
    ASSERT_TRUE(result) << result.error().to_string();
    const auto* completed = std::get_if<core::Completed>(&*result);
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->path, folder() / "Clip.mp4");
    EXPECT_EQ(fs::file_size(completed->path), fs::file_size(test_clip()));
    EXPECT_EQ(progress.downloaded, fs::file_size(test_clip()));
    EXPECT_EQ(progress.total, fs::file_size(test_clip()));
    EXPECT_EQ(progress.connections, 1u);

    const auto args = recorded_args();
    EXPECT_THAT(args, Contains("res:720,fps,vcodec:h264,ext:mp4:m4a"));
    EXPECT_THAT(args, Contains("--proxy"));
    EXPECT_EQ(args.back(), kLink);
    const auto cookies = std::find(args.begin(), args.end(), "--cookies");
    ASSERT_NE(cookies, args.end());
    EXPECT_FALSE(fs::exists(cookies[1])) << "the cookie file outlived the run";
    EXPECT_GE(server_.request_count("/clip.mp4"), 1u);
}

// With the page removed, the server answers 404. The error must be a Tool error that carries that
// status without the "ERROR:" prefix, and it must not be transient.
TEST_F(DownloadRunnerTest, RealYtdlpFailureGivesItsReason) {
    server_.remove("/somepage/videos/987/");
    auto [result, progress] = run(real_tools(), kLink, "Clip.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), core::DownloadError::Kind::Tool);
    EXPECT_THAT(result.error().to_string(), HasSubstr("404"));
    EXPECT_THAT(result.error().to_string(), Not(HasSubstr("ERROR:")));
    EXPECT_FALSE(result.error().is_transient());
}

// The server stalls the clip for a minute after 20000 bytes, so the stopper thread sees a partial
// Clip.* file and cancels. The run must end as Stopped, not as an error: yt-dlp gone, the partial
// file kept, and no "cookies-" file left in the tools folder.
TEST_F(DownloadRunnerTest, StopKillsYtdlpAndKeepsPartialFiles) {
    server_.add_fault("/clip.mp4",
                      {.stall_for = std::chrono::seconds(60), .stall_after_bytes = 20000});
    core::CancellationToken token;
    auto partial_files = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder(), ec)) {
            if (entry.path().filename().string().starts_with("Clip.")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    };
    std::thread stopper([&] {
        // Stop once yt-dlp has written part of the video (bounded wait).
        for (int i = 0; i < 3000 && partial_files().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        token.cancel();
    });
    auto [result, progress] = run(real_tools(), kLink, "Clip.mp4", std::string("a=1"), token);
    stopper.join();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(std::holds_alternative<core::Stopped>(*result));
    EXPECT_FALSE(process_running_with(base_.string())) << "yt-dlp still runs";
    EXPECT_FALSE(partial_files().empty()) << "the partial download was removed";
    for (const auto& entry : fs::directory_iterator(tools())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("cookies-"));
    }
}

// Each case writes a fake yt-dlp and preset files, then checks the finished path or the exact
// error text. A QMFILE naming a missing file falls back to a present file with the requested stem
// (Clip.webm). A present QMFILE file wins over Clip.mp4. An exit 0 with nothing found is an error.
// The last ERROR: line's message beats later stderr lines. Stdout text alone, or a killed process,
// gives "yt-dlp failed".
TEST_F(DownloadRunnerTest, OutcomesOfFinishedRuns) {
    struct Case {
        std::string script;
        std::vector<std::string> files_present;
        std::optional<std::string> completed;  // file name, or the error text
        std::string error;
    } cases[] = {
        {"echo 'QMFILE " + (base_ / "Video" / "gone.mp4").string() + "'; exit 0",
         {"Clip.webm"},
         "Clip.webm",
         ""},
        {"echo 'QMFILE " + (base_ / "Video" / "named.mkv").string() + "'; exit 0",
         {"named.mkv", "Clip.mp4"},
         "named.mkv",
         ""},
        {"exit 0", {}, std::nullopt, "yt-dlp finished but the video file was not found"},
        {"echo 'ERROR: [youtube] abc: Video unavailable' >&2; exit 1",
         {},
         std::nullopt,
         "Video unavailable"},
        {"echo 'QMP 5 10 NA x'; exit 1", {}, std::nullopt, "yt-dlp failed"},
        // A usage error has no "ERROR:" line: the last words of the error output tell why.
        {"echo 'Usage: yt-dlp [OPTIONS] URL [URL...]' >&2; echo >&2; "
         "echo 'yt-dlp: error: no such option: --color' >&2; echo ' ' >&2; "
         "echo 'words on the standard output'; exit 2",
         {},
         std::nullopt,
         "yt-dlp: error: no such option: --color"},
        {"echo 'WARNING: [x] y: slow' >&2; echo 'ERROR: [x] y: gone' >&2; echo 'last' >&2; exit 1",
         {},
         std::nullopt,
         "gone"},
        {"kill -9 $$", {}, std::nullopt, "yt-dlp failed"},
    };
    // The folder is recreated for every case, so files from one case never satisfy another.
    for (const auto& c : cases) {
        fs::remove_all(folder());
        fs::create_directories(folder());
        for (const auto& name : c.files_present) {
            write_text(folder() / name, "x");
        }
        auto [result, progress] = run(fake_tools(c.script), kLink, "Clip.mp4");
        if (c.completed) {
            ASSERT_TRUE(result) << c.script << ": " << result.error().to_string();
            EXPECT_EQ(std::get<core::Completed>(*result).path, folder() / *c.completed) << c.script;
        } else {
            ASSERT_FALSE(result) << c.script;
            EXPECT_EQ(result.error().to_string(), c.error) << c.script;
        }
    }
}

// Four refusals. Empty tool paths give the install message and create no folder. A non-video link
// is turned away. A file standing where the save folder should be gives an Io error. A yt-dlp
// without execute permission cannot be started.
TEST_F(DownloadRunnerTest, RefusedBeforeAnythingRuns) {
    auto [no_tool, p1] = run(VideoToolPaths{}, kLink, "Clip.mp4");
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().to_string(),
              "YouTube support is not installed. Add the link again to install it.");
    EXPECT_FALSE(fs::exists(folder()));

    auto [not_video, p2] = run(fake_tools("exit 0"), "https://example.com/a.mp4", "a.mp4");
    ASSERT_FALSE(not_video);
    EXPECT_EQ(not_video.error().to_string(), "not a video link yt-dlp can download");

    write_text(base_ / "blocker", "a file where the folder should be");
    // Calls ytdlp_download directly, because its save folder lies under the blocking file rather
    // than the fixture's folder().
    auto [no_folder, p3] = runtime_.block_on([&]() -> asio::awaitable<std::pair<YtdlpResult, int>> {
        auto [tx, rx] = core::Watch<core::DownloadProgress>::channel();
        co_return std::pair{
            co_await ytdlp_download(base_, kLink, base_ / "blocker" / "x", "a.mp4",
                                    fake_tools("exit 0"), std::nullopt, {}, std::move(tx), 0),
            0};
    }());
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind(), core::DownloadError::Kind::Io);
    EXPECT_THAT(no_folder.error().to_string(), StartsWith("file I/O error: "));

    // Leaving only owner read removes the execute bit, so starting yt-dlp fails.
    fs::permissions(tools() / "yt-dlp", fs::perms::owner_read);
    auto [cannot_start, p4] = run(video_tools_paths(base_, ""), kLink, "a.mp4");
    ASSERT_FALSE(cannot_start);
    EXPECT_THAT(cannot_start.error().to_string(), StartsWith("could not start yt-dlp: "));
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
