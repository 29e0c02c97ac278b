#pragma once
// Where the video tools are: the tools folder inside the engine's base folder, else the search
// path (and, for ffmpeg, the place the person configured). Nothing is cached: every call looks
// at the file system again.
//
// Synchronous file-system queries on the calling thread; no state, no locks; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/records.hpp"

namespace quillmar::engine::ytdlp {

// Names of the executables and files in the tools folder.
inline constexpr std::string_view kYtDlpExe = "yt-dlp";
inline constexpr std::string_view kDenoExe = "deno";
inline constexpr std::string_view kFfmpegExe = "ffmpeg";
inline constexpr std::string_view kFfprobeExe = "ffprobe";

// base / "tools".
std::filesystem::path tools_folder(const std::filesystem::path& base);

// The tools of one yt-dlp run; built afresh for every run.
struct VideoToolPaths {
    std::optional<std::filesystem::path> yt_dlp;
    std::optional<std::filesystem::path> deno;
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::string> proxy;

    friend bool operator==(const VideoToolPaths&, const VideoToolPaths&) = default;
};

// True when `path` names an existing regular file (links followed; folders do not count).
bool counts_as_found(const std::filesystem::path& path);

// The first folder of PATH (split at ":", empty parts skipped) holding `name` as a found file.
std::optional<std::filesystem::path> search_path(std::string_view name);

// folder / name when found, else the search path.
std::optional<std::filesystem::path> find_tool(const std::filesystem::path& folder,
                                               std::string_view name);

// yt-dlp and Deno by find_tool in the tools folder, ffmpeg by ffmpeg_location; no proxy.
VideoToolPaths video_tools_paths(const std::filesystem::path& base,
                                 std::string_view ffmpeg_setting);

// The record with its proxy set to the trimmed setting, or none when that is blank.
VideoToolPaths with_proxy(VideoToolPaths paths, std::string_view proxy_setting);

// A non-blank setting: that file when found. Otherwise (blank, or naming no file, such as a
// copy that was moved or removed) the tools folder's ffmpeg, else locate_ffmpeg("").
std::optional<std::filesystem::path> ffmpeg_location(const std::filesystem::path& base,
                                                     std::string_view ffmpeg_setting);

// True when the setting is not blank but names no file, so ffmpeg_location passes it over.
bool ffmpeg_setting_ignored(std::string_view ffmpeg_setting);

// A non-blank text: that file when found (a folder is not accepted). Blank: "ffmpeg" beside the
// running program, then the search path.
std::optional<std::filesystem::path> locate_ffmpeg(std::string_view given);

// The three paths of video_tools_paths as the UI's record.
api::VideoToolsInfo video_tools_info(const std::filesystem::path& base,
                                     std::string_view ffmpeg_setting);

}  // namespace quillmar::engine::ytdlp
