#pragma once
// One attempt at a download (one start): the segmented download (kind file), the HLS download
// (kind hls) or the video tool (kind ytdlp), set up with everything it needs. Building does no
// work; the run task awaits the returned awaitable, which owns all inputs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/download/download_types.hpp"
#include "core/errors/download_error.hpp"
#include "engine/store/records.hpp"

namespace quillmar::core {
class HttpClient;
namespace hls {
class HlsMemoryPool;
}
}  // namespace quillmar::core

namespace quillmar::engine {

using AttemptResult = std::expected<core::DownloadOutcome, core::DownloadError>;
using Attempt = asio::awaitable<AttemptResult>;

struct AttemptInputs {
    DownloadKind kind = DownloadKind::file;
    std::filesystem::path base_dir;  // the manager's data folder (video tools)
    std::string url;
    std::string save_dir;
    std::string file_name;
    core::DownloadOptions options;  // kinds file and hls
    // Video tool inputs: the proxy and ffmpeg settings, the Cookie header's value and a fixed
    // byte rate (0 = none).
    std::string proxy;
    std::string ffmpeg_path;
    std::optional<std::string> cookie;
    std::uint64_t rate_limit = 0;
    core::CancellationToken token;
    core::ProgressSender progress;
    // The engine's memory for HLS segment bodies (kind hls).
    std::shared_ptr<core::hls::HlsMemoryPool> hls_memory;
};

// Sets up the attempt of `inputs.kind`. `client` is a copy of the shared HTTP client.
Attempt make_attempt(AttemptInputs inputs, const core::HttpClient& client);

// The byte rate handed to the video tool: the smaller of the two rates, ignoring a 0 (no
// limit); 0 when both are 0.
std::uint64_t ytdlp_rate_limit(std::uint64_t own_rate, std::uint64_t global_rate);

// The value of the first header named "cookie" in any ASCII letter case.
std::optional<std::string> cookie_text(const std::vector<HttpHeader>& headers);

}  // namespace quillmar::engine
