/*
 * Probes a video page by running "yt-dlp -J" and turning its JSON answer into an api::UrlInfo for
 * the add dialog. ytdlp_probe resolves the page link and builds a default info from the site name.
 * When yt-dlp, deno or ffmpeg is missing, it returns that info unfilled. Otherwise it writes the
 * cookie file on a blocking thread, builds the command from the common arguments, and runs the
 * child under kProbeTimeLimit. read_answer then turns the captured output into the title-based
 * name, size, duration and variants. Once past the tools check, the self-update starter, when one
 * is given, runs whatever the probe's outcome.
 */
#include "engine/ytdlp/probe.hpp"

#include <asio/this_coro.hpp>

#include <tuple>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/json_reader.hpp"
#include "core/errors/download_error.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/ytdlp/formats.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "engine/ytdlp/loopback_pages.hpp"
#include "engine/ytdlp/self_update.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "engine/ytdlp/video_links.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

// Used both when yt-dlp cannot be started and when its capture fails, so both report the system's
// own text.
Error os_error(const std::error_code& ec) {
    return Error(core::IoError::from_error_code(ec).text());
}

// Checks run in order: the capture status, then the exit status, then the JSON. A failed exit and
// a null answer both give yt-dlp's own reason, taken from its error output.
Result<api::UrlInfo> read_answer(api::UrlInfo info, const std::string& canonical,
                                 const CapturedRun& output) {
    if (!output.status) {
        return std::unexpected(os_error(output.status.error()));
    }
    if (!output.status->success()) {
        return std::unexpected(Error(ytdlp_error_message(utf8_lossy(output.err))));
    }
    auto document = core::json::parse(output.out);
    if (!document) {
        return std::unexpected(Error(document.error()).context("reading yt-dlp's answer"));
    }
    // yt-dlp answers null for a page it could not read; that is its failure, never an empty
    // description of a video.
    if (document->type == core::json::Value::Type::Null) {
        return std::unexpected(Error(ytdlp_error_message(utf8_lossy(output.err))));
    }
    // Only a top-level "is_live" that is boolean true refuses the page. A missing key, false, or a
    // value of another type lets the probe go on.
    if (document->type == core::json::Value::Type::Object) {
        for (const auto& [key, value] : document->members) {
            if (key == "is_live" && value.type == core::json::Value::Type::Bool && value.boolean) {
                return std::unexpected(Error("live streams cannot be downloaded"));
            }
        }
    }
    ProbedVideo video = parse_ytdlp_formats(canonical, *document);
    info.file_name = video_file_name(video.title, VideoChoice::best());
    // Clamped to INT64_MAX, so a very large unsigned size never wraps to a negative number when it
    // is stored in the signed field.
    if (video.size) {
        info.size = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*video.size, static_cast<std::uint64_t>(INT64_MAX)));
    }
    info.duration = video.duration;
    info.variants = std::move(video.variants);
    return info;
}

}  // namespace

asio::awaitable<Result<api::UrlInfo>> ytdlp_probe(ProbeContext context, std::string link,
                                                  std::optional<std::string> cookie) {
    const auto site = video_site_of(link);
    const auto canonical = ytdlp_page_link(link);
    if (!canonical) {
        co_return std::unexpected(Error("not a video link yt-dlp can download"));
    }
    // Used when yt-dlp is never asked or gives no title: the site's name followed by " video", or
    // plain "Video" when no site is recognised.
    const std::string default_title = site ? std::string(site_name(*site)) + " video" : "Video";
    // A stale ffmpeg location is passed over here as in every other run (the settings dialog
    // is where it is told): failing the probe for it would cost the person the quality choice.
    const VideoToolPaths tools =
        with_proxy(video_tools_paths(context.base, context.ffmpeg_path), context.proxy);
    // The url carries the best-quality choice. On success, read_answer replaces the file name and
    // fills size, duration and variants.
    api::UrlInfo info{
        .url = video_choice_link(link, VideoChoice::best()),
        .file_name = video_file_name(default_title, VideoChoice::best()),
        .size = std::nullopt,
        .resumable = true,
        .category = api::Category::video,
        .save_dir = context.save_dir,
        .kind = api::DownloadKind::ytdlp,
        .variants = {},
        .duration = std::nullopt,
        .segments = std::nullopt,
        .encrypted = false,
        .needs_tools = !tools.yt_dlp || !tools.deno || !tools.ffmpeg,
    };
    // Missing tools end the probe here, before any cookie file or child exists, so the dialog can
    // offer the install. No self-update starts in this case.
    if (info.needs_tools) {
        co_return info;
    }

    // A named job: g++ 12 destroys a lambda temporary with owning captures twice in co_await.
    auto write_cookies = [base = context.base, cookie, link] {
        return prepare_ytdlp_cookies(base, cookie, link);
    };
    // The cookie file is written on a blocking thread. CookieFile keeps it for the rest of the
    // coroutine, so yt-dlp can read it during the run.
    CookieFile cookies(co_await core::spawn_blocking(std::move(write_cookies)));
    platform::ChildOptions command = tool_command(*tools.yt_dlp);
    command.stdout_mode = platform::ChildOutput::capture;
    command.stderr_mode = platform::ChildOutput::capture;
    put_ytdlp_environment(command, tools);
    const YtdlpFeatures features = co_await ytdlp_features(*tools.yt_dlp);
    for (auto& arg : ytdlp_common_args(tools, context.base, cookies.path(), features)) {
        command.argv.push_back(std::move(arg));
    }
    // "-J" asks for one JSON document on stdout. "--" ends the options, so a page link beginning
    // with '-' is not read as a flag.
    command.argv.insert(command.argv.end(), {"-J", "--no-warnings", "--", *canonical});

    // Each branch below overwrites this value.
    Result<api::UrlInfo> result = std::unexpected(Error("yt-dlp failed"));
    auto child =
        platform::ChildProcess::start(co_await asio::this_coro::executor, std::move(command));
    if (!child) {
        result = std::unexpected(os_error(child.error().code()));
    } else {
        auto output =
            co_await core::with_timeout(core::Duration(kProbeTimeLimit), run_to_exit(*child));
        // An empty result means the time limit passed before yt-dlp exited.
        if (!output) {
            child->kill();  // and reaped when it goes out of scope
            result = std::unexpected(Error("YouTube did not answer in time"));
        } else {
            result = read_answer(std::move(info), *canonical, *output);
        }
    }
    if (context.start_self_update) {
        context.start_self_update(context.base);
    }
    co_return result;
}

}  // namespace quillmar::engine::ytdlp
