/*
 * Builds yt-dlp command lines for one download and reads back what it prints. ytdlp_download_args
 * joins the common arguments, the format choice read from the stored link, fixed output options
 * that make yt-dlp print QMP, QMSIZE and QMFILE lines, the folder, output name, an optional rate
 * limit, and the link after "--". DownloadRunState takes those lines through handle_line during
 * the run and handle_late_line afterwards, keeps per-file counts, and reports their sums as
 * progress, with published_total choosing the largest of the known totals, the expected size and
 * the bytes done.
 */
#include "engine/ytdlp/download_progress.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/files/unicode_text.hpp"
#include "engine/ytdlp/invocation.hpp"

namespace quillmar::engine::ytdlp {

namespace {

// Appended after a leading "res" or "res:N" sort key: then frame rate, H.264 video, and mp4/m4a
// containers.
constexpr std::string_view kSortOrder = ",fps,vcodec:h264,ext:mp4:m4a";

}  // namespace

std::vector<std::string> quality_args(VideoChoice choice) {
    switch (choice.kind) {
        case VideoChoice::Kind::Best:
            return {"-f", "bv*+ba/b", "-S", "res" + std::string(kSortOrder)};
        case VideoChoice::Kind::Height:
            // e.g. height 720 gives "res:720,fps,vcodec:h264,ext:mp4:m4a".
            return {"-f", "bv*+ba/b", "-S",
                    "res:" + std::to_string(choice.height) + std::string(kSortOrder)};
        case VideoChoice::Kind::Audio:
            return {"-f", "ba[ext=m4a]/ba/b"};
        case VideoChoice::Kind::Mp3:
            return {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"};
    }
    return {};
}

std::string output_template(std::string_view stem) {
    std::string out;
    out.reserve(stem.size() + 8);
    for (char c : stem) {
        // A literal "%" is doubled so the template does not read it as a field, and "$" becomes a
        // field whose default is "$"; e.g. stem "50% $off" gives "50%% %(quillmar_dollar|$)s
        // off.%(ext)s".
        if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "%(quillmar_dollar|$)s";
        } else {
            out += c;
        }
    }
    return out + ".%(ext)s";
}

std::string folder_argument(const std::filesystem::path& folder) {
    const std::string text = path_to_text(folder);
    // A folder with "$" is passed as a variable reference, and download_environment supplies that
    // variable with the real path, so both must be used together.
    if (text.find('$') == std::string::npos) {
        return text;
    }
    return "${" + std::string(kFolderVariable) + "}";
}

std::vector<std::pair<std::string, std::string>> download_environment(
    const std::filesystem::path& folder) {
    const std::string text = path_to_text(folder);
    if (text.find('$') == std::string::npos) {
        return {};
    }
    return {{std::string(kFolderVariable), text}};
}

std::vector<std::string> ytdlp_download_args(
    const VideoToolPaths& tools, const std::filesystem::path& base,
    const std::optional<std::filesystem::path>& cookie_file, const YtdlpFeatures& features,
    std::string_view stored_link, std::string_view ytdlp_link, const std::filesystem::path& folder,
    std::string_view stem, std::uint64_t rate) {
    std::vector<std::string> args = ytdlp_common_args(tools, base, cookie_file, features);
    for (auto& a : quality_args(parse_video_choice(stored_link))) {
        args.push_back(std::move(a));
    }
    const std::vector<std::string> fixed = {
        "--merge-output-format",
        "mp4",
        "--newline",
        "--progress",
        "--no-mtime",
        "-N",
        "4",
        "--progress-template",
        "download:QMP %(progress.downloaded_bytes)s %(progress.total_bytes)s "
        "%(progress.total_bytes_estimate)s %(progress.filename)s",
        "--print",
        "before_dl:QMSIZE %(filesize,filesize_approx)s",
        "--print",
        "after_move:QMFILE %(filepath)s",
        "-P",
        folder_argument(folder),
        "-o",
        output_template(stem),
    };
    args.insert(args.end(), fixed.begin(), fixed.end());
    // A rate of 0 adds no limit.
    if (rate != 0) {
        args.push_back("-r");
        args.push_back(std::to_string(rate));
    }
    // Whatever the link looks like, it is never taken for an option.
    args.emplace_back("--");
    args.emplace_back(ytdlp_link);
    return args;
}

namespace {

// Counts read from the output saturate (read_byte_count), and so do their sums: a count that
// wrapped would show a huge download as nearly nothing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // b > max - a detects overflow without performing it, e.g. a = max - 1, b = 5 gives max.
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

std::optional<std::uint64_t> read_byte_count(std::string_view text) {
    // std::from_chars does not accept a leading "+", so one is stripped here; "++5" and "+-5" are
    // refused.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) {
            return std::nullopt;
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Reading as a double takes texts such as "1536" or "1.5e3"; empty text, trailing characters,
    // infinities, NaN and negatives give none.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < 0.0) {
        return std::nullopt;
    }
    // 2^64 as a double: values at or above it cannot be converted to uint64_t, so they saturate.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // The fraction is dropped, e.g. "1536.7" gives 1536.
    return static_cast<std::uint64_t>(value);
}

bool DownloadRunState::take_final_or_error(std::string_view line) {
    // Records the final file path, trimmed, and reports the line as taken.
    if (line.size() >= 7 && line.starts_with("QMFILE ")) {
        final_path_ = std::string(trim_unicode_whitespace(line.substr(7)));
        return true;
    }
    if (line.size() >= 6 && line.starts_with("ERROR:")) {
        error_lines_.emplace_back(line);
        return true;
    }
    return false;
}

bool DownloadRunState::handle_line(std::string_view line) {
    // The expected size from the before_dl print; a value that cannot be read clears it to none.
    if (line.size() >= 7 && line.starts_with("QMSIZE ")) {
        expected_size_ = read_byte_count(trim_unicode_whitespace(line.substr(7)));
        return true;
    }
    if (line.size() >= 4 && line.starts_with("QMP ")) {
        progress_update(line.substr(4));
        return true;
    }
    // Other lines may still be a final path or an error, but handle_line reports them as not
    // handled either way.
    take_final_or_error(line);
    return false;
}

void DownloadRunState::handle_late_line(std::string_view line) {
    take_final_or_error(line);
}

void DownloadRunState::note_error_output(std::string_view line) {
    // Blank and marker lines never become the fallback error text.
    const std::string_view text = trim_unicode_whitespace(line);
    if (text.empty() || text.starts_with("QMP ") || text.starts_with("QMSIZE ") ||
        text.starts_with("QMFILE ")) {
        return;
    }
    last_error_output_ = std::string(text);
}

std::string DownloadRunState::failure_text() const {
    // Lines starting with "ERROR:" win over the last other error output and are joined by
    // newlines.
    if (!error_lines_.empty()) {
        std::string joined;
        for (const auto& line : error_lines_) {
            if (!joined.empty()) {
                joined += '\n';
            }
            joined += line;
        }
        return ytdlp_error_message(joined);
    }
    return ytdlp_error_message(last_error_output_.value_or(""));
}

void DownloadRunState::progress_update(std::string_view rest) {
    // At most three splits, so the file name, the fourth part, keeps its own spaces: "100 NA 2048
    // a b.mp4" gives "100", "NA", "2048", "a b.mp4".
    std::string_view parts[4];
    std::size_t count = 0;
    while (count < 3) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) {
            break;
        }
        parts[count++] = rest.substr(0, space);
        rest.remove_prefix(space + 1);
    }
    parts[count++] = rest;
    // An unreadable downloaded count becomes 0; the total comes from total_bytes, else from
    // total_bytes_estimate.
    const std::uint64_t downloaded = read_byte_count(parts[0]).value_or(0);
    std::optional<std::uint64_t> total = count > 1 ? read_byte_count(parts[1]) : std::nullopt;
    if (!total && count > 2) {
        total = read_byte_count(parts[2]);
    }
    const std::string name = count > 3 ? std::string(parts[3]) : std::string();
    // Files are keyed by name; an entry keeps its earlier total when this line brings none.
    for (auto& file : files_) {
        if (file.name == name) {
            file.downloaded = downloaded;
            if (total) {
                file.total = total;
            }
            return;
        }
    }
    files_.push_back(FileProgress{name, downloaded, total});
}

std::uint64_t DownloadRunState::downloaded() const {
    std::uint64_t sum = 0;
    for (const auto& f : files_) {
        sum = saturating_add(sum, f.downloaded);
    }
    return sum;
}

// With every total known: the largest of their sum, the expected size and the bytes done, e.g.
// totals 300 and 500, expected 1000, done 700 gives 1000. With no files yet this yields the
// expected size or 0, not none.
std::optional<std::uint64_t> DownloadRunState::published_total() const {
    const std::uint64_t done = downloaded();
    bool all_known = true;
    std::uint64_t sum = 0;
    for (const auto& f : files_) {
        if (!f.total) {
            all_known = false;
            break;
        }
        sum = saturating_add(sum, *f.total);
    }
    if (all_known) {
        return std::max({sum, expected_size_.value_or(0), done});
    }
    if (expected_size_) {
        return std::max(*expected_size_, done);
    }
    return std::nullopt;
}

// Counts are reported with one connection, as resumable, and with no file name.
core::DownloadProgress DownloadRunState::progress() const {
    return core::DownloadProgress{
        .total = published_total(),
        .file_name = std::nullopt,
        .downloaded = downloaded(),
        .connections = 1,
        .resumable = true,
    };
}

}  // namespace quillmar::engine::ytdlp
