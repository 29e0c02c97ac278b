#include "engine/ytdlp/video_download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "engine/ytdlp/loopback_pages.hpp"

#include "engine/ytdlp/tests/tool_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;
using namespace ::testing;
using ::testing::HasSubstr;

// A video-site link, for the stand-in scripts.
constexpr const char* kLink = "https://www.facebook.com/somepage/videos/987/";

class VideoDownloadTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        set_loopback_video_pages(true);
        page_ = serve_video_page(server_, "My clip");
        write_script(tools() / "deno", "exit 0");
    }
    void TearDown() override {
        set_loopback_video_pages(false);
        ToolTest::TearDown();
    }

    // Debian's yt-dlp and ffmpeg, found on the search path as a user's would be.
    VideoToolPaths real_tools() {
        auto tools = video_tools_paths(base_, "");
        EXPECT_EQ(tools.yt_dlp, fs::path("/usr/bin/yt-dlp"));
        return tools;
    }

    VideoToolPaths fake_tools(const std::string& script) {
        write_script(tools() / "yt-dlp", script);
        return video_tools_paths(base_, "/usr/bin/ffmpeg");
    }

    struct Run {
        YtdlpResult result;
        core::DownloadProgress last_progress;
        std::vector<core::DownloadProgress> seen;  // every distinct value published
    };

    Run run(VideoToolPaths tools, std::string link, std::string file_name,
            std::optional<std::string> cookie = std::nullopt, core::CancellationToken token = {},
            std::optional<fs::path> into = std::nullopt) {
        auto [sender, receiver] = core::Watch<core::DownloadProgress>::channel();
        std::vector<core::DownloadProgress> seen;
        auto result = runtime_.block_on(
            [&](auto download) -> asio::awaitable<YtdlpResult> {
                using namespace asio::experimental::awaitable_operators;
                auto watch = [&]() -> asio::awaitable<void> {
                    while (auto value = co_await receiver.changed()) {
                        seen.push_back(*value);
                    }
                };
                auto both = co_await (std::move(download) && watch());
                co_return std::move(both);
            }(ytdlp_download(base_, std::move(link), into.value_or(folder()), std::move(file_name),
                               std::move(tools), std::move(cookie), token, std::move(sender), 0)));
        return {std::move(result), receiver.borrow(), std::move(seen)};
    }

    fs::path folder() const { return base_ / "Video"; }

    test::TestServer server_;
    std::string page_;
};

TEST_F(VideoDownloadTest, RealYtdlpDownloadsThePageVideoAndMergesItsStreams) {
    auto [result, progress, seen] = run(real_tools(), page_ + "#quillmar=720", "Clip.mp4");
    ASSERT_TRUE(result) << result.error().to_string();
    const auto* completed = std::get_if<core::Completed>(&*result);
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->path, folder() / "Clip.mp4");
    // Picture and sound came apart and were merged by ffmpeg into one file with both.
    EXPECT_GE(server_.request_count("/media/hls/stream_0.m3u8"), 1u);
    EXPECT_GE(server_.request_count("/media/hls/stream_1.m3u8"), 1u);
    auto probe = platform::run_to_completion(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                  completed->path.string()}});
    ASSERT_TRUE(probe && probe->status.success());
    EXPECT_EQ(probe->stdout_text, "video\naudio\n");
    // Progress lines were read: the published count grew to the bytes of both parts.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(seen.front().downloaded, seen.back().downloaded);
    EXPECT_GT(progress.downloaded, 0u);
    EXPECT_EQ(progress.connections, 1u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"Clip.mp4"});
}

TEST_F(VideoDownloadTest, RealYtdlpKeepsDollarsOfTitleAndFolder) {
    const fs::path into = base_ / "dl $HOME";
    auto [result, progress, seen] =
        run(real_tools(), page_, "Clip $HOME.mp4", std::nullopt, {}, into);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(std::get<core::Completed>(*result).path, into / "Clip $HOME.mp4");
    EXPECT_TRUE(fs::is_regular_file(into / "Clip $HOME.mp4"));
}

TEST_F(VideoDownloadTest, ProxyCredentialsStayOffTheCommandLine) {
    // A second loopback server is the proxy; it answers for the page's resources itself.
    test::TestServer proxy;
    serve_video_page(proxy, "My clip");
    proxy.add_fault("/media/hls/stream_0_1.ts", {.stall_for = std::chrono::seconds(60)});
    const std::string with_credentials =
        "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
    core::CancellationToken token;
    std::vector<std::string> command_lines;
    std::thread watcher([&] {
        proxy.wait_for_requests("/media/hls/stream_0_1.ts", 1, std::chrono::seconds(60));
        for (pid_t pid : processes_with_argument(base_.string())) {
            command_lines.push_back(read_text("/proc/" + std::to_string(pid) + "/cmdline"));
        }
        token.cancel();
    });
    auto [result, progress, seen] =
        run(with_proxy(real_tools(), with_credentials), page_, "Clip.mp4", std::nullopt, token);
    watcher.join();
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_FALSE(command_lines.empty()) << "yt-dlp was not seen running";
    for (const auto& line : command_lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    const auto pages = proxy.requests_for("/watch/page.html");
    ASSERT_FALSE(pages.empty()) << "yt-dlp did not go through the proxy";
    EXPECT_EQ(pages.front().header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(server_.request_count("/watch/page.html"), 0u);
}

TEST_F(VideoDownloadTest, RealYtdlpFailureGivesItsReason) {
    server_.remove("/watch/page.html");
    auto [result, progress, seen] = run(real_tools(), page_, "Clip.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), core::DownloadError::Kind::Tool);
    EXPECT_THAT(result.error().to_string(), HasSubstr("404"));
    EXPECT_THAT(result.error().to_string(), Not(HasSubstr("ERROR:")));
    EXPECT_FALSE(result.error().is_transient());
}

TEST_F(VideoDownloadTest, StopKillsYtdlpAndKeepsPartialFiles) {
    server_.add_fault("/media/hls/stream_0_1.ts", {.stall_for = std::chrono::seconds(60)});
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
    std::vector<pid_t> ytdlp;
    std::thread stopper([&] {
        // Stop once yt-dlp waits for the second piece of the picture (bounded wait).
        server_.wait_for_requests("/media/hls/stream_0_1.ts", 1, std::chrono::seconds(60));
        ytdlp = processes_with_argument(base_.string());
        token.cancel();
    });
    auto [result, progress, seen] = run(real_tools(), page_, "Clip.mp4", std::nullopt, token);
    stopper.join();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(std::holds_alternative<core::Stopped>(*result));
    ASSERT_FALSE(ytdlp.empty()) << "yt-dlp was not seen running";
    for (pid_t pid : ytdlp) {
        EXPECT_FALSE(process_runs(pid)) << "yt-dlp still runs";
    }
    EXPECT_FALSE(partial_files().empty()) << "the partial download was removed";
}

TEST_F(VideoDownloadTest, OutcomesOfFinishedRuns) {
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
        // A final file outside the download's folder is not taken for the download's.
        {"echo 'QMFILE " + (base_ / "elsewhere.mp4").string() + "'; exit 0",
         {"../elsewhere.mp4", "Clip.mp4"},
         "Clip.mp4",
         ""},
        {"echo 'QMFILE " + (base_ / "Video" / ".." / "elsewhere.mp4").string() + "'; exit 0",
         {"../elsewhere.mp4"},
         std::nullopt,
         "yt-dlp finished but the video file was not found"},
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
    for (const auto& c : cases) {
        fs::remove_all(folder());
        fs::create_directories(folder());
        for (const auto& name : c.files_present) {
            write_text(folder() / name, "x");
        }
        auto [result, progress, seen] = run(fake_tools(c.script), kLink, "Clip.mp4");
        if (c.completed) {
            ASSERT_TRUE(result) << c.script << ": " << result.error().to_string();
            EXPECT_EQ(std::get<core::Completed>(*result).path, folder() / *c.completed) << c.script;
        } else {
            ASSERT_FALSE(result) << c.script;
            EXPECT_EQ(result.error().to_string(), c.error) << c.script;
        }
    }
}

TEST_F(VideoDownloadTest, RefusedBeforeAnythingRuns) {
    auto [no_tool, p1, s1] = run(VideoToolPaths{}, kLink, "Clip.mp4");
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().to_string(),
              "YouTube support is not installed. Add the link again to install it.");
    EXPECT_FALSE(fs::exists(folder()));

    auto [not_video, p2, s2] = run(fake_tools("exit 0"), "https://example.com/a.mp4", "a.mp4");
    ASSERT_FALSE(not_video);
    EXPECT_EQ(not_video.error().to_string(), "not a video link yt-dlp can download");

    write_text(base_ / "blocker", "a file where the folder should be");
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

    fs::permissions(tools() / "yt-dlp", fs::perms::owner_read);
    auto [cannot_start, p4, s4] = run(video_tools_paths(base_, ""), kLink, "a.mp4");
    ASSERT_FALSE(cannot_start);
    EXPECT_THAT(cannot_start.error().to_string(), StartsWith("could not start yt-dlp: "));
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
