#pragma once
// Which of the newer options the yt-dlp in use understands. An older yt-dlp (Debian's 2023
// release, for one) stops with a usage error at an option it does not know, so every run asks
// first: the answer comes from the tool's own "--help", read once per executable (path, size,
// modification time and inode) and kept for the life of the process.
//
// features_from_help is pure (any thread). ytdlp_features is a task on the engine runtime;
// the cache behind it is shared by all threads under its own lock.
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quillmar::engine::ytdlp {

struct YtdlpFeatures {
    bool color = true;        // "--color" (else "--no-colors", when no_colors)
    bool no_colors = false;   // the older spelling of "--color never"
    bool js_runtimes = true;  // "--js-runtimes"

    friend bool operator==(const YtdlpFeatures&, const YtdlpFeatures&) = default;
};

// The options a help text lists (each option as a word of its own, so "--no-colors" is not
// "--color").
YtdlpFeatures features_from_help(std::string_view help);

// The features of the yt-dlp at `program`. When its help cannot be read (it does not start,
// fails or takes longer than a minute) the newest option set is assumed and nothing is kept,
// so the run itself reports what is wrong.
asio::awaitable<YtdlpFeatures> ytdlp_features(std::filesystem::path program);

}  // namespace quillmar::engine::ytdlp
