#include "engine/ytdlp/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/async/clock.hpp"
#include "engine/ytdlp/loopback_pages.hpp"
#include "engine/ytdlp/tests/tool_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;
using namespace ::testing;

constexpr const char* kLink = "http://www.facebook.com/somepage/videos/987/#quillmar=720";
constexpr const char* kCanonical = "http://www.facebook.com/somepage/videos/987/";

class ProbeTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        set_loopback_video_pages(true);
        write_script(tools() / "deno", "exit 0");
    }
    void TearDown() override {
        set_loopback_video_pages(false);
        ToolTest::TearDown();
    }

    ProbeContext context() {
        return ProbeContext{
            .base = base_,
            .proxy = "",
            .ffmpeg_path = "/usr/bin/ffmpeg",
            .save_dir = "/downloads/Video",
            .start_self_update =
                [this](fs::path base) {
                    EXPECT_EQ(base, base_);
                    ++self_updates_;
                },
        };
    }

    Result<api::UrlInfo> probe(std::optional<std::string> cookie = std::nullopt,
                               std::string link = kLink) {
        return runtime_.block_on(ytdlp_probe(context(), std::move(link), std::move(cookie)));
    }

    // A stand-in yt-dlp that records its arguments, then runs `body`.
    void fake_ytdlp(const std::string& body) {
        write_script(tools() / "yt-dlp",
                     "printf '%s\\n' \"$@\" > '" + args_log().string() + "'\n" + body);
    }

    test::TestServer server_;
    std::atomic<int> self_updates_{0};
};

TEST_F(ProbeTest, RealYtdlpDescribesThePage) {
    const std::string page = serve_video_page(server_, "My clip");
    auto info = probe(std::nullopt, page + "#quillmar=720");
    ASSERT_TRUE(info) << info.error().one_line();
    EXPECT_EQ(info->url, page);
    // The generic extractor words the title its own way ("My clip (1)").
    EXPECT_THAT(info->file_name, AllOf(StartsWith("My clip"), EndsWith(".mp4")));
    EXPECT_EQ(info->kind, api::DownloadKind::ytdlp);
    EXPECT_EQ(info->category, api::Category::video);
    EXPECT_EQ(info->save_dir, "/downloads/Video");
    EXPECT_TRUE(info->resumable);
    EXPECT_FALSE(info->needs_tools);
    // The quality list: the 144p picture, the sound on its own, and MP3.
    std::vector<std::string> labels;
    std::vector<std::string> urls;
    for (const auto& variant : info->variants) {
        labels.push_back(variant.label);
        urls.push_back(variant.url);
    }
    EXPECT_THAT(labels, ElementsAre(StartsWith("144p"), StartsWith("Audio · "), "Audio · MP3"));
    EXPECT_THAT(urls, ElementsAre(page + "#quillmar=144", page + "#quillmar=audio",
                                  page + "#quillmar=mp3"));
    EXPECT_EQ(self_updates_, 1);
}

TEST_F(ProbeTest, RealYtdlpFailureGivesItsReason) {
    // yt-dlp prints null on its standard output here and exits with 1.
    auto info = probe(std::nullopt, server_.url("/no/such/page.html"));
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().message(), HasSubstr("404"));
    EXPECT_THAT(info.error().message(), Not(HasSubstr("ERROR:")));
    EXPECT_EQ(self_updates_, 1);
}

TEST_F(ProbeTest, CookieFileGoesToYtdlpAndIsRemovedAfterwards) {
    fake_ytdlp(R"(echo '{"title":"T","formats":[]}')");
    auto info = probe(std::string("a=1"));
    ASSERT_TRUE(info) << info.error().one_line();
    const auto args = recorded_args();
    EXPECT_THAT(args, IsSupersetOf({"-J", "--no-warnings"}));
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), kCanonical);
    const auto cookies = std::find(args.begin(), args.end(), "--cookies");
    ASSERT_NE(cookies, args.end());
    EXPECT_FALSE(fs::exists(cookies[1]));
}

TEST_F(ProbeTest, StaleFfmpegSettingIsPassedOverFromTheFirstProbeOn) {
    const std::string page = serve_video_page(server_, "My clip");
    const std::string gone = (base_ / "moved" / "ffmpeg").string();
    ProbeContext stale = context();
    stale.ffmpeg_path = gone;
    // The first probe after the start describes the page as every later one does, with the
    // quality choice; Debian's ffmpeg on the search path serves, as with a blank setting.
    for (const char* which : {"first", "second"}) {
        auto info = runtime_.block_on(ytdlp_probe(stale, page, std::nullopt));
        ASSERT_TRUE(info) << which << ": " << info.error().one_line();
        EXPECT_FALSE(info->needs_tools) << which;
        EXPECT_EQ(info->variants.size(), 3u) << which;
    }
    fake_ytdlp(R"(echo '{"title":"T","formats":[]}')");
    auto info = runtime_.block_on(ytdlp_probe(std::move(stale), kLink, std::nullopt));
    ASSERT_TRUE(info) << info.error().one_line();
    const auto args = recorded_args();
    const auto ffmpeg = std::find(args.begin(), args.end(), "--ffmpeg-location");
    ASSERT_NE(ffmpeg, args.end());
    EXPECT_EQ(ffmpeg[1], "/usr/bin/ffmpeg");
}

TEST_F(ProbeTest, MissingToolsAskForTheInstallation) {
    fake_ytdlp("exit 0");
    fs::remove(tools() / "deno");
    auto info = probe();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->needs_tools);
    EXPECT_EQ(info->file_name, "Facebook video.mp4");
    EXPECT_EQ(info->url, kCanonical);
    EXPECT_TRUE(info->variants.empty());
    EXPECT_EQ(info->size, std::nullopt);
    EXPECT_EQ(info->duration, std::nullopt);
    EXPECT_FALSE(fs::exists(args_log())) << "yt-dlp ran";
    EXPECT_EQ(self_updates_, 0);
}

TEST_F(ProbeTest, AnswersOfYtdlp) {
    struct Case {
        std::string script;
        std::optional<std::string> error;  // none: success
        std::string cause;
    } cases[] = {
        {R"(echo '{"title":"T","duration":3,"formats":[]}')", std::nullopt, ""},
        {R"(printf ' {"is_live":"true"} \n')", std::nullopt, ""},
        {R"(echo '{"is_live":false}')", std::nullopt, ""},
        {R"(echo '{"is_live":true}')", "live streams cannot be downloaded", ""},
        {"exit 0", "reading yt-dlp's answer", "at line 1 column"},
        {R"(echo '{}{}')", "reading yt-dlp's answer", ""},
        // null is yt-dlp's answer for a page it could not read, whatever its exit code.
        {"echo 'ERROR: [generic] 987: Unable to extract' >&2; echo null", "Unable to extract", ""},
        {"echo null", "yt-dlp failed", ""},
        {"echo 'ERROR: [generic] 987: Unable to extract' >&2; echo null; exit 1",
         "Unable to extract", ""},
        {"echo 'WARNING: x' >&2; echo 'ERROR: [facebook] 987: Cannot parse data' >&2; exit 1",
         "Cannot parse data", ""},
        {"printf 'ERROR: bad \\377 byte' >&2; exit 2", "bad \ufffd byte", ""},
    };
    for (const auto& c : cases) {
        fake_ytdlp(c.script);
        const int updates_before = self_updates_;
        auto info = probe();
        EXPECT_EQ(self_updates_, updates_before + 1) << c.script;
        if (!c.error) {
            EXPECT_TRUE(info) << c.script << ": " << info.error().one_line();
            continue;
        }
        ASSERT_FALSE(info) << c.script;
        EXPECT_EQ(info.error().message(), *c.error) << c.script;
        if (!c.cause.empty()) {
            EXPECT_THAT(info.error().causes(), ElementsAre(HasSubstr(c.cause))) << c.script;
        }
    }
}

TEST_F(ProbeTest, SizeDurationAndTitleFromTheDocument) {
    fake_ytdlp(R"(echo '{"title":"Talk - YouTube","duration":61.5,"formats":[)"
               R"({"height":720,"filesize":1048576,"acodec":"mp4a"}]}')");
    auto info = probe();
    ASSERT_TRUE(info) << info.error().one_line();
    EXPECT_EQ(info->file_name, "Talk.mp4");
    EXPECT_EQ(info->size, 1048576);
    EXPECT_EQ(info->duration, 61.5);
    ASSERT_EQ(info->variants.size(), 2u);
    EXPECT_EQ(info->variants[0].url, std::string(kCanonical) + "#quillmar=720");
}

TEST_F(ProbeTest, SlowYtdlpIsStoppedAfterTheTimeLimit) {
    const fs::path pid_file = base_ / "pid.txt";
    fake_ytdlp("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    core::ClockOverride clock(1000.0);  // the 90 s limit passes in 90 ms
    auto info = probe(std::string("a=1"));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "YouTube did not answer in time");
    EXPECT_EQ(self_updates_, 1);
    EXPECT_FALSE(process_runs(std::stoi(read_text(pid_file)))) << "yt-dlp still runs";
    for (const auto& entry : fs::directory_iterator(tools())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("cookies-"));
    }
}

TEST_F(ProbeTest, YtdlpThatCannotStart) {
    fake_ytdlp("exit 0");
    fs::permissions(tools() / "yt-dlp", fs::perms::owner_read);
    auto info = probe();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "Permission denied (os error 13)");
    EXPECT_EQ(self_updates_, 1);
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
