#pragma once
// The quality list of a video page from yt-dlp's JSON description ("-J"): one entry per
// picture height (highest first), the best audio, and an MP3 entry; plus title, duration and
// the expected size of the first quality.
//
// Pure functions of the document: any thread; nothing fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/download/json_reader.hpp"
#include "engine/api/records.hpp"

namespace quillmar::engine::ytdlp {

struct ProbedVideo {
    std::string title = "Video";
    std::optional<double> duration;
    std::optional<std::uint64_t> size;
    std::vector<api::StreamVariant> variants;
};

// Ranks audio formats: m4a first, then the higher bit rate.
struct AudioFormatKey {
    bool m4a = false;
    std::uint64_t kbps = 0;
    friend auto operator<=>(const AudioFormatKey&, const AudioFormatKey&) = default;
};

// Ranks video formats of one height: frame rate, then H.264, then mp4, then total bit rate.
struct VideoFormatKey {
    std::uint64_t fps = 0;
    bool h264 = false;
    bool mp4 = false;
    std::uint64_t tbr = 0;
    friend auto operator<=>(const VideoFormatKey&, const VideoFormatKey&) = default;
};

AudioFormatKey audio_format_key(const core::json::Value& format);
VideoFormatKey video_format_key(const core::json::Value& format);

// The format's size in bytes ("filesize", else "filesize_approx"; 0 counts as unknown), plus
// `audio_size` when the format has no sound.
std::optional<std::uint64_t> format_size(const core::json::Value& format,
                                         std::optional<std::uint64_t> audio_size);

// "5.0 MB", "246 MB", "1.5 GB".
std::string size_text(std::uint64_t bytes);

// The qualities of the page at `link` (each variant's link carries its choice).
ProbedVideo parse_ytdlp_formats(std::string_view link, const core::json::Value& document);

}  // namespace quillmar::engine::ytdlp
