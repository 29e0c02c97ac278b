#pragma once
// Shared set-up of the video tools' integration tests: a base folder per test, scripts that
// stand in for a tool, the real Debian yt-dlp behind a small adapter, a short clip made by
// ffmpeg, and a runtime to drive the engine's tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/async/runtime.hpp"
#include "engine/api/records.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp::tooltest {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_script(const fs::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Debian's yt-dlp (2023.03.04) predates "--color" and "--js-runtimes"; the adapter drops them
// (and their values), makes the generic extractor take the page served on loopback for the
// video site's link, records its arguments and runs the real program.
inline void write_ytdlp_adapter(const fs::path& path, const fs::path& args_log) {
    write_script(path, "printf '%s\\n' \"$@\" > '" + args_log.string() +
                           "'\n"
                           "for a; do shift\n"
                           "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                           "  case \"$a\" in --color|--js-runtimes) skip=1; continue;; esac\n"
                           "  set -- \"$@\" \"$a\"\n"
                           "done\n"
                           "exec /usr/bin/yt-dlp --force-generic-extractor \"$@\"");
}

// A two-second clip with picture and sound, made once per test process.
inline fs::path test_clip() {
    struct Folder {
        fs::path path = fs::temp_directory_path() / ("ytdlp-clip-" + std::to_string(::getpid()));
        ~Folder() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const Folder folder;
    static const fs::path clip = [] {
        const fs::path dir = folder.path;
        fs::create_directories(dir);
        const fs::path out = dir / "clip.mp4";
        auto done = platform::run_to_completion(
            {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=duration=2:size=256x144:rate=10", "-f", "lavfi", "-i",
                      "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", out.string()}},
            std::chrono::seconds(60));
        EXPECT_TRUE(done && done->status.success()) << (done ? done->stderr_text : "no ffmpeg");
        return out;
    }();
    return clip;
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("ytdlp-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "tools");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    fs::path tools() const { return base_ / "tools"; }
    fs::path args_log() const { return base_ / "args.txt"; }

    // The recorded arguments of the last run of a recording script, one per line.
    std::vector<std::string> recorded_args() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(args_log()));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // True while some process has `needle` in its command line (our own tests' children).
    static bool process_running_with(const std::string& needle) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string cmdline = read_text(entry.path() / "cmdline");
            if (cmdline.find(needle) != std::string::npos &&
                read_text(entry.path() / "stat").find(") Z") == std::string::npos) {
                return true;
            }
        }
        return false;
    }

    fs::path base_;
    core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

}  // namespace quillmar::engine::ytdlp::tooltest

namespace quillmar::engine::api {
// Readable failures of progress items.
inline void PrintTo(const ToolInstallProgress& p, std::ostream* os) {
    *os << "{tool=\"" << p.tool << "\" received=" << p.received
        << " total=" << (p.total ? std::to_string(*p.total) : "none") << " done=" << p.done
        << " error=" << (p.error ? "\"" + *p.error + "\"" : "none") << "}";
}
}  // namespace quillmar::engine::api
