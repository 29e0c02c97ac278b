#pragma once
// The manager slot and the tool look-ups of the UI: opening the manager once per process, and
// where ffmpeg and the other video tools are found.
//
// Synchronous API functions on the UI's thread.
#include <optional>
#include <string>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// Opens the manager on `data_dir` (created when missing) with `downloads_dir` as the default
// download folder, unless it is open already (then both are ignored). Returns what the person
// should be told about this start (a damaged list set aside, downloads left out), only from the
// call that opened the manager. Errors: open_manager's, after which a later call tries again.
Result<std::optional<std::string>> init_manager(std::string data_dir, std::string downloads_dir);

// The ffmpeg to use for the configured `path` (may be blank): with the manager, its tools
// folder counts too; without it, only `path`, the program's folder and PATH. Never fails.
Result<std::optional<std::string>> find_ffmpeg(std::string path);

// Where yt-dlp, Deno and ffmpeg are found for the current settings.
Result<api::VideoToolsInfo> video_tools_info();

}  // namespace quillmar::engine::bridge
