#include "engine/ytdlp/installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "engine/files/digest.hpp"
#include "engine/ytdlp/tests/tool_fixture.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;
using namespace ::testing;

std::string sha256_of(const std::string& bytes) {
    Digest digest(api::ChecksumKind::sha256);
    digest.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return digest.finish_hex();
}

class InstallerTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        // Nothing outside the tools folder counts: the search path holds no tool.
        saved_path_ = std::getenv("PATH");
        fs::create_directories(base_ / "empty-bin");
        ::setenv("PATH", (base_ / "empty-bin").c_str(), 1);

        const std::string ytdlp = "#!/bin/sh\necho fake yt-dlp\n";
        serve(ytdlp_release(), ytdlp);

        write_script(base_ / "deno-src" / "deno", "echo deno");
        serve(deno_release(), pack({"--format", "zip", "-cf"}, base_ / "deno-src", "deno"));

        const fs::path ffmpeg_src = base_ / "ffmpeg-src";
        write_script(ffmpeg_src / "ffmpeg-master-latest-linux64-gpl" / "bin" / "FFMPEG", "echo ff");
        write_script(ffmpeg_src / "ffmpeg-master-latest-linux64-gpl" / "bin" / "ffprobe",
                     "echo fp");
        serve(ffmpeg_release(), pack({"-cJf"}, ffmpeg_src, "ffmpeg-master-latest-linux64-gpl"));
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        end_tools_installation();
        ToolTest::TearDown();
    }

    // Serves a release file and a checksum list that names it among others.
    void serve(const ToolRelease& release, const std::string& bytes,
               std::optional<std::string> listed_digest = std::nullopt) {
        server_.serve_body(release.path, bytes, "application/octet-stream");
        server_.serve_body(release.checksum_path, std::string(64, 'a') + "  other-file\n" +
                                                      listed_digest.value_or(sha256_of(bytes)) +
                                                      "  " + release.asset_name + "\n");
    }

    std::string pack(std::vector<std::string> mode, const fs::path& dir, const std::string& entry) {
        const fs::path out = base_ / ("archive-" + std::to_string(archives_++));
        std::vector<std::string> argv = {"/usr/bin/bsdtar"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.insert(argv.end(), {out.string(), "-C", dir.string(), entry});
        auto done = platform::run_to_completion({.argv = argv});
        EXPECT_TRUE(done && done->status.success()) << (done ? done->stderr_text : "");
        return read_text(out);
    }

    std::vector<api::ToolInstallProgress> install(std::string ffmpeg_setting = "") {
        std::vector<api::ToolInstallProgress> items;
        std::mutex mutex;
        auto client = core::build_http_client(std::nullopt);
        EXPECT_TRUE(client.has_value());
        EXPECT_TRUE(try_begin_tools_installation());
        runtime_.block_on(video_tools_installer(
            InstallerInputs{*client, base_, std::move(ffmpeg_setting)},
            [&](const api::ToolInstallProgress& item) {
                std::lock_guard lock(mutex);
                items.push_back(item);
            },
            InstallerOptions{.release_host = server_.base_url(), .https_only = false}));
        EXPECT_TRUE(try_begin_tools_installation()) << "the flag was left set";
        end_tools_installation();
        return items;
    }

    static std::vector<std::string> tools_of(const std::vector<api::ToolInstallProgress>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) {
            if (out.empty() || out.back() != item.tool) {
                out.push_back(item.tool);
            }
        }
        return out;
    }

    test::TestServer server_;
    std::string saved_path_;
    int archives_ = 0;
};

TEST_F(InstallerTest, FetchesVerifiesAndPlacesEveryMissingTool) {
    const auto items = install();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back(), (api::ToolInstallProgress{"", 0, std::nullopt, true, std::nullopt}));
    EXPECT_EQ(tools_of(items), (std::vector<std::string>{"yt-dlp", "Deno", "FFmpeg", ""}));
    EXPECT_EQ(items.front().received, 0);
    EXPECT_EQ(items.front().total, 27);
    EXPECT_EQ(items[1], (api::ToolInstallProgress{"yt-dlp", 27, 27, false, std::nullopt}));

    const auto found = video_tools_paths(base_, "");
    EXPECT_EQ(found.yt_dlp, tools() / "yt-dlp");
    EXPECT_EQ(found.deno, tools() / "deno");
    EXPECT_EQ(found.ffmpeg, tools() / "ffmpeg");
    EXPECT_TRUE(counts_as_found(tools() / "ffprobe"));
    auto ran = platform::run_to_completion({.argv = {(tools() / "ffmpeg").string()}});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->stdout_text, "ff\n");
    EXPECT_FALSE(fs::exists(tools() / "yt-dlp.download"));
    EXPECT_FALSE(fs::exists(tools() / "deno.unpack"));
    EXPECT_FALSE(fs::exists(tools() / "ffmpeg.unpack"));
}

TEST_F(InstallerTest, ALinkAtTheDownloadNameIsNotWrittenThrough) {
    const fs::path victim = base_ / "someone-else.txt";
    write_text(victim, "keep me");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(tools());
    fs::create_symlink(victim, tools() / "yt-dlp.download");
    const auto items = install();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().error, std::nullopt);
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tools() / "yt-dlp")));
    EXPECT_EQ(read_text(tools() / "yt-dlp"), "#!/bin/sh\necho fake yt-dlp\n");
}

TEST_F(InstallerTest, PresentToolsAreNotFetched) {
    write_script(tools() / "yt-dlp", "exit 0");
    write_script(base_ / "configured" / "ffmpeg", "exit 0");
    fs::create_directories(tools() / "deno.unpack" / "stale");
    const auto items = install((base_ / "configured" / "ffmpeg").string());
    EXPECT_EQ(tools_of(items), (std::vector<std::string>{"Deno", ""}));
    EXPECT_EQ(items.back().error, std::nullopt);
    EXPECT_EQ(server_.request_count(ytdlp_release().path), 0u);
    EXPECT_EQ(server_.request_count(ffmpeg_release().path), 0u);
    EXPECT_FALSE(fs::exists(tools() / "deno.unpack"));

    write_script(tools() / "deno", "exit 0");
    const auto nothing = install((base_ / "configured" / "ffmpeg").string());
    EXPECT_EQ(nothing,
              (std::vector<api::ToolInstallProgress>{{"", 0, std::nullopt, true, std::nullopt}}));

    // A configured ffmpeg that was moved away: the copy in the tools folder counts, and FFmpeg
    // is not fetched again.
    write_script(tools() / "ffmpeg", "exit 0");
    const auto stale = install((base_ / "moved" / "ffmpeg").string());
    EXPECT_EQ(stale,
              (std::vector<api::ToolInstallProgress>{{"", 0, std::nullopt, true, std::nullopt}}));
    EXPECT_EQ(server_.request_count(ffmpeg_release().path), 0u);
}

TEST_F(InstallerTest, FailuresEndTheInstallationWithTheirText) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
        std::vector<std::string> attempted;
    } cases[] = {
        {"yt-dlp answers 404",
         [&] { server_.remove(ytdlp_release().path); },
         "downloading yt-dlp: server responded with HTTP 404",
         {""}},
        {"yt-dlp does not match its checksum",
         [&] { serve(ytdlp_release(), "tampered", sha256_of("genuine")); },
         "the yt-dlp download does not match its published checksum",
         {"yt-dlp", ""}},
        {"no checksum list",
         [&] { server_.remove(deno_release().checksum_path); },
         "downloading Deno checksums: server responded with HTTP 404",
         {"yt-dlp", ""}},
        {"ffprobe is only a link",
         [&] {
             const fs::path src = base_ / "linked";
             write_script(src / "pack" / "ffmpeg", "echo ff");
             fs::create_directories(src / "pack" / "bin");
             fs::create_symlink("/bin/true", src / "pack" / "bin" / "ffprobe");
             serve(ffmpeg_release(), pack({"-cJf"}, src, "pack"));
         },
         "ffprobe is missing from the FFmpeg download",
         {"yt-dlp", "Deno", "FFmpeg", ""}},
        {"the archive is no archive",
         [&] { serve(deno_release(), "not a zip"); },
         "unpacking Deno: tar exited with exit code: 1",
         {"yt-dlp", "Deno", ""}},
    };
    for (auto& c : cases) {
        SetUp();
        c.arrange();
        const auto items = install();
        ASSERT_FALSE(items.empty()) << c.name;
        EXPECT_TRUE(items.back().done) << c.name;
        EXPECT_EQ(items.back().error, c.error) << c.name;
        EXPECT_EQ(tools_of(items), c.attempted) << c.name;
        EXPECT_FALSE(fs::exists(tools() / "deno.unpack")) << c.name;
        EXPECT_FALSE(fs::exists(tools() / "ffmpeg.unpack")) << c.name;
        if (c.name == "yt-dlp answers 404") {
            EXPECT_EQ(server_.request_count(deno_release().path), 0u);
            EXPECT_EQ(server_.request_count(ffmpeg_release().path), 0u);
        }
        if (c.name == "ffprobe is only a link") {
            // Half a tool would count as installed and never be completed.
            EXPECT_FALSE(fs::exists(tools() / "ffmpeg")) << "placed although ffprobe is missing";
            EXPECT_FALSE(fs::exists(tools() / "ffprobe"));
        }
        if (c.name == "yt-dlp does not match its checksum") {
            EXPECT_FALSE(fs::exists(tools() / "yt-dlp"));
            EXPECT_FALSE(fs::exists(tools() / "yt-dlp.download"));
        }
        TearDown();
    }
}

TEST_F(InstallerTest, ResponseWithoutLengthHasNoTotalUntilItsEnd) {
    server_.add_fault(ytdlp_release().path, {.chunked = true});
    const auto items = install();
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0], (api::ToolInstallProgress{"yt-dlp", 0, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(items[1], (api::ToolInstallProgress{"yt-dlp", 27, 27, false, std::nullopt}));
}

TEST_F(InstallerTest, ProgressAtMostOncePerQuarterMebibyte) {
    serve(ytdlp_release(), std::string(600000, 'x'));
    const auto items = install();
    std::vector<std::int64_t> received;
    for (const auto& item : items) {
        if (item.tool == "yt-dlp") {
            received.push_back(item.received);
        }
    }
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received.front(), 0);
    EXPECT_EQ(received.back(), 600000);
    for (std::size_t i = 1; i + 1 < received.size(); ++i) {
        EXPECT_GE(received[i] - received[i - 1], 262144);
    }
    EXPECT_LE(received.size(), 4u);
}

TEST_F(InstallerTest, OnlyHttpsByDefault) {
    auto client = core::build_http_client(std::nullopt);
    ASSERT_TRUE(client);
    std::vector<api::ToolInstallProgress> items;
    runtime_.block_on(video_tools_installer(
        InstallerInputs{*client, base_, ""},
        [&](const api::ToolInstallProgress& item) { items.push_back(item); },
        InstallerOptions{.release_host = server_.base_url()}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error, "downloading yt-dlp checksums: only https downloads are allowed");
    EXPECT_EQ(server_.requests().size(), 0u);
}

TEST(InstallerRules, OneInstallationAtATime) {
    ASSERT_TRUE(try_begin_tools_installation());
    EXPECT_FALSE(try_begin_tools_installation());
    end_tools_installation();
    EXPECT_TRUE(try_begin_tools_installation());
    end_tools_installation();
}

TEST(InstallerRules, DigestsFromChecksumLists) {
    const std::string a(64, 'a');
    const std::string b = std::string(63, 'B') + "c";
    const std::string lower_b = std::string(63, 'b') + "c";
    EXPECT_EQ(published_sha256(a + "  yt-dlp.exe\n" + b + "  yt-dlp_linux\n", "yt-dlp_linux"),
              lower_b);
    EXPECT_EQ(published_sha256(b + " *dist/yt-dlp_linux\r\n", "yt-dlp_linux"), lower_b);
    EXPECT_EQ(published_sha256(b + "\n", "x.zip"), lower_b);
    EXPECT_EQ(published_sha256("Algorithm Hash Path\nSHA256 " + b + " D:\\a\\x.zip\n", "x.zip"),
              lower_b);
    EXPECT_EQ(published_sha256(a + "  other\n", "x.zip"), std::nullopt);
    EXPECT_EQ(published_sha256("", "x.zip"), std::nullopt);
    EXPECT_EQ(published_sha256(a + "\n" + b + "\n", "x.zip"), std::nullopt);
}

TEST(InstallerRules, FindsRegularFilesInTheTree) {
    const quillmar::test::TempDir dir("quillmar-ytdlp-tree-");
    const fs::path& root = dir.path();
    write_text(root / "a" / "b" / "FFMPEG.EXE", "x");
    write_text(root / "z" / "ffmpeg.exe", "y");
    fs::create_directories(root / "ffmpeg.exe.d" / "ffmpeg.exe");  // folders never match
    auto found = find_file_in_tree(root, "ffmpeg.exe");
    ASSERT_TRUE(found);
    EXPECT_THAT(found->string(), AnyOf(EndsWith("a/b/FFMPEG.EXE"), EndsWith("z/ffmpeg.exe")));
    EXPECT_EQ(find_file_in_tree(root, "ffprobe.exe"), std::nullopt);
    EXPECT_EQ(find_file_in_tree(root / "missing", "ffmpeg.exe"), std::nullopt);
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
