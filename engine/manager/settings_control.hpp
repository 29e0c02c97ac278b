#pragma once
// The manager operations on the settings, the when-done action and the schedule.
//
// Synchronous; any thread (the UI's thread through the API), never with the state lock held.
// Each takes `state` (then `db` inside it), releases it, and only then pumps the queue and
// notifies the download list.
#include <expected>

#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// The settings brought into range as a settings update stores them (connections 1..32,
// parallel 1..10, speed limit 1024..2^40, minutes modulo 1440, seven day bits, proxy and ffmpeg
// path trimmed).
Settings normalize_settings(Settings settings);
// The checks of a normalised record that need no manager: refuses an empty folder ("download
// folder cannot be empty"), one that is not a full path ("the download folder \"<folder>\" is
// not a full path") and a proxy the HTTP client cannot use ("proxy is not valid: <the client's
// error>").
// Each refusal names its setting (Error::setting): "download_dir" or "proxy".
std::expected<void, Error> check_settings(const Settings& settings);
// Normalises, makes the checks above, refuses a new folder that cannot be created or written to
// ("the download folder \"<folder>\" cannot be created: <os error>", setting "download_dir")
// before anything changes (the new folder is created then), saves the row, then applies the
// global limit, the new HTTP client and the record, pumps and notifies. The start-with-session
// entry is the caller's business.
std::expected<void, Error> update_settings(Manager& manager, Settings settings);

PowerAction get_when_done(Manager& manager);
// Arms (or with `nothing` disarms) the action as the user's own.
void set_when_done(Manager& manager, PowerAction action);
// Queues every scheduled download now, whether or not the schedule is enabled.
void start_schedule_now(Manager& manager);

}  // namespace quillmar::engine
