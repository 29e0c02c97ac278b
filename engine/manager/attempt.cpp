/*
 * Builds the awaitable for one download start by handing the inputs to the downloader of their
 * kind, and derives two inputs for the video tool: its byte rate and its Cookie text.
 */
#include "engine/manager/attempt.hpp"

#include "base/ascii.hpp"

#include <algorithm>

#include "core/download/segmented_download.hpp"
#include "core/hls/hls_download.hpp"
#include "core/http/http_client.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/ytdlp/tool_paths.hpp"
#include "engine/ytdlp/video_download.hpp"

namespace quillmar::engine {

// Every input is moved into the chosen downloader. The file and hls downloaders get the HTTP
// client, while the ytdlp path does not use it.
Attempt make_attempt(AttemptInputs inputs, const core::HttpClient& client) {
    switch (inputs.kind) {
        case DownloadKind::file:
            return core::segmented_download(std::move(inputs.url), std::move(inputs.save_dir),
                                            std::move(inputs.file_name), std::move(inputs.options),
                                            client, std::move(inputs.token),
                                            std::move(inputs.progress));
        case DownloadKind::hls:
            return core::hls::hls_download(
                std::move(inputs.url), std::move(inputs.save_dir), std::move(inputs.file_name),
                std::move(inputs.options), client, std::move(inputs.token),
                std::move(inputs.progress),
                core::hls::HlsMemory{.pool = std::move(inputs.hls_memory)});
        // Breaking out of the switch leaves the ytdlp setup below it, where the tool paths are
        // built first.
        case DownloadKind::ytdlp:
            break;
    }
    // The tool paths come from the data folder and the ffmpeg setting, with the proxy added. Of
    // the options, only claim_name reaches the tool.
    auto tools = ytdlp::with_proxy(ytdlp::video_tools_paths(inputs.base_dir, inputs.ffmpeg_path),
                                   inputs.proxy);
    return ytdlp::ytdlp_download(std::move(inputs.base_dir), std::move(inputs.url),
                                 std::move(inputs.save_dir), std::move(inputs.file_name),
                                 std::move(tools), std::move(inputs.cookie),
                                 std::move(inputs.token), std::move(inputs.progress),
                                 inputs.rate_limit, std::move(inputs.options.claim_name));
}

// Example: own 500 and global 0 gives 500; own 500 and global 200 gives 200; both 0 gives 0.
std::uint64_t ytdlp_rate_limit(std::uint64_t own_rate, std::uint64_t global_rate) {
    if (own_rate == 0) {
        return global_rate;
    }
    if (global_rate == 0) {
        return own_rate;
    }
    return std::min(own_rate, global_rate);
}

std::optional<std::string> cookie_text(const std::vector<HttpHeader>& headers) {
    for (const auto& header : headers) {
        // "Cookie" and "COOKIE" both match. Only the first match counts; an empty list gives
        // nullopt.
        if (base::ascii_iequals(header.name, "cookie")) {
            return header.value;
        }
    }
    return std::nullopt;
}

}  // namespace quillmar::engine
