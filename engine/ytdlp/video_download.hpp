#pragma once
// The video download of a download of kind ytdlp: yt-dlp downloads the page's video into the
// download's folder with the quality the stored link names, while the download publishes its
// progress and stops it when the download's token is cancelled.
//
// A task on the engine runtime (the download's run task). Building it does no work; it owns its
// inputs. Dropping it while yt-dlp runs kills yt-dlp (and the helpers it started) and removes
// the run's cookie file. It never removes download files: yt-dlp's partial files stay after a
// stop or a failure.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/download/download_types.hpp"
#include "core/errors/download_error.hpp"
#include "engine/ytdlp/tool_paths.hpp"

namespace quillmar::engine::ytdlp {

using YtdlpResult = std::expected<core::DownloadOutcome, core::DownloadError>;

// `base`: the engine's base folder; `link`: the stored link (with its quality fragment; a
// loopback page where tests allow it, engine/ytdlp/loopback_pages.hpp);
// `tools`: video_tools_paths with the proxy put in; `cookie`: the stored Cookie header's value;
// `rate`: bytes per second, 0 for no limit. Ends with Completed (the final file), Stopped
// (partial files kept) or a DownloadError of kind Tool or Io, never transient.
asio::awaitable<YtdlpResult> ytdlp_download(std::filesystem::path base, std::string link,
                                            std::filesystem::path folder, std::string file_name,
                                            VideoToolPaths tools, std::optional<std::string> cookie,
                                            core::CancellationToken token,
                                            core::ProgressSender progress, std::uint64_t rate);

}  // namespace quillmar::engine::ytdlp
