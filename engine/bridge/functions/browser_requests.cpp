#include "engine/bridge/functions/browser_requests.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/download/file_names.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/ipc_server/pipe_server.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "ipc/io_error.hpp"
#include "ipc/names.hpp"

namespace quillmar::engine::bridge {

namespace {

using api::IncomingReply;

// The UI's incoming stream; held while it is swapped and while an item is posted.
struct IncomingSlot {
    std::mutex mutex;
    std::optional<EventSink> sink;
};

// Both tables live until the process has ended: connection tasks may still use them while
// static objects are destroyed at exit.
IncomingSlot& incoming_sink() {
    static IncomingSlot* const slot = new IncomingSlot;
    return *slot;
}

// Download requests waiting for the UI's answer, by request id. Held only for one insertion,
// look-up or removal, never across a wait.
struct PendingRequests {
    std::mutex mutex;
    std::map<std::int64_t, core::OneshotSender<IncomingReply>> slots;
};

PendingRequests& pending_requests() {
    static PendingRequests* const pending = new PendingRequests;
    return *pending;
}

// Ids of download requests; 0 is never handed out (it marks requests without a reply).
std::atomic<std::int64_t> next_request_id{1};

// The server is started at most once; the lock keeps two starters from both trying.
std::mutex server_start_mutex;
bool pipe_server_started = false;

// Takes the request's reply slot out of the table. The caller closes or answers it outside
// the lock.
std::optional<core::OneshotSender<IncomingReply>> take_pending(std::int64_t id) {
    std::lock_guard lock(pending_requests().mutex);
    auto found = pending_requests().slots.find(id);
    if (found == pending_requests().slots.end()) {
        return std::nullopt;
    }
    std::optional<core::OneshotSender<IncomingReply>> slot(std::move(found->second));
    pending_requests().slots.erase(found);
    return slot;
}

void forget_pending(std::int64_t id) {
    (void)take_pending(id);  // the slot closes as the result goes, after the lock
}

ipc::Response answered(bool use_browser) {
    return ipc::Response{true, std::nullopt, std::string(api::engine_version), use_browser};
}

ipc::Response refused(std::string text) {
    return ipc::Response{false, std::move(text), std::nullopt, false};
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

asio::awaitable<ipc::Response> handle_download(const ipc::DownloadRequest& download) {
    const std::string_view url = trim_unicode_whitespace(download.url);
    if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
        co_return refused(only_http_text);
    }
    const std::int64_t id = next_request_id.fetch_add(1);

    auto [sender, receiver] = core::make_oneshot<IncomingReply>();
    {
        std::lock_guard lock(pending_requests().mutex);
        pending_requests().slots.insert_or_assign(id, std::move(sender));
    }

    api::IncomingRequest request;
    request.id = id;
    request.kind = api::IncomingKind::download;
    request.url = std::string(url);
    if (download.file_name && !trim_unicode_whitespace(*download.file_name).empty()) {
        // The add dialog shows this name: it must be the one the download would take, not the
        // page's raw text, whose marks can make "invoice<RLO>fdp.exe" read "invoiceexe.pdf".
        request.file_name = core::sanitize_file_name(*download.file_name);
    }
    push_header_if_set(request.headers, "Cookie", download.cookies);
    push_header_if_set(request.headers, "Referer", download.referrer);
    push_header_if_set(request.headers, "User-Agent", download.user_agent);
    // A size beyond the signed range would arrive as a negative size: no size is better.
    if (download.size &&
        *download.size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        request.size = static_cast<std::int64_t>(*download.size);
    }
    request.browser_can_download =
        download.source == "browser" || download.source == "context_menu";

    ipc::Response pushed = push_incoming_request(request);
    if (pushed.ok) {
        co_return co_await await_incoming_reply(id, std::move(receiver));
    }
    forget_pending(id);
    co_return pushed;
}

}  // namespace

Result<void> watch_incoming(EventSink sink) {
    std::optional<EventSink> earlier;
    {
        std::lock_guard lock(incoming_sink().mutex);
        earlier = std::exchange(incoming_sink().sink, std::move(sink));
    }
    earlier.reset();  // the earlier stream gets its close message

    std::lock_guard start(server_start_mutex);
    if (pipe_server_started) {
        return {};
    }
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(Error(manager_not_initialized));
    }
    auto path = ipc::ipc_pipe_path();
    if (!path) {
        return std::unexpected(Error(ipc::os_error_description(path.error().code().value())));
    }
    auto acceptor = ipc_server::create_first_instance(manager->runtime.executor(), *path);
    if (!acceptor) {
        return std::unexpected(Error(ipc::os_error_description(acceptor.error().code().value())));
    }
    auto handler = std::make_shared<const ipc_server::RequestHandler>(&handle_ipc_request);
    ipc_server::start_pipe_server(manager->runtime, std::move(*acceptor), std::move(handler));
    pipe_server_started = true;
    return {};
}

Result<void> respond_incoming(std::int64_t request_id, api::IncomingReply reply) {
    if (auto slot = take_pending(request_id)) {
        slot->send(reply);  // dropped when the waiter is already gone
    }
    return {};
}

asio::awaitable<ipc::Response> handle_ipc_request(ipc::Request request) {
    switch (request.type()) {
        case ipc::RequestType::ping:
            co_return answered(false);
        case ipc::RequestType::show: {
            // A program that is quitting will not show its window: the start that asks takes
            // its place once it has ended.
            if (const auto manager = current_manager();
                manager && manager->state.lock()->shutting_down) {
                co_return refused(quitting_text);
            }
            api::IncomingRequest show;
            show.id = 0;
            show.kind = api::IncomingKind::show_window;
            co_return push_incoming_request(show);
        }
        case ipc::RequestType::download:
            co_return co_await handle_download(*request.download_request());
    }
    co_return refused(only_http_text);  // not reached: every type is handled above
}

ipc::Response push_incoming_request(const api::IncomingRequest& request) {
    std::lock_guard lock(incoming_sink().mutex);
    if (incoming_sink().sink && incoming_sink().sink->add(request)) {
        return answered(false);
    }
    return refused(starting_text);
}

asio::awaitable<ipc::Response> await_incoming_reply(
    std::int64_t request_id, core::OneshotReceiver<api::IncomingReply> slot) {
    // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
    auto answer = slot.receive();
    auto outcome = co_await core::with_timeout(incoming_reply_wait, std::move(answer));
    // No answer in time, or the answer's side gone without one: the browser downloads itself.
    bool use_browser = true;
    if (outcome && *outcome) {
        use_browser = **outcome == IncomingReply::use_browser;
    }
    forget_pending(request_id);
    co_return answered(use_browser);
}

void push_header_if_set(std::vector<api::HttpHeader>& headers, std::string_view name,
                        const std::optional<std::string>& value) {
    if (!value) {
        return;
    }
    const std::string_view trimmed = trim_unicode_whitespace(*value);
    if (!trimmed.empty()) {
        headers.push_back(api::HttpHeader{std::string(name), std::string(trimmed)});
    }
}

}  // namespace quillmar::engine::bridge
