#include "engine/manager/post_process.hpp"

#include "base/ascii.hpp"
#include "engine/ytdlp/tool_paths.hpp"

#include <asio/this_coro.hpp>

#include <cstdlib>
#include <system_error>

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

fs::path remux_output_path(const fs::path& input) {
    fs::path output = input;
    output.replace_extension("mp4");
    if (!name_taken(output)) {
        return output;
    }
    const std::string stem = path_to_text(input.stem());
    for (std::uint64_t n = 1;; ++n) {
        fs::path candidate = input.parent_path() / (stem + " (" + std::to_string(n) + ").mp4");
        if (!name_taken(candidate)) {
            return candidate;
        }
    }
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
            output.string()};
}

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
    const fs::path output = remux_output_path(input);
    // Built before the call: g++ 12 destroys a braced temporary twice when it sits in the
    // same expression as a co_await.
    const auto executor = co_await asio::this_coro::executor;
    platform::ChildOptions command;
    command.argv = remux_arguments(ffmpeg, input, output);
    auto child = platform::ChildProcess::start(executor, std::move(command));
    if (child) {
        std::error_code ignored;
        std::optional<platform::ExitStatus> status;
        try {
            status = co_await core::with_cancel(token, child->wait());
        } catch (const std::exception&) {
            status = platform::ExitStatus{};  // the wait failed: treated as a failed remux
        }
        if (status) {
            std::error_code ec;
            const auto length = fs::file_size(output, ec);
            if (status->success() && !ec && length > 0) {
                fs::remove(input, ignored);
                finished = output;
            } else {
                fs::remove(output, ignored);
            }
        } else {
            // Stopped: the download stays completed with its .ts file.
            child->kill();
            try {
                co_await child->wait();
            } catch (const std::exception&) {
            }
            fs::remove(output, ignored);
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
