#pragma once
// The engine's handle on one UI stream. Copies share one reference count; when the last holder
// lets go, the close message (the single byte 02) goes to the stream's port, so every stream
// ends with it. `add` posts one item framed as a success message and reports whether the UI
// took it; a failed add does not close the stream. Any thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/api/codec.hpp"

namespace quillmar::engine {

enum class MessageKind { reply, stream_item, close_stream };

// Hands one whole message to the UI runtime; true when the UI took it.
using PostMessageFn = bool (*)(std::int64_t port, std::vector<std::uint8_t> message,
                               MessageKind kind);

class EventSink {
  public:
    EventSink(std::int64_t port, PostMessageFn post);

    std::int64_t port() const;

    template <class Item>
    bool add(const Item& item) const {
        return add_message(api::success_message(item));
    }
    // Posts an already framed item message.
    bool add_message(std::vector<std::uint8_t> message) const;

    // Drops this holder's reference; the last one posts the close message.
    void release() { state_.reset(); }
    bool released() const { return state_ == nullptr; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmar::engine
