#pragma once
// What the engine hands a download runner, what a runner publishes while it runs, and what it
// returns when it ends without error. Shared by the segmented and the HLS downloads.
//
// Values: any thread. The progress channel is a latest-value channel (core/async/watch.hpp).

#include "base/held_folder.hpp"
#include "core/async/watch.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/http/http_types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmar::core {

struct DownloadOptions {
    // Extra request headers (Cookie, Referer, User-Agent handed over by a browser).
    std::vector<HttpHeader> headers;
    // The download's own limiter first, then the global one; every transfer charges each.
    std::vector<SpeedLimiterHandle> limiters;
    // Wanted parallel connections (the segmented runner uses at least 1).
    std::uint64_t connections = 8;
    // Smallest segment; the segmented runner uses at least 1 MiB.
    std::uint64_t min_segment_size = 1048576;
    // Retries of one range or one request after transient failures without progress.
    std::uint32_t retries = 5;
    // Ignore any saved resume state and start from nothing.
    bool fresh = false;
    // The engine download this run is for: recorded in its state file, and side files that
    // record another owner are never taken for its own. None outside the engine.
    std::optional<std::int64_t> owner = {};
    // Reserves a name other than the one the run was given among the engine's downloads
    // (called on any thread, never under the runner's own locks); none outside the engine.
    std::function<bool(const std::string& name)> claim_name = {};
    // The state file stays beside the completed file: the caller removes it once it has
    // recorded the completion, so that a crash in between still finds the download finished.
    bool keep_finished_state = false;
};

struct DownloadProgress {
    std::optional<std::uint64_t> total;
    std::optional<std::string> file_name;
    std::uint64_t downloaded = 0;
    std::uint64_t connections = 0;
    bool resumable = false;
    // Why nothing arrives while the transfer goes on: the last failure of a connection since
    // bytes last came, or that none came for a while. Absent while bytes come.
    std::optional<std::string> problem = {};

    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

using ProgressSender = WatchSender<DownloadProgress>;
using ProgressReceiver = WatchReceiver<DownloadProgress>;

// What tells the file a run finished from any other file put at its name later: the same file
// (device and inode), unchanged since (length and modification time).
struct FileMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // since the epoch
    friend bool operator==(const FileMark&, const FileMark&) = default;
};

// The successful end of a runner.
struct Completed {
    std::filesystem::path path;  // the final path of the complete file
    // The folder the run held, and the mark of the file it finished there, for the steps that
    // work on that file afterwards; empty and none where the runner hands neither.
    base::HeldFolder folder = {};
    std::optional<FileMark> mark = {};
};
struct Stopped {
    // True when the partial data and its resume state stay on disk and still count.
    bool keep_progress = false;
};
using DownloadOutcome = std::variant<Completed, Stopped>;

}  // namespace quillmar::core
