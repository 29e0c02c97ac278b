/*
 * Locates the yt-dlp, Deno and ffmpeg executables afresh on each call, trying the engine's tools
 * folder before the PATH folders. For ffmpeg it tries a configured path first, then the tools
 * folder, the running program's folder and PATH. Only existing regular files count. The results
 * are gathered into one record, and video_tools_info turns them into text.
 */
#include "engine/ytdlp/tool_paths.hpp"

#include <cstdlib>
#include <system_error>

#include "engine/files/unicode_text.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> as_text(const std::optional<fs::path>& path) {
    if (!path) {
        return std::nullopt;
    }
    return path_to_text(*path);
}

}  // namespace

fs::path tools_folder(const fs::path& base) {
    return base / "tools";
}

bool counts_as_found(const fs::path& path) {
    // The error_code overload keeps a missing file or an unreadable folder from throwing; any
    // error means not found.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::is_regular_file(status);
}

std::optional<fs::path> search_path(std::string_view name) {
    const char* value = std::getenv("PATH");
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string_view rest = value;
    // Example: PATH "/a::/b" checks /a/name, skips the empty part, then checks /b/name. The last
    // part has no colon after it, which ends the loop.
    while (true) {
        const auto colon = rest.find(':');
        const auto folder = rest.substr(0, colon);
        // An empty part would mean the current folder, which is never searched.
        if (!folder.empty()) {
            fs::path candidate = fs::path(folder) / name;
            if (counts_as_found(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> find_tool(const fs::path& folder, std::string_view name) {
    fs::path candidate = folder / name;
    if (counts_as_found(candidate)) {
        return candidate;
    }
    return search_path(name);
}

VideoToolPaths video_tools_paths(const fs::path& base, std::string_view ffmpeg_setting) {
    const fs::path tools = tools_folder(base);
    return VideoToolPaths{
        .yt_dlp = find_tool(tools, kYtDlpExe),
        .deno = find_tool(tools, kDenoExe),
        .ffmpeg = ffmpeg_location(base, ffmpeg_setting),
        .proxy = std::nullopt,
    };
}

VideoToolPaths with_proxy(VideoToolPaths paths, std::string_view proxy_setting) {
    const std::string_view proxy = trim_unicode_whitespace(proxy_setting);
    // A blank setting clears any proxy the record already had.
    paths.proxy = proxy.empty() ? std::nullopt : std::optional<std::string>(proxy);
    return paths;
}

std::optional<fs::path> ffmpeg_location(const fs::path& base, std::string_view ffmpeg_setting) {
    // A setting naming no file falls through to the bundled copy rather than failing;
    // ffmpeg_setting_ignored reports this case by the same two tests.
    if (!trim_unicode_whitespace(ffmpeg_setting).empty()) {
        if (auto configured = locate_ffmpeg(ffmpeg_setting)) {
            return configured;
        }
    }
    fs::path bundled = tools_folder(base) / kFfmpegExe;
    if (counts_as_found(bundled)) {
        return bundled;
    }
    return locate_ffmpeg("");
}

bool ffmpeg_setting_ignored(std::string_view ffmpeg_setting) {
    return !trim_unicode_whitespace(ffmpeg_setting).empty() && !locate_ffmpeg(ffmpeg_setting);
}

std::optional<fs::path> locate_ffmpeg(std::string_view given) {
    const std::string_view text = trim_unicode_whitespace(given);
    if (!text.empty()) {
        fs::path path(text);
        if (counts_as_found(path)) {
            return path;
        }
        // A given path that is not a file is never replaced by a search.
        return std::nullopt;
    }
    std::error_code ec;
    // /proc/self/exe links to the running executable on Linux. If it cannot be read, only PATH is
    // searched.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / kFfmpegExe;
        if (counts_as_found(beside)) {
            return beside;
        }
    }
    return search_path(kFfmpegExe);
}

api::VideoToolsInfo video_tools_info(const fs::path& base, std::string_view ffmpeg_setting) {
    const VideoToolPaths paths = video_tools_paths(base, ffmpeg_setting);
    return api::VideoToolsInfo{
        .yt_dlp = as_text(paths.yt_dlp),
        .deno = as_text(paths.deno),
        .ffmpeg = as_text(paths.ffmpeg),
    };
}

}  // namespace quillmar::engine::ytdlp
