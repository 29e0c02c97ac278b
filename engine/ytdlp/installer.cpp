/*
 * Downloads and installs the video tools when they are missing: yt-dlp, Deno, and FFmpeg together
 * with ffprobe. video_tools_installer runs install_missing, which creates the tools folder, checks
 * which tools are present and installs each missing one in turn, stopping at the first failure.
 * Every install first fetches the release's checksum list and picks the asset's SHA-256 with
 * published_sha256, then streams the file through download_tool_file, which hashes it while
 * writing; the two digests are compared only after that. yt-dlp is a single file renamed into
 * place, while Deno and FFmpeg are archives unpacked by bsdtar into a scratch folder and moved out
 * by move_executables. Blocking file work runs through core::spawn_blocking.
 */
#include "engine/ytdlp/installer.hpp"

#include "base/ascii.hpp"
#include "base/atomic_write.hpp"
#include "base/file_io.hpp"
#include "base/part_file.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "core/errors/download_error.hpp"
#include "engine/files/digest.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

// Progress items are posted at most once per this many bytes of one file.
constexpr std::uint64_t kProgressStep = 262144;
// The system's archive tool (zip and tar.xz alike), at its fixed place.
constexpr std::string_view kSystemTar = "/usr/bin/bsdtar";
// Cap on the checksum list body (1 MiB); a larger body fails with the error passed to read_to_end.
constexpr std::uint64_t kChecksumListLimit = 1 << 20;

// Process-wide flag limiting the process to one installation at a time.
// try_begin_tools_installation sets it and end_tools_installation clears it.
std::atomic<bool> installation_running{false};

Error os_error(int code) {
    return Error(core::IoError::from_errno(code).text());
}
Error os_error(const std::error_code& ec) {
    return Error(core::IoError::from_error_code(ec).text());
}

// Case-insensitive scheme check; a string shorter than 8 characters never matches.
bool is_https(std::string_view url) {
    return base::ascii_lower(url.substr(0, 8)) == "https://";
}

// A SHA-256 written in hex is 64 characters. Letter case is not checked here, and published_sha256
// lower-cases what it returns.
bool is_hex_digest(std::string_view word) {
    return word.size() == 64 && std::all_of(word.begin(), word.end(), base::is_ascii_hex_digit);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Does nothing without a sink. Counts are clamped to INT64_MAX because the progress item holds
// signed values.
void post(const ToolProgressSink& sink, const std::string& label, std::uint64_t received,
          std::optional<std::uint64_t> total) {
    if (!sink) {
        return;
    }
    auto as_signed = [](std::uint64_t v) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
    };
    api::ToolInstallProgress item;
    item.tool = label;
    item.received = as_signed(received);
    if (total) {
        item.total = as_signed(*total);
    }
    sink(item);
}

// Fetches the checksum list of `release` and picks the download's SHA-256 from it.
asio::awaitable<Result<std::string>> published_digest(const core::HttpClient& client,
                                                      const ToolRelease& release,
                                                      const InstallerOptions& options) {
    const std::string what = "downloading " + release.label + " checksums";
    // The list comes from the same release host as the download and gets the same https checks,
    // both before the request and after any redirect.
    const std::string address = options.release_host + release.checksum_path;
    if (options.https_only && !is_https(address)) {
        co_return std::unexpected(Error(what + ": only https downloads are allowed"));
    }
    core::HttpRequest request{address, {}};
    auto response = co_await client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(Error(response.error().to_string()).context(what));
    }
    if (options.https_only && !is_https(response->url())) {
        co_return std::unexpected(Error(what + ": the download left https"));
    }
    if (response->status() < 200 || response->status() > 299) {
        co_return std::unexpected(
            Error(what + ": server responded with HTTP " + std::to_string(response->status())));
    }
    auto body = co_await response->read_to_end(
        kChecksumListLimit, core::DownloadError::internal("the checksum list is too large"));
    if (!body) {
        co_return std::unexpected(Error(body.error().to_string()).context(what));
    }
    // A list that names no line for the asset and holds no single lone digest fails the install
    // before any download starts.
    auto digest =
        published_sha256(std::string_view(body->data(), body->size()), release.asset_name);
    if (!digest) {
        co_return std::unexpected(
            Error("the " + release.label + " checksum list does not name " + release.asset_name));
    }
    co_return *digest;
}

Result<void> check_digest(const std::string& actual, const std::string& expected,
                          const std::string& label) {
    // A plain text comparison of the two hex strings.
    if (actual != expected) {
        return std::unexpected(
            Error("the " + label + " download does not match its published checksum"));
    }
    return {};
}

Result<void> make_executable(const fs::path& path) {
    std::error_code ec;
    // Sets the mode to rwxr-xr-x, replacing the file's existing bits.
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec) {
        return std::unexpected(os_error(ec));
    }
    return {};
}

asio::awaitable<Result<void>> unpack(const fs::path& archive, const fs::path& work,
                                     const std::string& label) {
    platform::ChildOptions command = tool_command(fs::path(kSystemTar));
    // bsdtar refuses names with ".." and absolute names by default; owners and special mode
    // bits from the archive are not applied.
    command.argv.insert(command.argv.end(), {"-xf", archive.string(), "-C", work.string(),
                                             "--no-same-owner", "--no-same-permissions"});
    // The child is started on the current coroutine's executor, and wait() suspends until it
    // exits.
    auto child =
        platform::ChildProcess::start(co_await asio::this_coro::executor, std::move(command));
    if (!child) {
        co_return std::unexpected(os_error(child.error().code()).context("unpacking " + label));
    }
    platform::ExitStatus status;
    try {
        status = co_await child->wait();
    } catch (const std::system_error& e) {
        // Cancellation is rethrown so the caller's coroutine unwinds; any other wait failure
        // becomes an Error.
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
        co_return std::unexpected(os_error(e.code()).context("unpacking " + label));
    }
    if (!status.success()) {
        const std::string how = status.signal != 0 ? "signal: " + std::to_string(status.signal)
                                                   : "exit code: " + std::to_string(status.code);
        co_return std::unexpected(Error("tar exited with " + how).context("unpacking " + label));
    }
    co_return Result<void>{};
}

// Moves each wanted executable found below `work` into the tools folder. Each is on the disk
// before it takes its name, so a power cut cannot leave an empty tool that counts as installed.
// The first name is the one whose presence says the tool is installed: it takes its place last,
// so a crash between the renames leaves the tool to be installed again, not half of it.
Result<void> move_executables(const fs::path& work, const std::vector<std::string>& names,
                              const fs::path& tools, const std::string& label) {
    // Every executable is found, made executable and synced before any rename, so a name missing
    // from the archive fails without touching the tools folder.
    std::vector<fs::path> found;
    for (const auto& name : names) {
        auto path = find_file_in_tree(work, name);
        if (!path) {
            return std::unexpected(Error(name + " is missing from the " + label + " download"));
        }
        if (auto made = make_executable(*path); !made) {
            return made;
        }
        const auto file = base::open_file(*path, O_RDONLY);
        if (!file) {
            return std::unexpected(os_error(file.error()));
        }
        // Flushes the file's data to disk before its rename becomes visible.
        if (::fsync(file->get()) != 0) {
            return std::unexpected(os_error(errno));
        }
        found.push_back(std::move(*path));
    }
    // Walks backwards so that names[0], the installed marker, is renamed last.
    for (std::size_t i = found.size(); i-- > 0;) {
        // rename() replaces an older copy in one step; there is never a moment without one.
        std::error_code ec;
        fs::rename(found[i], tools / names[i], ec);
        if (ec) {
            return std::unexpected(os_error(ec));
        }
    }
    // Syncing the folder makes the renames themselves durable.
    if (const auto error = base::sync_folder(tools)) {
        return std::unexpected(os_error(error));
    }
    return {};
}

asio::awaitable<Result<void>> install_single_file(const core::HttpClient& client,
                                                  const ToolRelease& release, const fs::path& tools,
                                                  const ToolProgressSink& sink,
                                                  const InstallerOptions& options) {
    // The digest comes first, so a checksum list that lacks the asset fails without downloading
    // the program.
    auto expected = co_await published_digest(client, release, options);
    if (!expected) {
        co_return std::unexpected(std::move(expected.error()));
    }
    // The download lands beside the final name and becomes it only after the checksum matches.
    const fs::path partial = tools / (std::string(kYtDlpExe) + ".download");
    const fs::path final_path = tools / kYtDlpExe;
    auto digest = co_await download_tool_file(client, options.release_host + release.path, partial,
                                              release.label, sink, options.https_only);
    if (!digest) {
        co_return std::unexpected(std::move(digest.error()));
    }
    auto finish = [&]() -> Result<void> {
        if (auto checked = check_digest(*digest, *expected, release.label); !checked) {
            std::error_code ignored;
            // A mismatched download is deleted. After a failed chmod or rename, the partial file
            // is left in place.
            fs::remove(partial, ignored);
            return checked;
        }
        if (auto made = make_executable(partial); !made) {
            return made;
        }
        std::error_code ec;
        // rename replaces an existing yt-dlp in one step.
        fs::rename(partial, final_path, ec);
        if (ec) {
            return std::unexpected(os_error(ec));
        }
        return {};
    };
    co_return co_await core::spawn_blocking(finish);
}

asio::awaitable<Result<void>> install_archive_tool(
    const core::HttpClient& client, const ToolRelease& release, std::vector<std::string> names,
    const fs::path& tools, const ToolProgressSink& sink, const InstallerOptions& options) {
    // Scratch folder named after the lower-cased label, for example "ffmpeg.unpack". It is cleared
    // first so that files left by an earlier run cannot be picked up by find_file_in_tree.
    const fs::path work = tools / (base::ascii_lower(release.label) + ".unpack");
    auto prepare = [&]() -> Result<void> {
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work, ec);
        if (ec) {
            return std::unexpected(os_error(ec));
        }
        return {};
    };
    if (auto prepared = co_await core::spawn_blocking(prepare); !prepared) {
        co_return prepared;
    }
    // The steps sit in one awaited lambda so that the scratch folder is removed after a success or
    // an error result alike.
    auto steps = [&]() -> asio::awaitable<Result<void>> {
        auto expected = co_await published_digest(client, release, options);
        if (!expected) {
            co_return std::unexpected(std::move(expected.error()));
        }
        // Any release path that does not end in ".tar.xz" is saved with a ".zip" name.
        const std::string suffix = release.path.ends_with(".tar.xz") ? ".tar.xz" : ".zip";
        const fs::path archive = work / ("download" + suffix);
        auto digest = co_await download_tool_file(client, options.release_host + release.path,
                                                  archive, release.label, sink, options.https_only);
        if (!digest) {
            co_return std::unexpected(std::move(digest.error()));
        }
        if (auto checked = check_digest(*digest, *expected, release.label); !checked) {
            co_return checked;
        }
        if (auto unpacked = co_await unpack(archive, work, release.label); !unpacked) {
            co_return unpacked;
        }
        auto move = [&] {
            return move_executables(work, names, tools, release.label);
        };
        co_return co_await core::spawn_blocking(move);
    };
    Result<void> result = co_await steps();
    auto cleanup = [&] {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    };
    co_await core::spawn_blocking(cleanup);
    co_return result;
}

asio::awaitable<Result<void>> install_missing(const InstallerInputs& inputs,
                                              const ToolProgressSink& sink,
                                              const InstallerOptions& options) {
    // All three tools share the tools folder derived from the base path.
    const fs::path tools = tools_folder(inputs.base);
    auto create = [&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(tools, ec);
        if (ec) {
            return std::unexpected(os_error(ec).context("creating " + path_to_text(tools)));
        }
        return {};
    };
    if (auto created = co_await core::spawn_blocking(create); !created) {
        co_return created;
    }
    auto find = [&] {
        return video_tools_paths(inputs.base, inputs.ffmpeg_path);
    };
    const VideoToolPaths present = co_await core::spawn_blocking(find);
    // Tools install in a fixed order: yt-dlp, Deno, FFmpeg. A failure returns at once, and tools
    // already installed stay in place.
    if (!present.yt_dlp) {
        auto done =
            co_await install_single_file(inputs.client, ytdlp_release(), tools, sink, options);
        if (!done) {
            co_return done;
        }
    }
    if (!present.deno) {
        // Named lists: g++ 12 mishandles braced temporaries inside co_await.
        std::vector<std::string> names{std::string(kDenoExe)};
        auto done = co_await install_archive_tool(inputs.client, deno_release(), std::move(names),
                                                  tools, sink, options);
        if (!done) {
            co_return done;
        }
    }
    if (!present.ffmpeg) {
        // ffmpeg comes first, so its presence marks the pair as installed (see move_executables).
        std::vector<std::string> names{std::string(kFfmpegExe), std::string(kFfprobeExe)};
        auto done = co_await install_archive_tool(inputs.client, ffmpeg_release(), std::move(names),
                                                  tools, sink, options);
        if (!done) {
            co_return done;
        }
    }
    co_return Result<void>{};
}

}  // namespace

const ToolRelease& ytdlp_release() {
    // The paths are relative and get options.release_host prefixed when used. The last field is
    // the asset name looked up in the checksum list.
    static const ToolRelease release{
        "yt-dlp", "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux",
        "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", "yt-dlp_linux"};
    return release;
}

const ToolRelease& deno_release() {
    static const ToolRelease release{
        "Deno", "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip",
        "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip.sha256sum",
        "deno-x86_64-unknown-linux-gnu.zip"};
    return release;
}

const ToolRelease& ffmpeg_release() {
    static const ToolRelease release{
        "FFmpeg",
        "/yt-dlp/FFmpeg-Builds/releases/download/latest/ffmpeg-master-latest-linux64-gpl.tar.xz",
        "/yt-dlp/FFmpeg-Builds/releases/download/latest/checksums.sha256",
        "ffmpeg-master-latest-linux64-gpl.tar.xz"};
    return release;
}

// Splits each line into words on spaces, tabs and CR. The first 64-hex-digit word is the digest.
// Every other word loses a leading "*" (the sha256sum binary-mode marker) and any folder part
// before being compared with the asset name, so "ABCD… *dist/yt-dlp_linux" matches "yt-dlp_linux".
// A line holding both a digest and the asset name is returned at once, lower-cased.
std::optional<std::string> published_sha256(std::string_view list, std::string_view asset_name) {
    std::vector<std::string> lone_digests;
    bool only_digests = true;
    while (!list.empty()) {
        const auto lf = list.find('\n');
        std::string_view line = list.substr(0, lf);
        list = lf == std::string_view::npos ? std::string_view() : list.substr(lf + 1);
        std::optional<std::string_view> digest;
        bool names_asset = false;
        std::size_t words = 0;
        std::size_t pos = 0;
        while (pos < line.size()) {
            const auto start = line.find_first_not_of(" \t\r", pos);
            if (start == std::string_view::npos) {
                break;
            }
            const auto end = line.find_first_of(" \t\r", start);
            std::string_view word = line.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start);
            pos = end == std::string_view::npos ? line.size() : end;
            ++words;
            // Only the first hex word on a line counts as the digest; a second one is compared as
            // a name.
            if (!digest && is_hex_digest(word)) {
                digest = word;
                continue;
            }
            if (word.starts_with('*')) {
                word.remove_prefix(1);
            }
            const auto slash = word.find_last_of("/\\");
            if (slash != std::string_view::npos) {
                word.remove_prefix(slash + 1);
            }
            names_asset = names_asset || word == asset_name;
        }
        if (digest && names_asset) {
            return base::ascii_lower(*digest);
        }
        // A line holding only a digest is kept. A non-blank line holding anything else means the
        // list is not a bare digest file, so no lone digest can be used from it.
        if (digest && words == 1) {
            lone_digests.push_back(base::ascii_lower(*digest));
        } else if (words > 0) {
            only_digests = false;
        }
    }
    // A list made only of blank lines and exactly one lone digest names no file, and its digest is
    // taken as the asset's.
    if (only_digests && lone_digests.size() == 1) {
        return lone_digests.front();
    }
    return std::nullopt;
}

bool try_begin_tools_installation() {
    // exchange returns the previous value, so only the caller that found the flag clear gets true.
    return !installation_running.exchange(true);
}

void end_tools_installation() {
    installation_running.store(false);
}

asio::awaitable<void> video_tools_installer(InstallerInputs inputs, ToolProgressSink sink,
                                            InstallerOptions options) {
    Result<void> result = std::unexpected(Error("the installation was interrupted"));
    try {
        result = co_await install_missing(inputs, sink, options);
    } catch (const std::system_error& e) {
        // On cancellation the flag is cleared and the exception rethrown without a final progress
        // item. Other system errors become a failure reported in that item.
        if (e.code() == asio::error::operation_aborted) {
            end_tools_installation();
            throw;
        }
        result = std::unexpected(Error(e.what()));
    }
    end_tools_installation();
    // The last item carries done and, after a failure, the error on one line.
    if (sink) {
        api::ToolInstallProgress last;
        last.done = true;
        if (!result) {
            last.error = result.error().one_line();
        }
        sink(last);
    }
}

// Streams the response body into a newly created `target` and feeds each piece into a SHA-256
// digest. It returns the digest as hex after the data is flushed and synced.
asio::awaitable<Result<std::string>> download_tool_file(const core::HttpClient& client,
                                                        std::string address, fs::path target,
                                                        std::string label,
                                                        const ToolProgressSink& sink,
                                                        bool https_only) {
    const std::string what = "downloading " + label;
    if (https_only && !is_https(address)) {
        co_return std::unexpected(Error(what + ": only https downloads are allowed"));
    }
    core::HttpRequest request{address, {}};
    auto response = co_await client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(Error(response.error().to_string()).context(what));
    }
    // The program is run later: it must not have travelled in the clear.
    if (https_only && !is_https(response->url())) {
        co_return std::unexpected(Error(what + ": the download left https"));
    }
    if (response->status() < 200 || response->status() > 299) {
        co_return std::unexpected(
            Error(what + ": server responded with HTTP " + std::to_string(response->status())));
    }
    // Without a Content-Length, progress items carry no total until the last one.
    const std::optional<std::uint64_t> total = response->content_length();

    auto open = [&]() -> std::pair<File, int> {
        // A new file of our own: a link or FIFO left at the name is replaced, not written through.
        auto fd = base::create_fresh_file(target, 0600);
        if (!fd) {
            return {File(), fd.error().value()};
        }
        // After a successful fdopen the FILE owns the descriptor, so release() prevents a second
        // close. If fdopen fails, `fd` still closes it.
        File file(::fdopen(fd->get(), "wb"));
        if (!file) {
            return {File(), errno};
        }
        fd->release();
        return {std::move(file), 0};
    };
    auto [file, open_errno] = co_await core::spawn_blocking(open);
    if (!file) {
        co_return std::unexpected(os_error(open_errno));
    }
    // An initial item with 0 received tells the sink this file has started.
    post(sink, label, 0, total);

    Digest digest(api::ChecksumKind::sha256);
    std::uint64_t received = 0;
    std::uint64_t last = 0;
    std::vector<char> piece;
    while (true) {
        co_await response->wait_body();
        piece.clear();
        const auto state = response->take_body(piece);
        // Pending means no data yet, so the loop goes back to waiting.
        if (state == core::HttpResponse::BodyState::Pending) {
            continue;
        }
        if (state == core::HttpResponse::BodyState::End) {
            break;
        }
        if (state == core::HttpResponse::BodyState::Failed) {
            co_return std::unexpected(Error(response->body_error().to_string()).context(what));
        }
        if (piece.empty()) {
            continue;
        }
        auto write = [&]() -> int {
            errno = 0;
            const std::size_t n = std::fwrite(piece.data(), 1, piece.size(), file.get());
            return n == piece.size() ? 0 : (errno != 0 ? errno : EIO);
        };
        if (const int err = co_await core::spawn_blocking(write); err != 0) {
            co_return std::unexpected(os_error(err));
        }
        digest.update(std::as_bytes(std::span(piece.data(), piece.size())));
        received += piece.size();
        // Pieces of 100000 bytes post at 300000 (the first total at least 262144 past 0) and next
        // at 600000.
        if (received - last >= kProgressStep) {
            post(sink, label, received, total);
            last = received;
        }
    }
    auto flush = [&]() -> int {
        errno = 0;
        // fflush empties the stdio buffer and fsync puts the bytes on disk before the digest is
        // compared and the file renamed or unpacked.
        if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) {
            return errno != 0 ? errno : EIO;
        }
        return 0;
    };
    if (const int err = co_await core::spawn_blocking(flush); err != 0) {
        co_return std::unexpected(os_error(err));
    }
    // The final item uses the received count as its total, so it shows complete even when the
    // length was unknown.
    post(sink, label, received, received);
    // Closes the file before the caller renames or unpacks it.
    file.reset();
    co_return digest.finish_hex();
}

// Depth-first search with a case-insensitive name match; the first hit in directory iteration
// order wins. symlink_status means links are neither descended into nor matched. Entries whose
// status cannot be read are skipped, and so is a folder that cannot be opened.
std::optional<fs::path> find_file_in_tree(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    const std::string wanted = base::ascii_lower(name);
    for (const auto& entry : it) {
        std::error_code status_error;
        const auto status = entry.symlink_status(status_error);
        if (status_error) {
            continue;
        }
        if (fs::is_directory(status)) {
            if (auto found = find_file_in_tree(entry.path(), name)) {
                return found;
            }
        } else if (fs::is_regular_file(status) &&
                   base::ascii_lower(entry.path().filename().string()) == wanted) {
            return entry.path();
        }
    }
    return std::nullopt;
}

}  // namespace quillmar::engine::ytdlp
