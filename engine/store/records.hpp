#pragma once
// The engine's records of a download and the texts that store its enumerations.
//
// Plain values; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/records.hpp"

namespace quillmar::engine {

// The shared API records are the engine's own: one definition for both halves.
using api::Category;
using api::DownloadKind;
using api::DownloadStatus;
using api::HttpHeader;
using api::PowerAction;
using api::StartMode;

// One download in memory: the fields of the shared `DownloadItem`, in its order. `speed`,
// `connections`, `converting` and `retry_at` are live values that are never stored and are
// empty in a record read from the table.
using DownloadRecord = api::DownloadItem;

// One row of the downloads table, column for column: the enumerations as their stored texts,
// no live values. Converted to and from the in-memory record at the store's edge only.
struct StoredDownload {
    std::int64_t id = 0;
    std::string url;
    std::string file_name;
    std::string save_dir;
    std::string category;
    std::string status;
    std::int64_t downloaded = 0;
    std::optional<std::int64_t> total;
    bool resumable = false;
    std::optional<std::string> error;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> completed_at;
    std::int64_t speed_limit = 0;
    std::string kind;
};
StoredDownload stored_download(const DownloadRecord& record);
// Unknown texts fall back as the parse functions below do; the live values are empty.
DownloadRecord download_record(StoredDownload row);

// Stored texts: "Video".."Other", "queued".."failed", "file"/"hls"/"ytdlp".
std::string_view category_text(Category category);
std::string_view download_status_text(DownloadStatus status);
std::string_view download_kind_text(DownloadKind kind);
// Settings JSON texts: "nothing", "exit_app", "sleep", "shut_down".
std::string_view power_action_text(PowerAction action);

// Exact, case-sensitive; unknown texts fall back to other, paused and file.
Category parse_category(std::string_view text);
DownloadStatus parse_download_status(std::string_view text);
DownloadKind parse_download_kind(std::string_view text);
// None for a name that is not one of the four texts.
std::optional<PowerAction> parse_power_action(std::string_view text);

}  // namespace quillmar::engine
