#pragma once
// Shared set-up of the video tools' integration tests: a base folder per test, scripts that
// stand in for a tool, a page for the real yt-dlp on the loopback test server with media made
// by ffmpeg, and a runtime to drive the engine's tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/api/records.hpp"
#include "platform/child_process.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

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

// The media that make_video_media.sh made in the build folder (the test engine_ytdlp_media).
inline fs::path video_media() {
    const fs::path folder = QUILLMAR_VIDEO_MEDIA;
    if (!fs::exists(folder / "done")) {
        throw std::runtime_error("video media missing: run the test engine_ytdlp_media first");
    }
    return folder;
}

// A page on `server` with a <video> element that yt-dlp's generic extractor takes: the stream
// at /media/hls/master.m3u8, whose picture and sound yt-dlp fetches apart and merges with
// ffmpeg. Returns the page's link.
inline std::string serve_video_page(test::TestServer& server, const std::string& title,
                                    const std::string& path = "/watch/page.html") {
    server.serve_directory("/media", video_media());
    server.serve_body(path,
                      "<html><head><title>" + title +
                          "</title></head><body><video src=\"/media/hls/master.m3u8\" "
                          "type=\"application/x-mpegURL\"></video></body></html>",
                      "text/html; charset=utf-8");
    return server.url(path);
}

// True while the process `pid` runs (a zombie counts as ended).
inline bool process_runs(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The processes that have an argument containing `needle` (a test's own folder), zombies left
// out.
inline std::vector<pid_t> processes_with_argument(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        if (pid != ::getpid() &&
            read_text(entry.path() / "cmdline").find(needle) != std::string::npos) {
            found.push_back(pid);
        }
    }
    std::erase_if(found, [](pid_t pid) { return !process_runs(pid); });
    return found;
}

class ToolTest : public ::testing::Test {
  protected:
    // Also called again by table tests, for a fresh folder per case.
    void SetUp() override {
        fs::remove_all(base_);
        fs::create_directories(base_ / "tools");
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

    quillmar::test::TempDir dir_{"quillmar-ytdlp-"};
    fs::path base_ = dir_ / "base";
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
