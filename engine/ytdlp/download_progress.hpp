#pragma once
// The pure half of the yt-dlp video download: its command line, and the state that its
// output lines build up (progress per file, expected size, final path, error lines) with the
// progress value published from it.
//
// Plain values: one run owns its state; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/download/download_types.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "engine/ytdlp/video_links.hpp"
#include "engine/ytdlp/ytdlp_features.hpp"

namespace quillmar::engine::ytdlp {

// The quality arguments of a choice ("-f" ... and, for MP3, the conversion).
std::vector<std::string> quality_args(VideoChoice choice);

// "-o"'s value: the stem with every "%" doubled and every "$" written as a field that yields
// "$" (yt-dlp expands environment variables in the template, and "$$" is no escape there),
// then ".%(ext)s".
std::string output_template(std::string_view stem);

// yt-dlp expands environment variables in "-P" too: a folder holding a "$" goes to it as a
// reference to this variable of its own environment, whose value is not expanded again.
inline constexpr std::string_view kFolderVariable = "QUILLMAR_DOWNLOAD_FOLDER";

// "-P"'s value: the folder, or the reference to kFolderVariable.
std::string folder_argument(const std::filesystem::path& folder);

// The variables of yt-dlp's environment that a download into `folder` needs.
std::vector<std::pair<std::string, std::string>> download_environment(
    const std::filesystem::path& folder);

// Every argument after the program: the common arguments, the quality of the stored link's
// choice, the progress markers, the folder, the output template, the rate (when not 0), "--"
// and the link for yt-dlp.
std::vector<std::string> ytdlp_download_args(
    const VideoToolPaths& tools, const std::filesystem::path& base,
    const std::optional<std::filesystem::path>& cookie_file, const YtdlpFeatures& features,
    std::string_view stored_link, std::string_view ytdlp_link, const std::filesystem::path& folder,
    std::string_view stem, std::uint64_t rate);

// A decimal number as a byte count: finite and not negative, truncated, saturating. "NA" and
// anything else that does not read give none.
std::optional<std::uint64_t> read_byte_count(std::string_view text);

struct FileProgress {
    std::string name;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;

    friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

class DownloadRunState {
  public:
    // Handles one output line of a running yt-dlp; true when the progress value is to be
    // published.
    bool handle_line(std::string_view line);
    // A line still queued when yt-dlp has exited: only final-file and error lines count.
    void handle_late_line(std::string_view line);
    // A line of yt-dlp's error output (also handled as above): the last one that says
    // something is the reason of a failure without an "ERROR:" line, such as a usage error.
    void note_error_output(std::string_view line);

    // The text of a failed run: ytdlp_error_message of the "ERROR:" lines, else of the last
    // line of the error output that says something, else "yt-dlp failed".
    std::string failure_text() const;

    // The published total: known when every file's total is (or an expected size is known).
    std::optional<std::uint64_t> published_total() const;
    std::uint64_t downloaded() const;
    core::DownloadProgress progress() const;

    const std::optional<std::uint64_t>& expected_size() const { return expected_size_; }
    const std::optional<std::string>& final_path() const { return final_path_; }
    const std::vector<FileProgress>& files() const { return files_; }
    const std::vector<std::string>& error_lines() const { return error_lines_; }

  private:
    bool take_final_or_error(std::string_view line);
    void progress_update(std::string_view rest);

    std::optional<std::uint64_t> expected_size_;
    std::optional<std::string> final_path_;
    std::vector<FileProgress> files_;
    std::vector<std::string> error_lines_;
    std::optional<std::string> last_error_output_;
};

}  // namespace quillmar::engine::ytdlp
