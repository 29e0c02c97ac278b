#pragma once
// Browser requests: what arrives on the local socket (from the browser host or a second start of
// the desktop program) is answered here. "ping" at once, "show" by asking the UI to raise its
// window, "download" by handing the link to the UI and waiting for the person's answer.
//
// Process-wide state (the UI's incoming stream, the pending download requests, the request-id
// counter) lives for the whole process. watch_incoming runs on the bridge's worker pool,
// respond_incoming on the UI's thread, the handler on the engine runtime's threads, one task per
// socket client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/clock.hpp"
#include "core/async/oneshot.hpp"
#include "engine/api/records.hpp"
#include "engine/api/version.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/runtime_api/event_sink.hpp"
#include "ipc/records.hpp"

namespace quillmar::engine::bridge {

// How long a download request waits for the person's answer before the browser takes over.
inline constexpr core::Duration incoming_reply_wait = std::chrono::seconds{1800};

inline constexpr const char* starting_text = "Quillmar is starting, try again";
inline constexpr const char* quitting_text = "Quillmar is quitting";
inline constexpr const char* only_http_text = "only http and https links can be downloaded";

// Makes `sink` the UI's incoming stream (an earlier one gets its close message) and starts the
// socket server once per process. Errors: "download manager is not initialized"; the system's
// error when the socket cannot be served (another process serves it). After an error the sink
// stays, and a later call tries the server again.
Result<void> watch_incoming(EventSink sink);

// The UI's answer to download request `request_id`; unknown, late and repeated answers are
// ignored. Never fails.
Result<void> respond_incoming(std::int64_t request_id, api::IncomingReply reply);

// The socket server's request handler. Never fails: every outcome is a Response. Completes at
// once except for a download that reached the UI, which completes with the answer or after
// incoming_reply_wait.
asio::awaitable<ipc::Response> handle_ipc_request(ipc::Request request);

// Posts `request` on the UI's incoming stream: ok with the version when the UI took it, else
// ok false with starting_text.
ipc::Response push_incoming_request(const api::IncomingRequest& request);

// The wait of one download request for its answer.
asio::awaitable<ipc::Response> await_incoming_reply(std::int64_t request_id,
                                                    core::OneshotReceiver<api::IncomingReply> slot);

// Appends (name, trimmed value) when the value is present and not blank (Unicode white space).
void push_header_if_set(std::vector<api::HttpHeader>& headers, std::string_view name,
                        const std::optional<std::string>& value);

}  // namespace quillmar::engine::bridge
