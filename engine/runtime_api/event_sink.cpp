#include "engine/runtime_api/event_sink.hpp"

namespace quillmar::engine {

struct EventSink::State {
    std::int64_t port;
    PostMessageFn post;

    State(std::int64_t p, PostMessageFn fn) : port(p), post(fn) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        // Runs in whichever thread drops the last reference; a failed close is only reported
        // by the post function itself.
        try {
            post(port, api::close_stream_message(), MessageKind::close_stream);
        } catch (...) {
        }
    }
};

EventSink::EventSink(std::int64_t port, PostMessageFn post)
    : state_(std::make_shared<State>(port, post)) {}

std::int64_t EventSink::port() const {
    return state_ ? state_->port : 0;
}

bool EventSink::add_message(std::vector<std::uint8_t> message) const {
    if (!state_) {
        return false;
    }
    return state_->post(state_->port, std::move(message), MessageKind::stream_item);
}

}  // namespace quillmar::engine
