/*
 * Builds and runs yt-dlp's child processes: the child command, the leading arguments, and the
 * proxy moved into the environment when it carries credentials. It turns a browser Cookie header
 * into a private Netscape cookie file in the tools folder, named by process id and a counter. That
 * name lets remove_stale_cookie_files find files left by engines that no longer run. The run
 * helpers read a child's output whole or line by line and reduce its error output to one short
 * message.
 */
#include "engine/ytdlp/invocation.hpp"

#include <unistd.h>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <charconv>
#include <system_error>

#include "base/file_io.hpp"
#include "base/part_file.hpp"
#include "core/async/clock.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

// One counter for the whole process, so two runs at the same time never share a cookie file.
std::atomic<std::uint64_t> cookie_file_counter{0};

// Returned by ytdlp_error_message in place of yt-dlp's own text whenever that text asks to confirm
// the user is not a bot.
constexpr std::string_view kBotAdvice =
    "YouTube wants to make sure you are not a bot. Send the video from your browser with the "
    "Quillmar button (it passes your YouTube sign-in), or sign in to YouTube there first.";

// Checks bytes, not characters: C0 controls (including TAB, CR and LF) and DEL count, while bytes
// from 0x80 up pass, so UTF-8 cookie names and values are kept.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Only the program is put in argv; the caller appends the arguments and may switch the output
// modes from discard to capture.
platform::ChildOptions tool_command(const fs::path& program) {
    platform::ChildOptions options;
    options.argv.push_back(program.string());
    options.extra_env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    options.stdout_mode = platform::ChildOutput::discard;
    options.stderr_mode = platform::ChildOutput::discard;
    // Killing the group also ends the helpers yt-dlp starts (ffmpeg), which would otherwise go
    // on writing into the download folder.
    options.own_process_group = true;
    return options;
}

std::vector<std::string> ytdlp_common_args(const VideoToolPaths& tools, const fs::path& base,
                                           const std::optional<fs::path>& cookie_file,
                                           const YtdlpFeatures& features) {
    std::vector<std::string> args = {"--ignore-config", "--no-playlist", "--encoding", "utf-8"};
    // When yt-dlp knows both spellings, "--color never" wins; at most one of the two is pushed.
    if (features.color) {
        args.push_back("--color");
        args.push_back("never");
    } else if (features.no_colors) {
        args.push_back("--no-colors");
    }
    args.push_back("--cache-dir");
    args.push_back(path_to_text(tools_folder(base) / "cache"));
    // Deno is passed only when it was found and this yt-dlp accepts --js-runtimes.
    if (tools.deno && features.js_runtimes) {
        args.push_back("--js-runtimes");
        args.push_back("deno:" + path_to_text(*tools.deno));
    }
    if (tools.ffmpeg) {
        args.push_back("--ffmpeg-location");
        args.push_back(path_to_text(*tools.ffmpeg));
    }
    // The exact complement of the check in put_ytdlp_environment, so a proxy goes either here or
    // into the environment, provided the caller also calls that function.
    if (tools.proxy && !proxy_has_credentials(*tools.proxy)) {
        args.push_back("--proxy");
        args.push_back(*tools.proxy);
    }
    if (cookie_file) {
        args.push_back("--cookies");
        args.push_back(path_to_text(*cookie_file));
    }
    return args;
}

bool proxy_has_credentials(std::string_view proxy) {
    if (const auto scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
        proxy.remove_prefix(scheme_end + 3);
    }
    const std::string_view authority = proxy.substr(0, proxy.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

void put_ytdlp_environment(platform::ChildOptions& command, const VideoToolPaths& tools) {
    if (!tools.proxy || !proxy_has_credentials(*tools.proxy)) {
        return;
    }
    // Both spellings are set because a program may read either.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        command.extra_env.emplace_back(name, *tools.proxy);
    }
    // Left in place, a NO_PROXY list would let some hosts bypass the proxy, which "--proxy" never
    // does.
    command.remove_env.insert(command.remove_env.end(), {"NO_PROXY", "no_proxy"});
}

std::string_view cookie_domain(VideoSite site) {
    return site == VideoSite::YouTube ? ".youtube.com" : ".facebook.com";
}

std::optional<std::string> write_cookie_file(std::string_view cookie_header,
                                             std::string_view domain,
                                             std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    // A clock before 1970 would give a negative expiry, so no file is made.
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::nullopt;
    }
    // One day in seconds: a `now` of 1,000,000 s gives the expiry 1,086,400.
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count() + 86400;
    std::string text = "# Netscape HTTP Cookie File\n";
    bool any = false;
    std::string_view rest = cookie_header;
    // Splits on ';' and trims each piece; a piece without '=' or with an empty name is skipped,
    // while an empty value is kept. "a=1; b; =x; c=" yields lines for a (value 1) and c (empty
    // value).
    while (true) {
        const auto semicolon = rest.find(';');
        const std::string_view piece = trim_unicode_whitespace(rest.substr(0, semicolon));
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            const auto name = piece.substr(0, eq);
            const auto value = piece.substr(eq + 1);
            // TAB and line breaks would break the file's lines; other control characters have
            // no business in a cookie either.
            if (!has_control_character(name) && !has_control_character(value)) {
                // The Netscape columns: domain, subdomains TRUE, path "/", secure TRUE, expiry,
                // name, value.
                text += domain;
                text += "\tTRUE\t/\tTRUE\t";
                text += std::to_string(expiry);
                text += '\t';
                text += name;
                text += '\t';
                text += value;
                text += '\n';
                any = true;
            }
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(semicolon + 1);
    }
    // A file holding only the header line would give yt-dlp nothing, so the caller gets none and
    // passes no --cookies.
    if (!any) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> write_cookie_file(std::string_view cookie_header,
                                             std::string_view domain) {
    return write_cookie_file(cookie_header, domain, core::system_now());
}

std::optional<fs::path> prepare_ytdlp_cookies(const fs::path& base,
                                              const std::optional<std::string>& cookie_header,
                                              std::string_view link) {
    if (!cookie_header) {
        return std::nullopt;
    }
    const auto site = video_site_of(link);
    if (!site) {
        return std::nullopt;
    }
    const auto text = write_cookie_file(*cookie_header, cookie_domain(*site));
    if (!text) {
        return std::nullopt;
    }
    const fs::path tools = tools_folder(base);
    std::error_code ec;
    fs::create_directories(tools, ec);
    if (ec) {
        return std::nullopt;
    }
    // The counter keeps concurrent runs of this process apart; the pid keeps processes apart.
    const std::uint64_t number = cookie_file_counter.fetch_add(1);
    fs::path path =
        tools / ("cookies-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".txt");
    // Made new and private, never through a link or FIFO already at the name.
    auto file = base::create_fresh_file(path, 0600);
    if (!file) {
        return std::nullopt;
    }
    // On a failed write or close the partial file is removed, so no half-written cookie file stays
    // behind.
    if (!base::write_all(file->get(), *text) || file->close() != 0) {
        fs::remove(path, ec);
        return std::nullopt;
    }
    return path;
}

namespace {

// The process id in a cookie file's name "cookies-<pid>-<n>.txt", if it is one.
std::optional<pid_t> cookie_file_owner(const std::string& name) {
    // "cookies-1234-7.txt" gives the middle "1234-7" and the pid 1234. "cookies--7.txt",
    // "cookies-12-.txt" and "cookies-1-2-3.txt" are rejected.
    if (!name.starts_with("cookies-") || !name.ends_with(".txt")) {
        return std::nullopt;
    }
    const std::string_view middle =
        std::string_view(name).substr(8, name.size() - 8 - 4);  // "<pid>-<n>"
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size() ||
        middle.find_first_not_of("0123456789-") != std::string_view::npos ||
        middle.find('-', dash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    pid_t pid = 0;
    // A pid too large for pid_t fails here and the name is not taken as a cookie file.
    const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, pid);
    if (ec != std::errc() || end != middle.data() + dash) {
        return std::nullopt;
    }
    return pid;
}

// True when `pid` runs the same program as this process.
bool runs_this_program(pid_t pid) {
    std::error_code ec;
    // Linux's /proc link to the executable; a gone or unreadable process gives false, so its file
    // counts as stale.
    const fs::path theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) {
        return false;
    }
    const fs::path ours = fs::read_symlink("/proc/self/exe", ec);
    return !ec && theirs == ours;
}

}  // namespace

void remove_stale_cookie_files(const fs::path& base) {
    std::error_code ec;
    // If the folder cannot be read, the error goes to `ec` and the loop does nothing.
    for (const auto& entry : fs::directory_iterator(tools_folder(base), ec)) {
        const auto owner = cookie_file_owner(entry.path().filename().string());
        // Besides this process's own files, a file stays when its pid runs the same program, which
        // covers another live engine and a reused pid of the same program.
        if (!owner || *owner == ::getpid() || runs_this_program(*owner)) {
            continue;
        }
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

CookieFile::~CookieFile() {
    // A moved-from object holds none, so a file is removed once; removal errors are ignored.
    if (path_) {
        std::error_code ec;
        fs::remove(*path_, ec);
    }
}

std::string clean_output_line(std::string_view raw) {
    // Strips any run of trailing CR and LF, so "50%\r\r\n" becomes "50%" before the bytes are made
    // valid UTF-8.
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) {
        raw.remove_suffix(1);
    }
    return utf8_lossy(raw);
}

asio::awaitable<std::expected<platform::ExitStatus, std::error_code>> wait_exit(
    platform::ChildProcess& child) {
    // Cancellation (operation_aborted) is rethrown so it reaches the awaiting task; any other
    // system error becomes the result's error.
    try {
        co_return co_await child.wait();
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
        co_return std::unexpected(e.code());
    }
}

asio::awaitable<CapturedRun> run_to_exit(platform::ChildProcess& child) {
    using namespace asio::experimental::awaitable_operators;
    // The operator runs the three at once, so neither pipe fills and blocks the child while its
    // exit is awaited; if one throws, the others are cancelled.
    auto [out, err, status] =
        co_await (child.read_stdout_all() && child.read_stderr_all() && wait_exit(child));
    co_return CapturedRun{std::move(out), std::move(err), std::move(status)};
}

asio::awaitable<void> read_child_lines(std::shared_ptr<platform::ChildProcess> child,
                                       ChildStream stream, core::MpscSender<ChildLine> lines) {
    try {
        while (true) {
            std::optional<std::string> line;
            if (stream == ChildStream::standard_output) {
                line = co_await child->read_stdout_line();
            } else {
                line = co_await child->read_stderr_line();
            }
            if (!line) {
                break;
            }
            // A false send means the receiver is gone, so reading stops.
            if (!lines.send(ChildLine{stream, clean_output_line(*line)})) {
                break;
            }
        }
    } catch (const std::exception&) {
        // Aborted with its task: the lines read so far have been sent.
    }
}

// Example: "ERROR: [youtube] abc123: Video unavailable\n" loses "ERROR:", is trimmed, loses
// "[youtube] " and then "abc123: ", leaving "Video unavailable".
std::string ytdlp_error_message(std::string_view error_output) {
    std::vector<std::string_view> lines;
    std::string_view rest = error_output;
    while (true) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (lf == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(lf + 1);
    }
    std::optional<std::string_view> chosen;
    for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
        if (it->size() >= 6 && it->starts_with("ERROR:")) {
            chosen = *it;
        }
    }
    // The fallback skips blank lines, including the empty piece that a trailing newline leaves.
    for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
        if (!trim_unicode_whitespace(*it).empty()) {
            chosen = *it;
        }
    }
    std::string_view text = chosen.value_or("yt-dlp failed");
    // Repeated prefixes such as "ERROR: ERROR:" are all removed.
    while (text.starts_with("ERROR:")) {
        text.remove_prefix(6);
    }
    text = trim_unicode_whitespace(text);
    // The message is matched with both a curly and a straight apostrophe.
    if (text.find("confirm you\u2019re not a bot") != std::string_view::npos ||
        text.find("confirm you're not a bot") != std::string_view::npos) {
        return std::string(kBotAdvice);
    }
    if (text.starts_with('[')) {
        const auto close = text.find("] ", 1);
        if (close != std::string_view::npos) {
            text.remove_prefix(close + 2);
            const auto colon = text.find(": ");
            if (colon != std::string_view::npos) {
                const auto id = text.substr(0, colon);
                // Text before ": " that holds a space is a sentence, not an id, so "[x] Some
                // message: detail" keeps its start.
                if (id.empty() || id.find(' ') == std::string_view::npos) {
                    text.remove_prefix(colon + 2);
                }
            }
        }
    }
    return std::string(text);
}

}  // namespace quillmar::engine::ytdlp
