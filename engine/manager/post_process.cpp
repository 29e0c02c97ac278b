#include "engine/manager/post_process.hpp"

#include "base/ascii.hpp"
#include "engine/ytdlp/tool_paths.hpp"

#include <asio/this_coro.hpp>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/download/final_name.hpp"
#include "core/download/side_files.hpp"
#include "core/url/url.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/manager.hpp"
#include "platform/child_process.hpp"
#include "platform/mark_of_web.hpp"

namespace quillmar::engine {

namespace fs = std::filesystem;

bool has_ts_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") {
        return false;
    }
    return base::ascii_iequals(std::string_view(name).substr(dot + 1), "ts");
}

std::vector<std::string> remux_arguments(const fs::path& ffmpeg, const fs::path& input,
                                         const fs::path& output) {
    return {ffmpeg.string(),
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-y",
            "-i",
            input.string(),
            "-map",
            "0",
            "-c",
            "copy",
            "-bsf:a",
            "aac_adtstoasc",
            "-movflags",
            "+faststart",
            "-f",
            "mp4",
            output.string()};
}

fs::path remux_temporary_path(const fs::path& input) {
    return with_appended_extension(input, core::kRemuxSuffix);
}

bool is_complete_mp4(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const std::uint64_t length = fs::file_size(file, ec);
    if (!in || ec) {
        return false;
    }
    bool movie = false;
    std::uint64_t at = 0;
    while (at < length) {
        unsigned char head[16];
        if (length - at < 8 || !in.seekg(static_cast<std::streamoff>(at)) ||
            !in.read(reinterpret_cast<char*>(head), 8)) {
            return false;
        }
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) {
            size = (size << 8) | head[i];
        }
        if (size == 1) {  // the size follows the type, in 64 bits
            if (length - at < 16 || !in.read(reinterpret_cast<char*>(head + 8), 8)) {
                return false;
            }
            size = 0;
            for (int i = 8; i < 16; ++i) {
                size = (size << 8) | head[i];
            }
        } else if (size == 0) {
            size = length - at;  // the last box, to the end of the file
        }
        if (size < 8 || size > length - at) {
            return false;  // cut short: the disk filled, or the writer died
        }
        movie = movie || std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "moov";
        at += size;
    }
    return movie;
}

namespace {

// ffmpeg reports some failures to write its output, a full disk among them, and still exits 0.
bool reports_write_failure(std::string_view errors) {
    for (const std::string_view sign :
         {"Error writing trailer", "Error closing file", "No space left on device"}) {
        if (errors.find(sign) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// ffmpeg's exit, and whether its error output reported a failure to write. The output is read
// to its end first, a line at a time, so that a child with much to say (an error for each
// packet of a damaged stream) neither blocks on a full pipe nor piles up in memory.
asio::awaitable<std::pair<platform::ExitStatus, bool>> finish_child(platform::ChildProcess& child) {
    bool write_failed = false;
    while (auto line = co_await child.read_stderr_line()) {
        write_failed = write_failed || reports_write_failure(*line);
    }
    const platform::ExitStatus status = co_await child.wait();
    co_return std::pair{status, write_failed};
}

}  // namespace

asio::awaitable<std::optional<fs::path>> remux_ts_to_mp4(Manager& manager, std::int64_t id,
                                                         const fs::path& ffmpeg,
                                                         const fs::path& input,
                                                         core::CancellationToken token) {
    {
        auto state = manager.state.lock();
        if (auto* work = state->find_work(id)) {
            work->converting = true;  // the run's work entry
        }
    }
    manager.notify_downloads_changed();

    std::optional<fs::path> finished;
    // ffmpeg writes under a name of its own: a crash or a bad result never leaves a broken .mp4
    // under the name a good one would take, and the next conversion writes over it.
    const fs::path temporary = remux_temporary_path(input);
    // Built before the call: g++ 12 destroys a braced temporary twice when it sits in the
    // same expression as a co_await.
    const auto executor = co_await asio::this_coro::executor;
    platform::ChildOptions command;
    command.argv = remux_arguments(ffmpeg, input, temporary);
    command.stderr_mode = platform::ChildOutput::capture;
    auto child = platform::ChildProcess::start(executor, std::move(command));
    if (child) {
        std::error_code ignored;
        std::optional<std::pair<platform::ExitStatus, bool>> ended;
        try {
            ended = co_await core::with_cancel(token, finish_child(*child));
        } catch (const std::exception&) {
            ended.emplace();  // the wait failed: treated as a failed remux
        }
        if (ended) {
            const bool good =
                ended->first.success() && !ended->second && is_complete_mp4(temporary);
            if (good) {
                // The first free .mp4 name: a file that took a name meanwhile is never replaced.
                fs::path output = input;
                output.replace_extension("mp4");
                if (auto placed = core::move_to_final_name(temporary, output, false, {})) {
                    finished = std::move(*placed);
                }
            }
            if (finished) {
                fs::remove(input, ignored);
            } else {
                fs::remove(temporary, ignored);
            }
        } else {
            // Stopped: the download stays completed with its .ts file.
            child->kill();
            try {
                co_await child->wait();
            } catch (const std::exception&) {
            }
            fs::remove(temporary, ignored);
        }
    }

    {
        auto state = manager.state.lock();
        if (auto* work = state->find_work(id)) {
            work->converting = false;
        }
    }
    co_return finished;
}

asio::awaitable<fs::path> post_process_completed(Manager& manager, std::int64_t id,
                                                 DownloadKind kind, fs::path path,
                                                 core::CancellationToken token) {
    if (!has_ts_extension(path)) {
        co_return path;
    }
    const Settings settings = snapshot_settings(manager);
    if (kind != DownloadKind::hls || !settings.convert_ts_to_mp4) {
        co_return path;
    }
    const auto ffmpeg = ytdlp::ffmpeg_location(manager.base_dir, settings.ffmpeg_path);
    if (!ffmpeg) {
        co_return path;
    }
    if (auto mp4 = co_await remux_ts_to_mp4(manager, id, *ffmpeg, path, std::move(token))) {
        co_return std::move(*mp4);
    }
    co_return path;
}

std::string zone_identifier_url(std::string_view link) {
    auto url = core::parse_url(trim_unicode_whitespace(link));
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        return {};
    }
    std::string text = url->scheme + "://" + url->host;
    if (url->port) {
        text += ":" + std::to_string(*url->port);
    }
    text += url->path;
    if (url->query) {
        text += "?" + *url->query;
    }
    if (url->fragment) {
        text += "#" + *url->fragment;
    }
    return text;
}

MarkOfTheWeb mark_of_the_web_for(const DownloadRecord& record,
                                 const std::vector<HttpHeader>& headers) {
    MarkOfTheWeb mark;
    for (const auto& header : headers) {
        if (base::ascii_iequals(header.name, "referer")) {
            mark.referrer_url = zone_identifier_url(header.value);
            break;
        }
    }
    mark.host_url = zone_identifier_url(record.url);
    return mark;
}

void write_mark_of_the_web(const fs::path& file, const DownloadRecord& record,
                           const std::vector<HttpHeader>& headers) {
    const MarkOfTheWeb mark = mark_of_the_web_for(record, headers);
    auto given = [](const std::string& link) {
        return link.empty() ? std::nullopt : std::optional<std::string>(link);
    };
    (void)platform::write_mark_of_web(file, given(mark.host_url), given(mark.referrer_url));
}

}  // namespace quillmar::engine
