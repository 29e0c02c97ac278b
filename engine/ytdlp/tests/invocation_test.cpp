#include "engine/ytdlp/invocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/content.hpp"

namespace quillmar::engine::ytdlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1700000000)};

TEST(CookieFile, LinesForEachUsablePiece) {
    EXPECT_EQ(write_cookie_file("a=1; b=2", ".youtube.com", kNow),
              "# Netscape HTTP Cookie File\n"
              ".youtube.com\tTRUE\t/\tTRUE\t1700086400\ta\t1\n"
              ".youtube.com\tTRUE\t/\tTRUE\t1700086400\tb\t2\n");
    EXPECT_EQ(write_cookie_file("novalue; =x;c=d==e ", ".facebook.com", kNow),
              "# Netscape HTTP Cookie File\n"
              ".facebook.com\tTRUE\t/\tTRUE\t1700086400\tc\td==e\n");
    // Pieces that would break a line of the file are left out.
    EXPECT_EQ(write_cookie_file("a=x\ty; b=p\rq; c\x01=1", ".youtube.com", kNow), std::nullopt);
    EXPECT_EQ(write_cookie_file("novalue; =x", ".youtube.com", kNow), std::nullopt);
    EXPECT_EQ(write_cookie_file("a=1", ".youtube.com", std::chrono::system_clock::time_point(-1s)),
              std::nullopt);
}

class CookieFiles : public ::testing::Test {
  protected:
    quillmar::test::TempDir dir_{"quillmar-ytdlp-cookies-"};
    fs::path base_ = dir_ / "data";  // made by the code under test
};

TEST_F(CookieFiles, NumberedPrivateFilesRemovedByTheirGuard) {
    const std::string link = "https://youtu.be/abcdefghijk";
    const auto first = prepare_ytdlp_cookies(base_, std::string("a=1"), link);
    const auto second = prepare_ytdlp_cookies(base_, std::string("a=1"), link);
    ASSERT_TRUE(first && second);
    const std::string prefix = "cookies-" + std::to_string(::getpid()) + "-";
    const std::string a = first->filename().string();
    const std::string b = second->filename().string();
    ASSERT_TRUE(a.starts_with(prefix) && b.starts_with(prefix)) << a << " " << b;
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
    EXPECT_EQ(first->parent_path(), base_ / "tools");
    EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(*first);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().find(".youtube.com\tTRUE\t/\tTRUE\t") != std::string::npos);
    { CookieFile guard(first); }
    EXPECT_FALSE(fs::exists(*first));
    fs::remove(*second);

    EXPECT_EQ(prepare_ytdlp_cookies(base_, std::nullopt, link), std::nullopt);
    EXPECT_EQ(prepare_ytdlp_cookies(base_, std::string("a=1"), "https://example.com/v"),
              std::nullopt);
    EXPECT_EQ(prepare_ytdlp_cookies(base_, std::string("novalue"), link), std::nullopt);
}

TEST_F(CookieFiles, WhatSitsAtTheNextNameIsReplacedNotWrittenThrough) {
    // The next names hold a link to someone's file and a FIFO no one reads (left by an earlier
    // process with this id, or put there): the cookies go into a new file of our own.
    const std::string link = "https://youtu.be/abcdefghijk";
    const auto probe = prepare_ytdlp_cookies(base_, std::string("a=1"), link);
    ASSERT_TRUE(probe);
    fs::remove(*probe);
    const std::string prefix = "cookies-" + std::to_string(::getpid()) + "-";
    const auto next = std::stoull(probe->filename().string().substr(prefix.size())) + 1;
    const fs::path tools = probe->parent_path();
    const fs::path victim = dir_ / "elsewhere.txt";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, tools / (prefix + std::to_string(next) + ".txt"));
    ASSERT_EQ(::mkfifo((tools / (prefix + std::to_string(next + 1) + ".txt")).c_str(), 0666), 0);

    for (int n = 0; n < 2; ++n) {
        const auto made = prepare_ytdlp_cookies(base_, std::string("a=1"), link);
        ASSERT_TRUE(made);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*made))) << *made;
        EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(quillmar::test::read_file(*made).find(".youtube.com\tTRUE"), std::string::npos);
        fs::remove(*made);
    }
    EXPECT_EQ(quillmar::test::read_file(victim), "keep me");
}

TEST_F(CookieFiles, FilesOfEnginesThatNoLongerRunAreRemovedAtStart) {
    const fs::path tools = base_ / "tools";
    fs::create_directories(tools);
    const std::string ours = "cookies-" + std::to_string(::getpid()) + "-3.txt";
    struct Case {
        std::string name;
        bool stays;
    } cases[] = {
        {ours, true},
        {"cookies-999999999-0.txt", false},  // no such process
        {"cookies-1-7.txt", false},          // a process, but not of this program
        {"cookies-x-1.txt", true},           // not a cookie file of ours
        {"cookies-12.txt", true},
        {"yt-dlp", true},
        {"yt-dlp.checked", true},
    };
    for (const auto& c : cases) {
        std::ofstream(tools / c.name) << "x";
    }
    remove_stale_cookie_files(base_);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(tools / c.name), c.stays) << c.name;
    }
    remove_stale_cookie_files(base_ / "nothing here");  // no tools folder: nothing to do
}

TEST(CommonArgs, FixedPartThenOptionalTools) {
    const fs::path base = "/data";
    EXPECT_EQ(ytdlp_common_args({}, base, std::nullopt, {}),
              (std::vector<std::string>{"--ignore-config", "--no-playlist", "--encoding", "utf-8",
                                        "--color", "never", "--cache-dir", "/data/tools/cache"}));
    VideoToolPaths all{.yt_dlp = "/t/yt-dlp",
                       .deno = "/t/deno",
                       .ffmpeg = "/t/ffmpeg",
                       .proxy = "socks5://127.0.0.1:1080"};
    const auto args = ytdlp_common_args(all, base, fs::path("/data/tools/cookies-1-0.txt"), {});
    EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end()),
              (std::vector<std::string>{"--js-runtimes", "deno:/t/deno", "--ffmpeg-location",
                                        "/t/ffmpeg", "--proxy", "socks5://127.0.0.1:1080",
                                        "--cookies", "/data/tools/cookies-1-0.txt"}));
}

TEST(CommonArgs, SpelledForTheYtdlpInUse) {
    const VideoToolPaths deno{.yt_dlp = "/t/yt-dlp", .deno = "/t/deno"};
    using Args = std::vector<std::string>;
    struct Case {
        const char* what;
        YtdlpFeatures features;
        Args expected;
    } cases[] = {
        {"newest",
         {.color = true, .no_colors = true, .js_runtimes = true},
         {"--color", "never", "--js-runtimes", "deno:/t/deno"}},
        {"older, without Deno support",
         {.color = false, .no_colors = true, .js_runtimes = false},
         {"--no-colors"}},
        {"neither spelling", {.color = false, .no_colors = false, .js_runtimes = false}, {}},
    };
    for (const auto& c : cases) {
        Args args = ytdlp_common_args(deno, "/data", std::nullopt, c.features);
        std::erase_if(args, [](const std::string& a) {
            return a == "--ignore-config" || a == "--no-playlist" || a == "--encoding" ||
                   a == "utf-8" || a == "--cache-dir" || a == "/data/tools/cache";
        });
        EXPECT_EQ(args, c.expected) << c.what;
    }
}

TEST(CommonArgs, FeaturesReadFromTheHelpText) {
    // Excerpts of the help of a 2023 release and of a newer one.
    const char* old_help =
        "  -U, --update                    Update this program to the latest version\n"
        "    --no-colors                     Do not emit color codes in output (Alias:\n"
        "                                    --no-colours)\n";
    const char* new_help =
        "    --color [STREAM:]POLICY         Whether to emit color codes in output\n"
        "    --no-colors                     Alias: --color no_color\n"
        "    --js-runtimes RUNTIME[:PATH]    Additional JavaScript runtime to enable\n";
    EXPECT_EQ(features_from_help(old_help),
              (YtdlpFeatures{.color = false, .no_colors = true, .js_runtimes = false}));
    EXPECT_EQ(features_from_help(new_help),
              (YtdlpFeatures{.color = true, .no_colors = true, .js_runtimes = true}));
    EXPECT_EQ(features_from_help("--colors --js-runtimesX x--color"),
              (YtdlpFeatures{.color = false, .no_colors = false, .js_runtimes = false}));
}

TEST(CommonArgs, ProxyWithCredentialsGoesThroughTheEnvironment) {
    struct Case {
        std::string proxy;
        bool on_command_line;
    } cases[] = {
        {"http://127.0.0.1:3128", true},         {"socks5://proxy.lan:1080/", true},
        {"http://proxy.lan:3128/a@b", true},     {"http://user:secret@127.0.0.1:3128", false},
        {"socks5://user@proxy.lan:1080", false}, {"user:secret@proxy.lan:3128", false},
    };
    for (const auto& c : cases) {
        const VideoToolPaths tools{.yt_dlp = "/t/yt-dlp", .proxy = c.proxy};
        const auto args = ytdlp_common_args(tools, "/data", std::nullopt, {});
        platform::ChildOptions command = tool_command("/t/yt-dlp");
        put_ytdlp_environment(command, tools);
        const bool in_args = std::find(args.begin(), args.end(), c.proxy) != args.end();
        EXPECT_EQ(in_args, c.on_command_line) << c.proxy;
        if (c.on_command_line) {
            EXPECT_EQ(command.extra_env.size(), 2u) << c.proxy;  // the UTF-8 pair only
            continue;
        }
        for (const char* name : {"HTTP_PROXY", "https_proxy", "ALL_PROXY"}) {
            EXPECT_NE(std::find(command.extra_env.begin(), command.extra_env.end(),
                                std::pair<std::string, std::string>(name, c.proxy)),
                      command.extra_env.end())
                << c.proxy << " " << name;
        }
        EXPECT_EQ(command.remove_env, (std::vector<std::string>{"NO_PROXY", "no_proxy"}));
    }
}

TEST(ToolCommand, HiddenUtf8ChildOwningItsGroup) {
    const auto options = tool_command("/t/yt-dlp");
    EXPECT_EQ(options.argv, std::vector<std::string>{"/t/yt-dlp"});
    EXPECT_EQ(options.extra_env, (std::vector<std::pair<std::string, std::string>>{
                                     {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}}));
    EXPECT_TRUE(options.own_process_group);
}

TEST(ErrorMessage, ShortTextOfAFailedRun) {
    struct Case {
        std::string output;
        std::string message;
    } cases[] = {
        {"ERROR: [youtube] dQ1x2y3z4w5: Video unavailable", "Video unavailable"},
        {"ERROR: [generic] Unable to fetch the page: error 404",
         "Unable to fetch the page: error 404"},
        {"ERROR: [generic] no bracket id here", "no bracket id here"},
        {"WARNING: w\nERROR: first\nERROR: second\n", "second"},
        {"WARNING: w\r\nERROR: first\r\n", "first"},
        {"some output\n  last words  \n\n", "last words"},
        {"", "yt-dlp failed"},
        {"\n  \n", "yt-dlp failed"},
        {"ERROR:", ""},
        {"ERROR:ERROR: twice", "twice"},
        {"ERROR: [youtube] x: Sign in to confirm you\u2019re not a bot",
         "YouTube wants to make sure you are not a bot. Send the video from your browser with "
         "the Quillmar button (it passes your YouTube sign-in), or sign in to YouTube there "
         "first."},
        {"please confirm you're not a bot",
         "YouTube wants to make sure you are not a bot. Send the video from your browser with "
         "the Quillmar button (it passes your YouTube sign-in), or sign in to YouTube there "
         "first."},
        {"ERROR: [a]no space", "[a]no space"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ytdlp_error_message(c.output), c.message) << c.output;
    }
}

TEST(OutputLines, CleanedOfLineEndsAndBadBytes) {
    EXPECT_EQ(clean_output_line("abc\r\r\n"), "abc");
    EXPECT_EQ(clean_output_line(""), "");
    EXPECT_EQ(clean_output_line("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
