#include "engine/ytdlp/video_download.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/async/clock.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "core/download/side_files.hpp"
#include "engine/files/placement.hpp"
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

// yt-dlp's private folders, one per run, in the download folder; what a run cut short left
// behind is removed by the next run in that folder.
constexpr std::string_view kWorkPrefix = kVideoWorkPrefix;

// Enough numbered names for any folder a person keeps; past it the run fails rather than loop.
constexpr std::uint64_t kMaxNumbered = 10000;

const char* const kFileExtensions[] = {"mp4", "m4a", "mp3", "webm", "mkv"};

// The download folder, held for the whole run, and the private folder (mode 0700, only this user
// can enter it) inside it where yt-dlp writes everything: its partial files, its merges and the
// finished file. Nothing yt-dlp does can then reach a name in the shared folder, where another
// user may have put a file, a link or a FIFO; the finished file is placed from here by the
// program's own no-replace rename.
struct Workplace {
    base::HeldFolder folder;
    base::PrivateFolder work;
    fs::path workdir;  // the path yt-dlp is given: the private folder through its descriptor
};

// Whether the private folder holds partial files of the download named `stem`.
bool holds_files_of(const base::PrivateFolder& work, const std::string& stem) {
    const std::string prefix = stem + ".";
    const auto names = base::folder_names(work.fd());
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return name.starts_with(prefix); });
}

// The private folder a stopped run of this download left is taken up again, so that yt-dlp
// goes on from its partial files; an empty one a crash left goes.
std::expected<std::shared_ptr<Workplace>, std::error_code> prepare_workplace(
    const fs::path& folder, const std::string& stem) {
    auto held = base::HeldFolder::open(folder, base::MakeMissing::yes);
    if (!held) {
        return std::unexpected(held.error());
    }
    std::optional<base::PrivateFolder> work;
    for (const auto& name : base::folder_names(held->fd())) {
        // Only a folder of this user, mode 0700, that no running run holds locked is taken.
        // One with another download's files stays for that download.
        if (!name.starts_with(kWorkPrefix)) {
            continue;
        }
        if (auto left = base::PrivateFolder::adopt(held->fd(), name)) {
            if (base::folder_names(left->fd()).empty()) {
                left->remove();
            } else if (!work && holds_files_of(*left, stem)) {
                work = std::move(*left);
            }
        }
    }
    if (!work) {
        // Made through the held descriptor, so a folder renamed or swapped meanwhile is not
        // followed.
        const fs::path through = base::descriptor_path(held->fd()).value_or(held->path());
        auto made = base::PrivateFolder::create(held->fd(), through, kWorkPrefix);
        if (!made) {
            return std::unexpected(made.error());
        }
        work = std::move(*made);
    }
    fs::path workdir = base::descriptor_path(work->fd()).value_or(work->path());
    return std::make_shared<Workplace>(
        Workplace{std::move(*held), std::move(*work), std::move(workdir)});
}

// Removes the private folder with whatever yt-dlp left in it, however the run ends, except a
// stop: its partial files stay for the next run.
struct RemoveOnDrop {
    std::shared_ptr<Workplace> place;
    ~RemoveOnDrop() {
        if (place) {
            place->work.remove();
        }
    }
};

// The finished file in the private folder: the one yt-dlp named, else the first of the stem's
// names it makes. Only a regular file of this user with one link counts.
std::optional<std::string> produced_file(const std::optional<std::string>& final_path,
                                         const Workplace& place, const std::string& stem) {
    if (final_path) {
        const fs::path reported = fs::path(*final_path).lexically_normal();
        if (reported.parent_path() == place.workdir.lexically_normal()) {
            std::string name = reported.filename().string();
            if (base::is_own_file_at(place.work.fd(), name)) {
                return name;
            }
        }
    }
    for (const char* ext : kFileExtensions) {
        std::string name = stem + "." + ext;
        if (base::is_own_file_at(place.work.fd(), name)) {
            return name;
        }
    }
    return std::nullopt;
}

// Nothing at the name in the download folder, and no other download's side files beside it.
bool free_in(const base::HeldFolder& folder, const std::string& name) {
    const fs::path path(name);
    return !base::name_taken_at(folder.fd(), name) &&
           !base::name_taken_at(folder.fd(), core::part_path_of(path).string()) &&
           !base::name_taken_at(folder.fd(), core::state_path_of(path).string());
}

YtdlpResult io_failure(const std::error_code& error) {
    return std::unexpected(DownloadError::io(core::IoError::from_error_code(error)));
}

// Moves the finished file into the download folder under its own name, or the first free
// "name (n).ext" when that is taken: whatever holds a name there (another user's file, a link,
// a FIFO) is never replaced, written through or taken for the download's file. The download's
// own name is reserved for it already; every other name is claimed first.
YtdlpResult place_finished(const Workplace& place, const std::string& produced,
                           const std::string& own_name, const core::ClaimFileName& claim_name) {
    // The data on the disk before any name leads to it.
    auto file = base::open_regular_at(place.work.fd(), produced);
    if (!file) {
        return io_failure(file.error());
    }
    // Readable by others at most, as every finished file, whatever the tool's umask left.
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || ((st.st_mode & 07777) != (st.st_mode & 0644) &&
                                           ::fchmod(file->get(), st.st_mode & 0644) != 0)) {
        return io_failure(base::errno_code(errno));
    }
    if (auto error = base::sync_fd(file->get())) {
        return io_failure(error);
    }
    auto placed = [&](const std::string& name) -> YtdlpResult {
        if (auto error = place.folder.sync()) {
            return io_failure(error);
        }
        return core::Completed{place.folder.path() / name};
    };
    if (free_in(place.folder, produced) &&
        (produced == own_name || !claim_name || claim_name(produced))) {
        auto renamed =
            base::rename_no_replace_at(place.work.fd(), produced, place.folder.fd(), produced);
        if (renamed) {
            return placed(produced);
        }
        if (renamed.error() != std::errc::file_exists) {
            return io_failure(renamed.error());
        }
    }
    auto usable = [&](const fs::path& path) {
        const std::string name = path.filename().string();
        return free_in(place.folder, name) && (!claim_name || claim_name(name));
    };
    const fs::path wanted = place.folder.path() / produced;
    // A name lost between the search and the rename: the search goes on past it.
    for (auto found = core::first_numbered(wanted, 1, kMaxNumbered, usable); found;
         found = core::first_numbered(wanted, found->n + 1, kMaxNumbered, usable)) {
        const std::string name = found->path.filename().string();
        auto renamed =
            base::rename_no_replace_at(place.work.fd(), produced, place.folder.fd(), name);
        if (renamed) {
            return placed(name);
        }
        if (renamed.error() != std::errc::file_exists) {
            return io_failure(renamed.error());
        }
    }
    return io_failure(std::make_error_code(std::errc::file_exists));
}

}  // namespace

asio::awaitable<YtdlpResult> ytdlp_download(fs::path base, std::string link, fs::path folder,
                                            std::string file_name, VideoToolPaths tools,
                                            std::optional<std::string> cookie,
                                            core::CancellationToken token,
                                            core::ProgressSender progress, std::uint64_t rate,
                                            core::ClaimFileName claim_name) {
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
    const std::string stem = split_file_extension(file_name);
    auto make_workplace = [folder, stem] {
        return prepare_workplace(folder, stem);
    };
    auto workplace = co_await core::spawn_blocking(std::move(make_workplace));
    if (!workplace) {
        co_return io_failure(workplace.error());
    }
    const std::shared_ptr<Workplace> place = std::move(*workplace);
    // Declared before the child's guard, so yt-dlp is killed before its folder goes.
    RemoveOnDrop remove_on_drop{place};
    auto write_cookies = [base, cookie, link] {
        return prepare_ytdlp_cookies(base, cookie, link);
    };
    CookieFile cookies(co_await core::spawn_blocking(std::move(write_cookies)));

    const YtdlpFeatures features = co_await ytdlp_features(*tools.yt_dlp);
    platform::ChildOptions command = tool_command(*tools.yt_dlp);
    command.stdout_mode = platform::ChildOutput::capture;
    command.stderr_mode = platform::ChildOutput::capture;
    put_ytdlp_environment(command, tools);
    for (auto& variable : download_environment(place->workdir)) {
        command.extra_env.push_back(std::move(variable));
    }
    for (auto& arg : ytdlp_download_args(tools, base, cookies.path(), features, link, *ytdlp_link,
                                         place->workdir, stem, rate)) {
        command.argv.push_back(std::move(arg));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto started = platform::ChildProcess::start(executor, std::move(command));
    if (!started) {
        // The private folder goes as it would on the drop, but off the engine's threads: it is
        // on the download's disk.
        auto clear = [place = std::exchange(remove_on_drop.place, nullptr)] {
            place->work.remove();
        };
        co_await core::spawn_blocking(std::move(clear));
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
        // Stopped: end yt-dlp with everything it started, and reap it. Its partial files stay
        // in the private folder, where the next run goes on from them.
        child->kill();
        (void)co_await wait_exit(*child);
        remove_on_drop.place.reset();
        co_return core::Stopped{.keep_progress = true};
    }

    // The last lines (final file, errors) may still be on their way.
    if (output_open) {
        (void)co_await core::with_timeout(core::Duration(kDrainTime), drain_lines(lines, state));
    }
    take_late_lines(lines, state);
    std::optional<DownloadError> failed;
    if (!*exit) {
        failed = DownloadError::io(core::IoError::from_error_code(exit->error()));
    } else if (!(*exit)->success()) {
        failed = DownloadError::tool(state.failure_text());
    }
    // Looking for the file, placing it and clearing the private folder wait on the download's
    // disk: none of it on an engine thread.
    auto place_file = [place, failed, final_path = state.final_path(), stem, file_name,
                       claim_name]() -> YtdlpResult {
        YtdlpResult result = std::unexpected(failed.value_or(
            DownloadError::tool("yt-dlp finished but the video file was not found")));
        if (!failed) {
            if (const auto produced = produced_file(final_path, *place, stem)) {
                result = place_finished(*place, *produced, file_name, claim_name);
            }
        }
        place->work.remove();
        return result;
    };
    co_return co_await core::spawn_blocking(std::move(place_file));
}

}  // namespace quillmar::engine::ytdlp
