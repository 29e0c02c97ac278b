#include "engine/ytdlp/self_update.hpp"

#include <gtest/gtest.h>

#include "engine/ytdlp/tests/tool_fixture.hpp"

namespace quillmar::engine::ytdlp {
namespace {

using namespace tooltest;
using namespace std::chrono_literals;

class SelfUpdateTest : public ToolTest {
  protected:
    // A stand-in yt-dlp that records each "-U" run.
    void install_recording_ytdlp(const std::string& extra = "") {
        write_script(tools() / "yt-dlp", "echo \"$@\" >> '" + runs_log().string() + "'\n" + extra);
    }
    fs::path runs_log() const { return base_ / "runs.txt"; }
    fs::path marker() const { return self_update_marker(base_); }

    void run_update() { runtime_.block_on(ytdlp_self_update(base_)); }

    void age_marker(std::chrono::hours age) {
        write_text(marker(), "");
        fs::last_write_time(marker(), fs::file_time_type::clock::now() - age);
    }
};

TEST_F(SelfUpdateTest, RunsAtMostOnceInThreeDays) {
    install_recording_ytdlp();
    run_update();
    EXPECT_EQ(read_text(runs_log()), "-U\n");
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);
    run_update();  // an hour later, say: the marker is fresh
    EXPECT_EQ(read_text(runs_log()), "-U\n");

    struct Case {
        std::chrono::hours age;
        bool runs;
    } cases[] = {{71h, false}, {73h, true}, {-5h, true}};  // -5 h: a marker in the future
    for (const auto& c : cases) {
        fs::remove(runs_log());
        age_marker(c.age);
        run_update();
        EXPECT_EQ(fs::exists(runs_log()), c.runs) << c.age.count();
        if (c.runs) {
            EXPECT_TRUE(self_update_is_recent(marker(), core::system_now()))
                << "marker not renewed";
        }
    }
}

TEST_F(SelfUpdateTest, OnlyTheToolsFolderCopyIsUpdated) {
    const fs::path elsewhere = base_ / "bin";
    write_script(elsewhere / "yt-dlp", "echo ran >> '" + runs_log().string() + "'");
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (elsewhere.string() + ":" + old_path).c_str(), 1);
    run_update();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(fs::exists(runs_log()));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SelfUpdateTest, HangingUpdateIsEndedAfterItsTimeLimit) {
    const fs::path pid_file = base_ / "pid.txt";
    install_recording_ytdlp("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    {
        core::ClockOverride clock(1000.0);  // 120 s pass in 120 ms
        run_update();
    }
    EXPECT_FALSE(process_runs(std::stoi(read_text(pid_file)))) << "the updater still runs";
    EXPECT_TRUE(self_update_is_recent(marker(), core::system_now()));
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
