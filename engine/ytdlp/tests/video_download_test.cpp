#include "engine/ytdlp/video_download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/ytdlp/loopback_pages.hpp"

#include "engine/ytdlp/tests/tool_fixture.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/engine_threads.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;
using namespace ::testing;
using ::testing::HasSubstr;

// A video-site link, for the stand-in scripts.
constexpr const char* kLink = "https://www.facebook.com/somepage/videos/987/";

// The other user of a shared download folder.
constexpr int kOtherUser = 65534;

// Runs `command` as the other user (uid and gid kOtherUser, no other groups).
void as_other_user(const std::string& command) {
    auto ran =
        platform::run_to_completion({.argv = {"setpriv", "--reuid=" + std::to_string(kOtherUser),
                                              "--regid=" + std::to_string(kOtherUser),
                                              "--clear-groups", "--", "sh", "-c", command}});
    ASSERT_TRUE(ran && ran->status.success()) << command;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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

TEST_F(VideoDownloadTest, StopKillsYtdlpAndKeepsItsPartialFilesForTheNextRun) {
    server_.add_fault("/media/hls/stream_0_1.ts", {.stall_for = std::chrono::seconds(60)});
    core::CancellationToken token;
    std::vector<pid_t> ytdlp;
    std::vector<std::string> while_running;
    std::thread stopper([&] {
        // Stop once yt-dlp waits for the second piece of the picture (bounded wait).
        server_.wait_for_requests("/media/hls/stream_0_1.ts", 1, std::chrono::seconds(60));
        ytdlp = processes_with_argument(base_.string());
        while_running = names_in(folder());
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
    // yt-dlp wrote in its private folder alone, which stays with its partial files.
    ASSERT_EQ(while_running.size(), 1u);
    EXPECT_THAT(while_running.front(), StartsWith(".qmvideo-"));
    EXPECT_EQ(names_in(folder()), while_running);
    const auto kept = names_in(folder() / while_running.front());
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const std::string& name) {
        return name.starts_with("Clip.");
    })) << kept.front();

    // The next run goes on in that folder: it finds what the stopped one left.
    const std::string left = kept.front();
    auto [again, p2, s2] =
        run(fake_tools("while [ $# -gt 0 ]; do [ \"$1\" = -P ] && P=$2; shift; done\n"
                       "[ -e \"$P/" +
                       left + "\" ] && echo x > \"$P/Clip.mp4\""),
            kLink, "Clip.mp4");
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE(std::holds_alternative<core::Completed>(*again));
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"Clip.mp4"});
}

TEST_F(VideoDownloadTest, OutcomesOfFinishedRuns) {
    // The stand-in finds the folder it is to write in after "-P", as "$P".
    const std::string find_folder = "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && P=$2; shift; done\n";
    struct Case {
        std::string script;
        std::vector<std::string> shared;       // already in the download folder, "x" each
        std::optional<std::string> completed;  // file name, or the error text
        std::string error;
    } cases[] = {
        {"echo x > \"$P/Clip.webm\"; echo \"QMFILE $P/gone.mp4\"; exit 0", {}, "Clip.webm", ""},
        {"echo x > \"$P/named.mkv\"; echo x > \"$P/Clip.mp4\"; echo \"QMFILE $P/named.mkv\"",
         {},
         "named.mkv",
         ""},
        {"exit 0", {}, std::nullopt, "yt-dlp finished but the video file was not found"},
        // What the download folder already holds is never taken for the finished file, nor
        // replaced by it.
        {"exit 0", {"Clip.mp4"}, std::nullopt, "yt-dlp finished but the video file was not found"},
        {"echo x > \"$P/Clip.mp4\"", {"Clip.mp4"}, "Clip (1).mp4", ""},
        {"echo x > \"$P/Clip.mp4\"", {"Clip.mp4.qmpart", "Clip (1).mp4"}, "Clip (2).mp4", ""},
        // A final file outside the private folder is not taken for the download's.
        {"echo x > \"$P/Clip.mp4\"; echo 'QMFILE " + (base_ / "elsewhere.mp4").string() + "'",
         {"../elsewhere.mp4"},
         "Clip.mp4",
         ""},
        {"echo \"QMFILE $P/../elsewhere.mp4\"",
         {"elsewhere.mp4"},
         std::nullopt,
         "yt-dlp finished but the video file was not found"},
        // Only a regular file of the run counts: never a link, nor a FIFO.
        {"ln -s '" + (base_ / "private.txt").string() + "' \"$P/Clip.mp4\"",
         {},
         std::nullopt,
         "yt-dlp finished but the video file was not found"},
        {"mkfifo \"$P/Clip.mp4\"; echo \"QMFILE $P/Clip.mp4\"",
         {},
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
    write_text(base_ / "private.txt", "private");
    for (const auto& c : cases) {
        fs::remove_all(folder());
        fs::create_directories(folder());
        for (const auto& name : c.shared) {
            write_text(folder() / name, "x\n");
        }
        auto [result, progress, seen] = run(fake_tools(find_folder + c.script), kLink, "Clip.mp4");
        if (c.completed) {
            ASSERT_TRUE(result) << c.script << ": " << result.error().to_string();
            EXPECT_EQ(std::get<core::Completed>(*result).path, folder() / *c.completed) << c.script;
        } else {
            ASSERT_FALSE(result) << c.script;
            EXPECT_EQ(result.error().to_string(), c.error) << c.script;
        }
        // The private folder went with the run; what was there before stays as it was.
        for (const auto& name : names_in(folder())) {
            EXPECT_FALSE(name.starts_with(".qmvideo-")) << c.script;
        }
        for (const auto& name : c.shared) {
            EXPECT_EQ(read_text(folder() / name), "x\n") << c.script;
        }
        EXPECT_EQ(read_text(base_ / "private.txt"), "private") << c.script;
    }
}

// A download folder shared with another user (group-writable, set-group-id, as a person sets one
// up for a family or a team): what that user puts at the download's names is never written
// through, waited on or taken for the download's file.
TEST_F(VideoDownloadTest, RealYtdlpInASharedFolderKeepsToItsOwnFile) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    // One file of picture and sound, which yt-dlp saves as it is, through "Clip.mp4.part".
    server_.serve_body("/watch/clip.html",
                       "<html><head><title>Clip</title></head><body><video "
                       "src=\"/media/clip.mp4\" type=\"video/mp4\"></video></body></html>",
                       "text/html; charset=utf-8");
    const std::string clip_page = server_.url("/watch/clip.html");
    const std::string clip_bytes = read_text(video_media() / "clip.mp4");
    const fs::path private_file = base_ / "private" / "notes.txt";
    struct Case {
        const char* name;
        std::string plant;     // run by the other user in the download folder
        const char* saved_as;  // where the download's bytes must end up
        std::function<void()> untouched;
    };
    auto is_theirs = [](const fs::path& path, mode_t type) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type &&
               st.st_uid == static_cast<uid_t>(kOtherUser);
    };
    const Case cases[] = {
        {"another user's file at the final name", "echo theirs > Clip.mp4", "Clip (1).mp4",
         [&] {
             EXPECT_TRUE(is_theirs(folder() / "Clip.mp4", S_IFREG));
             EXPECT_TRUE(read_text(folder() / "Clip.mp4") == "theirs\n");
         }},
        {"a link at the partial file to a private file",
         "ln -s '" + private_file.string() + "' Clip.mp4.part", "Clip.mp4",
         [&] {
             EXPECT_TRUE(is_theirs(folder() / "Clip.mp4.part", S_IFLNK));
             std::error_code ec;
             EXPECT_EQ(fs::read_symlink(folder() / "Clip.mp4.part", ec), private_file);
         }},
        {"a FIFO at the partial file", "mkfifo Clip.mp4.part", "Clip.mp4",
         [&] {
             EXPECT_TRUE(is_theirs(folder() / "Clip.mp4.part", S_IFIFO));
         }},
    };
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        ASSERT_EQ(::chown(folder().c_str(), 0, kOtherUser), 0);
        ASSERT_EQ(::chmod(folder().c_str(), 02775), 0);
        write_text(private_file, "private");
        ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
        as_other_user("cd '" + folder().string() + "' && " + c.plant);

        // The run is bounded: one that waits on the FIFO is stopped and fails the case.
        core::CancellationToken token;
        std::promise<void> ended;
        std::thread bound([&token, done = ended.get_future()] {
            if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                token.cancel();
            }
        });
        auto [result, progress, seen] =
            run(real_tools(), clip_page, "Clip.mp4", std::nullopt, token);
        ended.set_value();
        bound.join();

        const auto* completed = result ? std::get_if<core::Completed>(&*result) : nullptr;
        if (completed == nullptr) {
            ADD_FAILURE() << "the run did not finish: "
                          << (result ? "stopped" : result.error().to_string());
        } else {
            EXPECT_EQ(completed->path, folder() / c.saved_as);
            struct stat st {};
            EXPECT_EQ(::lstat(completed->path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_TRUE(read_text(completed->path) == clip_bytes) << "not the served bytes";
        }
        c.untouched();
        EXPECT_TRUE(read_text(private_file) == "private") << "the private file was written";
        for (const auto& name : names_in(folder())) {
            EXPECT_FALSE(name.starts_with(".qmvideo-")) << name;
        }
    }
}

// yt-dlp's command line, which every local user can read, names its private folder only by this
// process's descriptor of it: not the shared folder, nor a name in it.
TEST_F(VideoDownloadTest, RealYtdlpCommandLineNamesNoPathInTheDownloadFolder) {
    server_.add_fault("/media/hls/stream_0_1.ts", {.stall_for = std::chrono::seconds(3)});
    std::vector<std::string> command_lines;
    std::thread watcher([&] {
        server_.wait_for_requests("/media/hls/stream_0_1.ts", 1, std::chrono::seconds(60));
        for (pid_t pid : processes_with_argument(base_.string())) {
            command_lines.push_back(read_text("/proc/" + std::to_string(pid) + "/cmdline"));
        }
    });
    auto [result, progress, seen] = run(real_tools(), page_, "Clip.mp4");
    watcher.join();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(std::get<core::Completed>(*result).path, folder() / "Clip.mp4");
    ASSERT_FALSE(command_lines.empty()) << "yt-dlp was not seen running";
    for (const auto& line : command_lines) {
        EXPECT_EQ(line.find(folder().string()), std::string::npos) << line;
    }
}

// yt-dlp ends while the download's mount does not answer: looking for its file, placing it and
// clearing the private folder, after a success or a failure, wait for the mount off the engine's
// threads, whose other tasks go on meanwhile. Once the mount answers the run ends as it would
// have, its private folder gone.
TEST_F(VideoDownloadTest, EndingOnAStoppedMountHoldsUpNoEngineThread) {
    const struct {
        const char* what;
        std::string script;  // after writing into the private folder
        std::optional<std::string> error;
        std::vector<std::string> left;
    } cases[] = {
        {"finished", "echo x > \"$P/Clip.mp4\"", std::nullopt, {"Clip.mp4"}},
        {"failed", "echo x > \"$P/Clip.mp4.part\"; echo 'ERROR: [x] y: gone' >&2", "gone", {}},
    };
    const std::string find_folder = "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && P=$2; shift; done\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::DiskImage disk(test::DiskKind::ext2_fuse, 8 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        const fs::path into = disk / "Video";
        fs::create_directories(into);
        const fs::path written = base_ / "written";
        fs::remove(written);
        // The test is told once yt-dlp has written, and stops the mount before yt-dlp ends (the
        // question for its features, without -P, is answered with nothing).
        const auto tools =
            fake_tools(find_folder + "[ -n \"$P\" ] || exit 0\n" + c.script + "; touch '" +
                       written.string() + "'; sleep 1; exit " + (c.error ? "1" : "0"));
        auto running = std::async(std::launch::async, [&] {
            return run(tools, kLink, "Clip.mp4", std::nullopt, {}, into).result;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(written) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(fs::exists(written)) << "yt-dlp never wrote";
        std::optional<test::StoppedMount> mount(std::in_place, disk);
        ASSERT_TRUE(mount->stopped());

        // yt-dlp ends and the run meets the stopped mount; tasks spread over every engine
        // thread still run.
        ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(20)))
            << "the run never reached the mount";
        constexpr int kTasks = 8;
        EXPECT_EQ(quillmar::test::tasks_run_on_every_thread(runtime_, kTasks), kTasks)
            << "an engine thread waited for the stopped mount";
        EXPECT_FALSE(mount->rescued());

        mount->answer();
        const auto result = running.get();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(std::get<core::Completed>(*result).path, into / "Clip.mp4");
        }
        EXPECT_EQ(names_in(into), c.left);
    }
}

// yt-dlp cannot be started (it stopped being a program after the question for its features)
// while the download's mount does not answer: the private folder made for it goes off the
// engine's threads, whose other tasks go on meanwhile. Once the mount answers the run fails
// as it would have, its private folder gone.
TEST_F(VideoDownloadTest, FailedStartOnAStoppedMountHoldsUpNoEngineThread) {
    test::DiskImage disk(test::DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const fs::path into = disk / "Video";
    fs::create_directories(into);
    const fs::path asked = base_ / "asked";
    const fs::path go = base_ / "go";
    // The question comes once the private folder is made; the answer waits for the test.
    const auto tools =
        fake_tools("[ \"$1\" = --help ] || exit 9\ntouch '" + asked.string() + "'\nwhile [ ! -e '" +
                   go.string() + "' ]; do sleep 0.05; done\nchmod a-x \"$0\"\nexit 0");
    auto running = std::async(std::launch::async, [&] {
        return run(tools, kLink, "Clip.mp4", std::nullopt, {}, into).result;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(asked) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(asked)) << "yt-dlp was never asked";
    std::optional<test::StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    write_text(go, "");
    ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(20))) << "the run never reached the mount";

    constexpr int kTasks = 8;  // four on each engine thread
    EXPECT_EQ(quillmar::test::tasks_run_on_every_thread(runtime_, kTasks), kTasks)
        << "an engine thread waited for the stopped mount";
    EXPECT_FALSE(mount->rescued());

    mount->answer();
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().to_string(),
        "could not start yt-dlp: " +
            core::IoError::from_error_code(std::error_code(EACCES, std::system_category())).text());
    EXPECT_EQ(names_in(into), std::vector<std::string>{});
}

TEST_F(VideoDownloadTest, PrivateFolderACrashLeftIsRemovedByTheNextRun) {
    fs::create_directories(folder() / ".qmvideo-left01");
    write_text(folder() / ".qmvideo-left01" / "Clip.mp4.part", "partial");
    fs::permissions(folder() / ".qmvideo-left01", fs::perms::owner_all);
    // Not one of this user's private folders: left alone.
    fs::create_directories(folder() / ".qmvideo-open02");
    auto [result, progress, seen] =
        run(fake_tools("while [ $# -gt 0 ]; do [ \"$1\" = -P ] && P=$2; shift; done\n"
                       "echo x > \"$P/Clip.mp4\""),
            kLink, "Clip.mp4");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{".qmvideo-open02", "Clip.mp4"}));
}

// Whatever mode the tool's umask gives it, the finished file is readable by others at most.
TEST_F(VideoDownloadTest, FinishedFileIsNeverWritableByOthers) {
    auto [result, progress, seen] =
        run(fake_tools("while [ $# -gt 0 ]; do [ \"$1\" = -P ] && P=$2; shift; done\n"
                       "umask 000; echo x > \"$P/Clip.mp4\"; chmod 0666 \"$P/Clip.mp4\""),
            kLink, "Clip.mp4");
    ASSERT_TRUE(result) << result.error().to_string();
    const auto mode = fs::status(folder() / "Clip.mp4").permissions();
    EXPECT_EQ(mode & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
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
