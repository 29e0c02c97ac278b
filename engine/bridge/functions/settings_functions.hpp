#pragma once
// The bodies of the API functions for settings and the when-done action, the three task calls
// (link probe, checksum, update check) and the state streams (download list, power actions,
// video-tools installation); function_bodies.hpp binds them to the table.
//
// The frame has made the manager check before any of these runs; each still looks at the slot
// itself and answers "download manager is not initialized" when it is empty.
// Sync functions: the UI's thread. Tasks: the bridge's io_context, their work on the manager's
// runtime. Streams: a bridge worker-pool thread that only starts the stream's task.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/runtime_api/event_sink.hpp"

namespace quillmar::engine::bridge {

// ---- settings and the when-done action (UI thread) ---------------------------------------------
Result<api::Settings> get_settings();
Result<api::PowerAction> get_when_done();
Result<void> set_when_done(api::PowerAction action);
// Normalises and checks the record, switches the start-with-session entry when
// `run_at_startup` changes, stores the record and applies it (limit, client, queue).
// Errors: "download folder cannot be empty", "proxy is not valid: <client error>",
// "could not change the startup setting: <system error>", the store's error.
Result<void> update_settings(api::Settings settings);

// ---- task calls (bridge io_context; the work runs on the manager's runtime) ---------------------
asio::awaitable<Result<api::UrlInfo>> probe_url(std::string url,
                                                std::vector<api::HttpHeader> headers,
                                                std::optional<std::string> file_name);
asio::awaitable<Result<std::string>> file_checksum(std::int64_t id, api::ChecksumKind kind);
asio::awaitable<Result<std::optional<api::UpdateInfo>>> check_for_update();

// ---- streams (bridge worker pool; items come from tasks on the manager's runtime) ---------------
Result<void> watch_downloads(EventSink sink);
Result<void> watch_power_actions(EventSink sink);
// Error: "the tools are already being installed" while an installation runs.
Result<void> install_video_tools(EventSink sink);

}  // namespace quillmar::engine::bridge
