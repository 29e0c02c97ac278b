#pragma once
// The runner of plain HTTP(S) downloads: probes the link, chooses the final name, then either
// fetches the file over several connections into "<file>.qmpart" with a resume record in
// "<file>.qmstate" (when the server reports a size and honours byte ranges), or in one plain
// request. At the end the partial-data file becomes the final file.
//
// One task on the engine runtime; its connections are tasks of a task set, their file writes
// run on the blocking pool.

#include "base/held_folder.hpp"
#include "core/async/cancellation.hpp"
#include "core/download/download_types.hpp"
#include "core/download/probe.hpp"
#include "core/download/segment_worker.hpp"
#include "core/download/task_state.hpp"
#include "core/errors/download_error.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmar::core {

using DownloadResult = std::expected<DownloadOutcome, DownloadError>;

// Downloads `url` into `folder` (under `file_name`, sanitised, else the probe's name; a taken
// name gets " (n)" before its extension). Publishes progress on `progress` and ends with
// Completed (the final path), Stopped (the token fired) or a DownloadError.
asio::awaitable<DownloadResult> segmented_download(std::string url, std::filesystem::path folder,
                                                   std::optional<std::string> file_name,
                                                   DownloadOptions options, HttpClient client,
                                                   CancellationToken token,
                                                   ProgressSender progress);

// Writes the template with the job's live segment list (copied under its lock) to `path`, once
// the partial-data file's data is flushed to the disk: the record never counts bytes that a
// power cut can take back.
asio::awaitable<std::expected<void, DownloadError>> save_task_state(
    const TaskState& state_template, const std::filesystem::path& path, SegmentJob& job);
// The same for `name` in the folder the job's partial-data file is held in.
asio::awaitable<std::expected<void, DownloadError>> save_task_state_at(
    const TaskState& state_template, const std::string& name, SegmentJob& job);

// The plain, unresumable path: one GET written from the start through a 256 KiB buffer, into
// the side files of `final_name` in `folder`.
// `expected_size` is the probed size (a shorter body is Incomplete). The partial-data file is
// removed when the run does not complete. Of `options`, the limiters and the name claim are used.
asio::awaitable<DownloadResult> single_stream_download(
    const HttpClient& client, const std::string& url, const HeaderMap& headers,
    const base::HeldFolder& folder, const std::string& final_name,
    std::optional<std::uint64_t> expected_size, const DownloadOptions& options,
    CancellationToken token, ProgressSender& progress);

}  // namespace quillmar::core
