#pragma once
// The pieces every yt-dlp run shares: how a tool's child process is made, the leading
// arguments, the per-run cookie file (Netscape format), the line readers of a download run and
// the short error text of a failed run.
//
// Pure functions (args, cookie text, error text): any thread. prepare_ytdlp_cookies does file
// work on the calling thread. read_child_lines is a task on the engine runtime.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/mpsc.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "engine/ytdlp/video_links.hpp"
#include "engine/ytdlp/ytdlp_features.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp {

// A child command for `program`: the engine's environment plus a UTF-8 setting for Python,
// standard input from the null device, both outputs discarded until the caller asks for them,
// and killed (with its process group) when its owner is dropped.
platform::ChildOptions tool_command(const std::filesystem::path& program);

// The leading arguments of every yt-dlp run, in their fixed order, in the spelling that
// `features` (of the yt-dlp in use) understands; an option it has no equivalent of is left out.
std::vector<std::string> ytdlp_common_args(const VideoToolPaths& tools,
                                           const std::filesystem::path& base,
                                           const std::optional<std::filesystem::path>& cookie_file,
                                           const YtdlpFeatures& features);

// True when a proxy text carries a user name (and password) before its host.
bool proxy_has_credentials(std::string_view proxy);

// Puts into yt-dlp's own environment what must not show on its command line, which every local
// user can read: a proxy with credentials goes as HTTP_PROXY, HTTPS_PROXY and ALL_PROXY (both
// spellings), with the exceptions of NO_PROXY removed so that it serves every host as "--proxy"
// would.
void put_ytdlp_environment(platform::ChildOptions& command, const VideoToolPaths& tools);

// ".youtube.com" or ".facebook.com".
std::string_view cookie_domain(VideoSite site);

// The cookie file's text for a Cookie header's value, every cookie under `domain`, expiring one
// day after `now`. None when no piece of the header is a usable cookie or `now` lies before
// 1970.
std::optional<std::string> write_cookie_file(std::string_view cookie_header,
                                             std::string_view domain,
                                             std::chrono::system_clock::time_point now);
// The same at the time of the engine's clock.
std::optional<std::string> write_cookie_file(std::string_view cookie_header,
                                             std::string_view domain);

// Writes the cookie file of one run into the tools folder ("cookies-<pid>-<n>.txt", private to
// the user) and returns its path; none when there is no header, the link is of no supported
// site, no cookie is usable or the file cannot be written.
std::optional<std::filesystem::path> prepare_ytdlp_cookies(
    const std::filesystem::path& base, const std::optional<std::string>& cookie_header,
    std::string_view link);

// At the engine's start: removes the cookie files that a run of an engine that no longer runs
// (one that crashed or was killed) left in the tools folder. A file of this process, or of a
// running process of the same program, stays. Errors are ignored.
void remove_stale_cookie_files(const std::filesystem::path& base);

// Removes the cookie file of a run when it goes out of scope, however the run ends.
class CookieFile {
  public:
    CookieFile() = default;
    explicit CookieFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
    CookieFile(CookieFile&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
    CookieFile& operator=(CookieFile&&) = delete;
    CookieFile(const CookieFile&) = delete;
    ~CookieFile();

    const std::optional<std::filesystem::path>& path() const { return path_; }

  private:
    std::optional<std::filesystem::path> path_;
};

// A line of a child's output as the video download sees it: valid UTF-8 (bad sequences become
// U+FFFD) without the carriage returns and line feeds at its end.
std::string clean_output_line(std::string_view raw);

enum class ChildStream { standard_output, standard_error };

// One output line of a child and the stream it came from.
struct ChildLine {
    ChildStream stream = ChildStream::standard_output;
    std::string text;
};

// The child's exit status; a failed wait gives its error (an aborted wait is rethrown).
asio::awaitable<std::expected<platform::ExitStatus, std::error_code>> wait_exit(
    platform::ChildProcess& child);

// A child run to its end: everything on both captured streams, and its exit status.
struct CapturedRun {
    std::string out;
    std::string err;
    std::expected<platform::ExitStatus, std::error_code> status;
};
asio::awaitable<CapturedRun> run_to_exit(platform::ChildProcess& child);

// Sends each line of one captured stream of `child` on `lines`, marked with its stream, until
// the stream ends, a read fails or the receiver is gone. The child is shared with the run; the run
// kills it when it is dropped, which ends the stream.
asio::awaitable<void> read_child_lines(std::shared_ptr<platform::ChildProcess> child,
                                       ChildStream stream, core::MpscSender<ChildLine> lines);

// The short text of a failed run from its error output: the last "ERROR:" line (else the last
// non-blank line, else "yt-dlp failed"), without the "ERROR:" and "[extractor] id: " prefixes;
// the sign-in advice when YouTube asks to confirm that the user is not a bot.
std::string ytdlp_error_message(std::string_view error_output);

}  // namespace quillmar::engine::ytdlp
