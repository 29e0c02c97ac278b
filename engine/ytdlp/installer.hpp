#pragma once
// The installation of the video tools on request: whichever of yt-dlp, Deno and FFmpeg the
// tools folder (or the search path, or the ffmpeg setting) lacks is fetched from the tools'
// public release downloads, checked against the checksum list each release publishes, and put
// into the tools folder. Progress goes to a sink as ToolInstallProgress items; the last item
// has `done` set and carries the error text on failure.
//
// One installation at a time per process (try_begin_tools_installation). The installer is a
// task on the engine runtime; its file work runs on the blocking pool.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/http/http_client.hpp"
#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::ytdlp {

// Receives every progress item. Must not fail; an item the UI no longer takes is dropped.
using ToolProgressSink = std::function<void(const api::ToolInstallProgress&)>;

// Where the releases are fetched from. Production uses the defaults; tests point the host at a
// loopback server and allow plain http there.
struct InstallerOptions {
    std::string release_host = "https://github.com";
    bool https_only = true;
};

// One tool's release download: the file, and the checksum list that names it.
struct ToolRelease {
    std::string label;          // "yt-dlp", "Deno", "FFmpeg": shown in progress and errors
    std::string path;           // the download's path on the release host
    std::string checksum_path;  // the published SHA-256 list of that release
    std::string asset_name;     // the download's name in that list
};

const ToolRelease& ytdlp_release();
const ToolRelease& deno_release();
const ToolRelease& ffmpeg_release();

// The SHA-256 (lower-case hex) that a checksum list gives `asset_name`: a line holding a
// 64-digit hex value and the name (as a word, also after "*" or a folder); a list of a single
// value alone also counts.
std::optional<std::string> published_sha256(std::string_view list, std::string_view asset_name);

// Sets the process-wide one-installation flag; false when it is already set.
bool try_begin_tools_installation();
// Clears it (the installer does this at its end).
void end_tools_installation();

// What the installer needs, taken once at its start.
struct InstallerInputs {
    core::HttpClient client;
    std::filesystem::path base;  // the engine's base folder
    std::string ffmpeg_path;     // the setting
};

// The installation. Clears the one-installation flag, then posts the last item.
asio::awaitable<void> video_tools_installer(InstallerInputs inputs, ToolProgressSink sink,
                                            InstallerOptions options = {});

// Streams one file into `target` with progress items; returns its SHA-256 (lower-case hex).
asio::awaitable<Result<std::string>> download_tool_file(
    const core::HttpClient& client, std::string address, std::filesystem::path target,
    std::string label, const ToolProgressSink& sink, bool https_only);

// The first regular file named `name` (ASCII case ignored) in the tree below `folder`,
// depth first; links are never followed or taken.
std::optional<std::filesystem::path> find_file_in_tree(const std::filesystem::path& folder,
                                                       std::string_view name);

}  // namespace quillmar::engine::ytdlp
