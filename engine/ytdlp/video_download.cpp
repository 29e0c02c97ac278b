#include "engine/ytdlp/video_download.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>
#include <variant>

#include "core/async/clock.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "engine/ytdlp/download_progress.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "engine/ytdlp/loopback_pages.hpp"
#include "engine/ytdlp/video_links.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;
using core::DownloadError;
using namespace asio::experimental::awaitable_operators;

namespace {

// yt-dlp prints its final-file and error lines just before it exits; the readers get this long
// to deliver them once the process is gone (a helper it started may hold a stream open).
constexpr auto kDrainTime = std::chrono::seconds(5);

using ExitResult = std::expected<platform::ExitStatus, std::error_code>;

// Kills the child (and its group) unless it has already been reaped; the line readers then see
// the end of their streams and let go of it.
struct KillOnDrop {
    std::shared_ptr<platform::ChildProcess> child;
    ~KillOnDrop() {
        if (child) {
            child->kill();
        }
    }
};

// Hands every queued line to `handle`. The waits use ready(), not recv(), so a line that
// arrives just as a wait loses its race stays queued instead of being dropped with the loser.
// After a completed ready(), false means both streams have ended.
// Lines of the error output are also noted as the possible reason of a failure.
template <class Handle>
bool take_queued_lines(core::MpscReceiver<ChildLine>& lines, DownloadRunState& state,
                       Handle&& handle) {
    bool any = false;
    while (auto line = lines.try_recv()) {
        any = true;
        if (line->stream == ChildStream::standard_error) {
            state.note_error_output(line->text);
        }
        handle(line->text);
    }
    return any;
}

void take_late_lines(core::MpscReceiver<ChildLine>& lines, DownloadRunState& state) {
    take_queued_lines(lines, state,
                      [&state](const std::string& line) { state.handle_late_line(line); });
}

asio::awaitable<void> drain_lines(core::MpscReceiver<ChildLine>& lines, DownloadRunState& state) {
    const auto late = [&state](const std::string& line) {
        state.handle_late_line(line);
    };
    do {
        co_await lines.ready();
    } while (take_queued_lines(lines, state, late));
}

// True when `path` names something inside `folder` (by their texts, "." and ".." resolved).
bool lies_in(const fs::path& path, const fs::path& folder) {
    const fs::path inner = path.lexically_normal();
    const fs::path outer = folder.lexically_normal();
    auto [outer_end, inner_at] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A trailing separator of the folder shows as an empty last element.
    const bool folder_consumed =
        outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
    return folder_consumed && inner_at != inner.end();
}

YtdlpResult finished_file(const DownloadRunState& state, const fs::path& folder,
                          const std::string& stem) {
    // A final path outside the download's folder is never reported as its file.
    if (state.final_path() && lies_in(fs::path(*state.final_path()), folder) &&
        counts_as_found(fs::path(*state.final_path()))) {
        return core::Completed{fs::path(*state.final_path())};
    }
    for (const char* ext : {"mp4", "m4a", "mp3", "webm", "mkv"}) {
        fs::path candidate = folder / (stem + "." + ext);
        if (counts_as_found(candidate)) {
            return core::Completed{candidate};
        }
    }
    return std::unexpected(DownloadError::tool("yt-dlp finished but the video file was not found"));
}

}  // namespace

asio::awaitable<YtdlpResult> ytdlp_download(fs::path base, std::string link, fs::path folder,
                                            std::string file_name, VideoToolPaths tools,
                                            std::optional<std::string> cookie,
                                            core::CancellationToken token,
                                            core::ProgressSender progress, std::uint64_t rate) {
    if (!tools.yt_dlp) {
        co_return std::unexpected(DownloadError::tool(
            "YouTube support is not installed. Add the link again to install it."));
    }
    const auto ytdlp_link = ytdlp_page_link(link);
    if (!ytdlp_link) {
        co_return std::unexpected(DownloadError::tool("not a video link yt-dlp can download"));
    }
    // Named jobs: g++ 12 destroys a lambda temporary with owning captures twice inside
    // co_await.
    auto make_folder = [folder] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        return ec;
    };
    const std::error_code folder_error = co_await core::spawn_blocking(std::move(make_folder));
    if (folder_error) {
        co_return std::unexpected(DownloadError::io(core::IoError::from_error_code(folder_error)));
    }
    const std::string stem = split_file_extension(file_name);
    auto write_cookies = [base, cookie, link] {
        return prepare_ytdlp_cookies(base, cookie, link);
    };
    CookieFile cookies(co_await core::spawn_blocking(std::move(write_cookies)));

    const YtdlpFeatures features = co_await ytdlp_features(*tools.yt_dlp);
    platform::ChildOptions command = tool_command(*tools.yt_dlp);
    command.stdout_mode = platform::ChildOutput::capture;
    command.stderr_mode = platform::ChildOutput::capture;
    put_ytdlp_environment(command, tools);
    for (auto& variable : download_environment(folder)) {
        command.extra_env.push_back(std::move(variable));
    }
    for (auto& arg : ytdlp_download_args(tools, base, cookies.path(), features, link, *ytdlp_link,
                                         folder, stem, rate)) {
        command.argv.push_back(std::move(arg));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto started = platform::ChildProcess::start(executor, std::move(command));
    if (!started) {
        co_return std::unexpected(
            DownloadError::tool("could not start yt-dlp: " +
                                core::IoError::from_error_code(started.error().code()).text()));
    }
    auto child = std::make_shared<platform::ChildProcess>(std::move(*started));
    KillOnDrop kill_on_drop{child};

    // The video download keeps no sender: the channel ends when both streams have ended.
    auto [sender, lines] = core::Mpsc<ChildLine>::channel();
    asio::co_spawn(executor, read_child_lines(child, ChildStream::standard_output, sender),
                   asio::detached);
    asio::co_spawn(executor,
                   read_child_lines(child, ChildStream::standard_error, std::move(sender)),
                   asio::detached);

    DownloadRunState state;
    bool output_open = true;
    std::optional<ExitResult> exit;
    while (!exit) {
        if (output_open) {
            auto event = co_await (lines.ready() || wait_exit(*child) || token.cancelled());
            if (event.index() == 0) {
                output_open = take_queued_lines(lines, state, [&](const std::string& line) {
                    if (state.handle_line(line)) {
                        progress.send(state.progress());
                    }
                });
                continue;
            }
            if (event.index() == 1) {
                exit = std::move(std::get<1>(event));
                break;
            }
        } else {
            auto event = co_await (wait_exit(*child) || token.cancelled());
            if (event.index() == 0) {
                exit = std::move(std::get<0>(event));
                break;
            }
        }
        // Stopped: end yt-dlp with everything it started, and reap it.
        child->kill();
        (void)co_await wait_exit(*child);
        co_return core::Stopped{.keep_progress = true};
    }

    // The last lines (final file, errors) may still be on their way.
    if (output_open) {
        (void)co_await core::with_timeout(core::Duration(kDrainTime), drain_lines(lines, state));
    }
    take_late_lines(lines, state);
    if (!*exit) {
        co_return std::unexpected(DownloadError::io(core::IoError::from_error_code(exit->error())));
    }
    if (!(*exit)->success()) {
        co_return std::unexpected(DownloadError::tool(state.failure_text()));
    }
    co_return finished_file(state, folder, stem);
}

}  // namespace quillmar::engine::ytdlp
