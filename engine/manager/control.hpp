#pragma once
// Run control of a download: pause, resume, restart, scheduling and its own speed limit. The
// header also brings the other operations the engine API calls on the manager: entering a new
// download, removal, name and link changes, settings and the when-done action, and the list.
//
// Synchronous; any thread (the UI's thread through the API), never with the state lock held.
// Each takes `state` (then `db` inside it), releases it, and only then pumps the queue and
// notifies the download list. When the store refuses the row write, the operation returns the
// store's error and changes nothing: record, retry entries and files stay as they were.
#include <cstdint>
#include <expected>

#include "engine/manager/download_edits.hpp"
#include "engine/manager/download_list.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/settings_control.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// A running download is only told to stop (its task records paused or scheduled). Otherwise a
// download waiting for a retry, queued or scheduled becomes paused. "no download <id>".
std::expected<void, Error> pause_download(Manager& manager, std::int64_t id);
// Paused, scheduled or failed becomes queued with its error and retry state cleared.
std::expected<void, Error> resume_download(Manager& manager, std::int64_t id);
// Not while running or moving ("pause the download before restarting it"): partial files
// removed, count 0, error and completion cleared, queued. A download whose run was told to stop
// restarts once the run has ended.
std::expected<void, Error> restart_download(Manager& manager, std::int64_t id);
// true: queued, paused or failed becomes scheduled; false: scheduled becomes paused.
std::expected<void, Error> set_scheduled(Manager& manager, std::int64_t id, bool scheduled);
// The download's own limit (0 or negative: none); a running download's limiter follows at once.
std::expected<void, Error> set_speed_limit(Manager& manager, std::int64_t id,
                                           std::int64_t bytes_per_second);
}  // namespace quillmar::engine
