#pragma once
// The probe of a video-site page for the add dialog: whether the video tools must be installed
// first, or the page's qualities, title-based file name, size and duration from "yt-dlp -J".
// Every probe that gets past the tools check starts yt-dlp's self-update in the background.
//
// Tasks on the engine runtime; any number may run at once, each with its own child and cookie
// file. Abandoning a probe kills its yt-dlp and removes its cookie file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::ytdlp {

inline constexpr auto kProbeTimeLimit = std::chrono::seconds(90);

// What a probe takes from the manager, gathered before it starts.
struct ProbeContext {
    std::filesystem::path base;  // the engine's base folder
    std::string proxy;           // the settings' proxy and ffmpeg location
    std::string ffmpeg_path;
    std::string save_dir;  // the folder for the category video
    // Starts the self-update with the base folder as a task of its own.
    std::function<void(std::filesystem::path)> start_self_update;
};

// An ffmpeg location in the settings that names no file is passed over (ffmpeg_location), never
// an error. Errors: "YouTube did not answer in time", the system's text when yt-dlp cannot be
// started, yt-dlp's own reason (ytdlp_error_message), "reading yt-dlp's answer" (with the JSON
// reader's error as cause), "live streams cannot be downloaded", "not a video link yt-dlp can
// download".
asio::awaitable<Result<api::UrlInfo>> ytdlp_probe(ProbeContext context, std::string link,
                                                  std::optional<std::string> cookie);

}  // namespace quillmar::engine::ytdlp
