#pragma once
// The runner of downloads of kind hls: one HLS stream into one local file, resumable.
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
#include "core/hls/segment_jobs.hpp"
#include "core/http/http_client.hpp"

namespace quillmar::core::hls {

// The memory of one run: what the bodies of the segments after the one being written may hold,
// and where the run reports the most it held at once (for tests and measurements).
struct HlsMemory {
    // A pool of its own of this size, unless the run shares `pool` (the engine's).
    std::uint64_t budget = kHeldBodiesBudget;
    std::uint64_t* peak_held = nullptr;
    std::shared_ptr<HlsMemoryPool> pool;
};

// Resolves `link` to a media playlist, fetches its segments (decrypting AES-128 ones) several
// at a time and appends them in playlist order to "<final>.qmpart", keeping "<final>.qmstate"
// current so that a later run continues where this one ended. The segment next in order goes
// to the file as it arrives; the ones after it wait in memory within `memory`.
// Completed with the final path; Stopped (keeping progress) when `token` fires; otherwise the
// error that ended the run. Runs as one task on the engine runtime.
asio::awaitable<std::expected<DownloadOutcome, DownloadError>> hls_download(
    std::string link, std::filesystem::path folder, std::optional<std::string> file_name,
    DownloadOptions options, HttpClient client, CancellationToken token, ProgressSender progress,
    HlsMemory memory = {});

// The estimate of the total size: unknown before the first segment, exact after the last,
// otherwise the mean segment size times the segment count.
std::optional<std::uint64_t> estimate_hls_total(std::uint64_t bytes, std::uint64_t done,
                                                std::uint64_t segments);

// Publishes the first progress of a run: file name, bytes, estimate, connections, resumable.
void publish_hls_progress(ProgressSender& progress, const std::filesystem::path& final_path,
                          std::uint64_t bytes, std::uint64_t done, std::uint64_t segments,
                          std::uint64_t bound);
// Publishes bytes, estimate and min(bound, segments left) as connections.
void update_hls_progress(ProgressSender& progress, std::uint64_t bytes, std::uint64_t done,
                         std::uint64_t segments, std::uint64_t bound);

}  // namespace quillmar::core::hls
