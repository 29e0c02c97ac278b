/*
 * Runs the real yt-dlp, or a shell script standing in for it, to check ytdlp_features. The
 * installed yt-dlp must accept the common arguments built from its features, and the help text is
 * read once per executable. It is read again only after the file is replaced or the help failed.
 */
#include "engine/ytdlp/ytdlp_features.hpp"

#include <gtest/gtest.h>

#include "engine/ytdlp/invocation.hpp"
#include "engine/ytdlp/tests/tool_fixture.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;

class YtdlpFeaturesTest : public ToolTest {
  protected:
    // Runs `program` with the common arguments (Deno and ffmpeg present) and "--version".
    platform::CompletedChild run_common_args(const fs::path& program) {
        // Deno is looked for in the tools folder, so the test writes a deno script there before
        // calling this.
        const VideoToolPaths paths{
            .yt_dlp = program, .deno = tools() / "deno", .ffmpeg = "/usr/bin/ffmpeg"};
        const YtdlpFeatures features = runtime_.block_on(ytdlp_features(program));
        platform::ChildOptions command = tool_command(program);
        for (auto& arg : ytdlp_common_args(paths, base_, std::nullopt, features)) {
            command.argv.push_back(std::move(arg));
        }
        command.argv.push_back("--version");
        auto done = platform::run_to_completion(command, std::chrono::seconds(60));
        EXPECT_TRUE(done) << (done ? "" : done.error().what());
        // An empty CompletedChild on failure makes the caller's checks fail rather than read an
        // error value.
        return done ? *done : platform::CompletedChild{};
    }
};

TEST_F(YtdlpFeaturesTest, TheInstalledYtdlpTakesTheCommonArguments) {
    write_script(tools() / "deno", "exit 0");
    const auto done = run_common_args("/usr/bin/yt-dlp");
    EXPECT_TRUE(done.status.success()) << done.stderr_text;
    EXPECT_FALSE(done.stdout_text.empty());
}

TEST_F(YtdlpFeaturesTest, HelpIsReadOncePerExecutable) {
    const fs::path program = tools() / "yt-dlp";
    const fs::path runs = base_ / "runs.txt";
    // Each run appends one line to runs.txt, so its line count is how many times the help was
    // read.
    write_script(program, "echo run >> '" + runs.string() +
                              "'\necho '  --color [STREAM:]POLICY   Whether to emit color'");
    const YtdlpFeatures expected{.color = true, .no_colors = false, .js_runtimes = false};
    EXPECT_EQ(runtime_.block_on(ytdlp_features(program)), expected);
    EXPECT_EQ(runtime_.block_on(ytdlp_features(program)), expected);
    EXPECT_EQ(read_text(runs), "run\n");

    // Replaced (by an update, say): asked again.
    write_script(program, "echo run >> '" + runs.string() + "'\necho '  --no-colors  No colors'");
    EXPECT_EQ(runtime_.block_on(ytdlp_features(program)),
              (YtdlpFeatures{.color = false, .no_colors = true, .js_runtimes = false}));
    EXPECT_EQ(read_text(runs), "run\nrun\n");

    // A help that fails is not kept, and the newest spelling is assumed.
    write_script(program, "echo run >> '" + runs.string() + "'\nexit 3");
    // A failed help gives the default record and is not cached, so both calls run the script,
    // making four runs in all.
    EXPECT_EQ(runtime_.block_on(ytdlp_features(program)), YtdlpFeatures{});
    EXPECT_EQ(runtime_.block_on(ytdlp_features(program)), YtdlpFeatures{});
    EXPECT_EQ(read_text(runs), "run\nrun\nrun\nrun\n");
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
