#include "engine/ytdlp/tool_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/ytdlp/tests/tool_fixture.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;

class ToolPathsTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        saved_path_ = std::getenv("PATH");
        // Two search-path folders; an empty part is never the current folder.
        ::setenv("PATH", (bin1().string() + "::" + bin2().string()).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ToolTest::TearDown();
    }
    fs::path bin1() const { return base_ / "bin1"; }
    fs::path bin2() const { return base_ / "bin2"; }

    std::string saved_path_;
};

TEST_F(ToolPathsTest, ToolsFolderFirstThenSearchPath) {
    write_script(bin2() / "yt-dlp", "exit 0");
    EXPECT_EQ(find_tool(tools(), "yt-dlp"), bin2() / "yt-dlp");
    fs::create_directories(tools() / "yt-dlp");  // a folder of that name does not count
    fs::create_directories(bin1() / "yt-dlp");
    EXPECT_EQ(find_tool(tools(), "yt-dlp"), bin2() / "yt-dlp");
    fs::remove(tools() / "yt-dlp");
    write_script(tools() / "yt-dlp", "exit 0");
    EXPECT_EQ(find_tool(tools(), "yt-dlp"), tools() / "yt-dlp");
    EXPECT_EQ(find_tool(tools(), "deno"), std::nullopt);

    ::unsetenv("PATH");
    EXPECT_EQ(search_path("yt-dlp"), std::nullopt);
    EXPECT_EQ(find_tool(tools(), "yt-dlp"), tools() / "yt-dlp");
}

TEST_F(ToolPathsTest, FfmpegSettingFirstThenToolsFolderAndSearchPath) {
    write_script(tools() / "ffmpeg", "exit 0");
    write_script(bin1() / "ffmpeg", "exit 0");
    write_script(base_ / "own" / "ffmpeg", "exit 0");
    struct Case {
        std::string setting;
        std::optional<fs::path> found;
        bool ignored;
    } cases[] = {
        {"", tools() / "ffmpeg", false},
        {"   ", tools() / "ffmpeg", false},
        {" " + (base_ / "own" / "ffmpeg").string() + " ", base_ / "own" / "ffmpeg", false},
        // A folder or a file that is gone is passed over, as a blank setting would be.
        {(base_ / "own").string(), tools() / "ffmpeg", true},
        {(base_ / "own" / "missing").string(), tools() / "ffmpeg", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffmpeg_location(base_, c.setting), c.found) << c.setting;
        EXPECT_EQ(ffmpeg_setting_ignored(c.setting), c.ignored) << c.setting;
    }
    fs::remove(tools() / "ffmpeg");
    EXPECT_EQ(ffmpeg_location(base_, ""), bin1() / "ffmpeg");
    EXPECT_EQ(ffmpeg_location(base_, (base_ / "own" / "missing").string()), bin1() / "ffmpeg");
    EXPECT_EQ(locate_ffmpeg((base_ / "own" / "missing").string()), std::nullopt);
    EXPECT_EQ(locate_ffmpeg(""), bin1() / "ffmpeg");
}

TEST_F(ToolPathsTest, RecordOfOneRun) {
    write_script(tools() / "yt-dlp", "exit 0");
    write_script(bin1() / "deno", "exit 0");
    const auto paths = with_proxy(video_tools_paths(base_, ""), "  http://127.0.0.1:3128 ");
    EXPECT_EQ(paths, (VideoToolPaths{tools() / "yt-dlp", bin1() / "deno", std::nullopt,
                                     "http://127.0.0.1:3128"}));
    EXPECT_EQ(with_proxy(paths, " \t").proxy, std::nullopt);
    const auto info = video_tools_info(base_, "");
    EXPECT_EQ(info.yt_dlp, (tools() / "yt-dlp").string());
    EXPECT_EQ(info.deno, (bin1() / "deno").string());
    EXPECT_EQ(info.ffmpeg, std::nullopt);
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
