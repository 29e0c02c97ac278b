#pragma once
// The operations the engine API calls on the manager: entering a new download, run control,
// removal, settings and the when-done action, and the download list.
//
// Synchronous; any thread (the UI's thread through the API), never with the state lock held.
// Each takes `state` (then `db` inside it), releases it, and only then pumps the queue and
// notifies the download list.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/api/records.hpp"
#include "engine/manager/manager.hpp"

namespace quillmar::engine {

// Enters a download whose link, kind, wanted name, folder, category and status the caller has
// decided: picks the free name in the folder, inserts the row (headers protected), enters the
// record and its headers, pumps and notifies. Returns the new id; a failed insert changes
// nothing.
std::expected<std::int64_t, Error> enter_new_download(Manager& manager, DownloadRecord record,
                                                      std::vector<HttpHeader> headers);

// A running download is only told to stop (its task records paused or scheduled). Otherwise a
// download waiting for a retry, queued or scheduled becomes paused. "no download <id>".
std::expected<void, Error> pause_download(Manager& manager, std::int64_t id);
// Paused, scheduled or failed becomes queued with its error and retry state cleared.
std::expected<void, Error> resume_download(Manager& manager, std::int64_t id);
// Not while running or moving ("pause the download before restarting it"): partial files
// removed, count 0, error and completion cleared, queued.
std::expected<void, Error> restart_download(Manager& manager, std::int64_t id);
// true: queued, paused or failed becomes scheduled; false: scheduled becomes paused.
std::expected<void, Error> set_scheduled(Manager& manager, std::int64_t id, bool scheduled);
// The download's own limit (0 or negative: none); a running download's limiter follows at once.
std::expected<void, Error> set_speed_limit(Manager& manager, std::int64_t id,
                                           std::int64_t bytes_per_second);
// Takes the download out of the list, the store and the state; stops it when it runs; deletes
// its files on request (for a running one when its task has ended). Unknown ids are ignored.
// The row goes first: when it cannot be deleted nothing else changes.
std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files);

// Gives the download the cleaned `name` and renames its finished file (completed) or its side
// files (otherwise) where they exist. Errors: "pause the download before renaming it" (running
// or moving), "no download <id>", "\"<name>\" is already used in this folder", the file
// system's error text, the store's error. A failure leaves the files and the record as they
// were.
std::expected<void, Error> rename_download(Manager& manager, std::int64_t id,
                                           std::string_view name);

// Gives the download a new link (checked and normalised), re-decides its kind (video site,
// HLS, else unchanged), clears its failure (failed becomes paused) and its retry state, and
// drops its request headers when the link's origin changes. Errors: those of parse_http_url,
// "pause the download before changing its address", "no download <id>", "the download has
// already finished", the store's error.
std::expected<void, Error> set_download_url(Manager& manager, std::int64_t id,
                                            std::string_view url);

// The settings brought into range as a settings update stores them (connections 1..32,
// parallel 1..10, speed limit 1024..2^40, minutes modulo 1440, seven day bits, proxy and ffmpeg
// path trimmed).
Settings normalize_settings(Settings settings);
// Normalises, refuses an empty folder ("download folder cannot be empty") and an unusable
// proxy ("proxy is not valid: <error>") before anything changes, saves the row, then applies the
// global limit, the new HTTP client and the record, pumps and notifies. The start-with-session
// entry is the caller's business.
std::expected<void, Error> update_settings(Manager& manager, Settings settings);

PowerAction get_when_done(Manager& manager);
// Arms (or with `nothing` disarms) the action as the user's own.
void set_when_done(Manager& manager, PowerAction action);
// Queues every scheduled download now, whether or not the schedule is enabled.
void start_schedule_now(Manager& manager);

// Every download in ascending id order, with its live speed, converting flag and retry time.
std::vector<api::DownloadItem> snapshot_downloads(Manager& manager);

}  // namespace quillmar::engine
