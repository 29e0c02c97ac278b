#pragma once
// The video download of a download of kind ytdlp: yt-dlp downloads the page's video with the
// quality the stored link names, while the download publishes its progress and stops it when the
// download's token is cancelled.
//
// yt-dlp writes only inside a private folder (mode 0700) that the run makes in the download's
// folder: the download folder may be shared with other users, and nothing they put at the
// download's names (a file, a link, a FIFO) is then written through, waited on or taken for the
// finished file. The finished file is moved into the download folder by a rename that never
// replaces anything, under its name or the first free numbered one.
//
// A task on the engine runtime (the download's run task). Building it does no work; it owns its
// inputs. Dropping it while yt-dlp runs kills yt-dlp (and the helpers it started) and removes
// the run's cookie file. The private folder goes with the run however it ends (a stop starts
// the next run afresh); one that a crash left is removed by the next run in that folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/download/download_types.hpp"
#include "core/download/side_files.hpp"
#include "core/errors/download_error.hpp"
#include "engine/ytdlp/tool_paths.hpp"

namespace quillmar::engine::ytdlp {

using YtdlpResult = std::expected<core::DownloadOutcome, core::DownloadError>;

// `base`: the engine's base folder; `link`: the stored link (with its quality fragment; a
// loopback page where tests allow it, engine/ytdlp/loopback_pages.hpp);
// `tools`: video_tools_paths with the proxy put in; `cookie`: the stored Cookie header's value;
// `rate`: bytes per second, 0 for no limit; `claim_name`: reserves a name other than
// `file_name` for the download (none: every free name is taken). Ends with Completed (the final
// file, possibly under a numbered name), Stopped (nothing kept) or a DownloadError of kind Tool
// or Io, never transient.
asio::awaitable<YtdlpResult> ytdlp_download(std::filesystem::path base, std::string link,
                                            std::filesystem::path folder, std::string file_name,
                                            VideoToolPaths tools, std::optional<std::string> cookie,
                                            core::CancellationToken token,
                                            core::ProgressSender progress, std::uint64_t rate,
                                            core::ClaimFileName claim_name = {});

}  // namespace quillmar::engine::ytdlp
