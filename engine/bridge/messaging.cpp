/*
 * Delivers engine messages to the UI runtime's ports and manages the buffers that cross the
 * boundary. post_message copies each message into a malloc block, hands it to the stored post
 * function with bridge_free_typed_buffer as its finalizer, and frees the block itself when the
 * post fails. Each create_shutdown_callback adds one live runtime; the returned callback removes
 * one, and the last one to end swaps the post function for drop_message. The buffer functions map
 * every zero length to one shared static block, which is never freed.
 */
#include "engine/bridge/messaging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillmar::engine::bridge {
namespace {

// Null until the UI stores its post function; until then every post fails.
std::atomic<QuillmarPostFn> post_function{nullptr};
std::atomic<std::int64_t> live_runtimes{0};

// Stands in for the post function once the last UI runtime has ended: nobody is left to read,
// so the message is released and the post counts as delivered.
bool drop_message(std::int64_t /*port*/, const QuillmarMessage* message) {
    message->finalizer(nullptr, message->peer);
    return true;
}

void shutdown_callback(void* /*callback_data*/, void* /*peer*/) {
    std::int64_t count = live_runtimes.load();
    // Decrements without going below zero. count keeps the value from before this call's
    // decrement, so with two runtimes the second callback sees 1 and installs drop_message; calls
    // made at zero change nothing.
    while (count > 0 && !live_runtimes.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) {
        post_function.store(&drop_message);
    }
}

void warn_lost(std::int64_t port, MessageKind kind) {
    const char* what = kind == MessageKind::reply ? "reply" : "close message";
    std::fprintf(stdout, "quillmar_bridge: warning: could not post the %s to port %lld; dropped\n",
                 what, static_cast<long long>(port));
    std::fflush(stdout);
}

// The address handed out for zero-length buffers; owns_memory keeps it from reaching free or
// realloc.
alignas(16) std::uint8_t empty_buffer[16];

bool owns_memory(const std::uint8_t* buffer, std::int32_t length) {
    return buffer != nullptr && buffer != empty_buffer && length > 0;
}

}  // namespace

bool post_message(std::int64_t port, std::vector<std::uint8_t> message, MessageKind kind) {
    const std::size_t length = message.size();
    // An empty message is never posted, because a posted message never has 0 bytes; it is handled
    // like a failed allocation.
    auto* data = length == 0 ? nullptr : static_cast<std::uint8_t*>(std::malloc(length));
    if (data == nullptr) {
        if (kind != MessageKind::stream_item) {
            warn_lost(port, kind);
        }
        return false;
    }
    std::memcpy(data, message.data(), length);
    // The block serves as both the bytes and the peer that the receiver passes back to the
    // finalizer.
    QuillmarMessage object{data, static_cast<std::int32_t>(length), data,
                           &bridge_free_typed_buffer};
    QuillmarPostFn post = post_function.load();
    if (post != nullptr && post(port, &object)) {
        return true;
    }
    // The post was refused or no post function is stored, so the engine still owns the block.
    std::free(data);
    if (kind != MessageKind::stream_item) {
        warn_lost(port, kind);
    }
    return false;
}

void store_post_function(QuillmarPostFn post) {
    post_function.store(post);
}

QuillmarFinalizer create_shutdown_callback() {
    live_runtimes.fetch_add(1);
    return &shutdown_callback;
}

std::uint8_t* buffer_new(std::int32_t length) {
    if (length < 0) {
        return nullptr;
    }
    if (length == 0) {
        return empty_buffer;
    }
    return static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(length), 1));
}

std::uint8_t* buffer_resize(std::uint8_t* buffer, std::int32_t old_length,
                            std::int32_t new_length) {
    if (new_length < 0 || old_length < 0) {
        return nullptr;
    }
    // Null, the shared empty address or a zero old length owns no memory, so a fresh buffer is
    // made instead of a realloc.
    if (!owns_memory(buffer, old_length)) {
        return buffer_new(new_length);
    }
    if (new_length == 0) {
        std::free(buffer);
        return empty_buffer;
    }
    auto* grown =
        static_cast<std::uint8_t*>(std::realloc(buffer, static_cast<std::size_t>(new_length)));
    if (grown == nullptr) {
        return nullptr;  // the old buffer stays valid
    }
    // Growth is zero-filled: going from 4 to 10 bytes clears bytes 4 to 9.
    if (new_length > old_length) {
        std::memset(grown + old_length, 0, static_cast<std::size_t>(new_length - old_length));
    }
    return grown;
}

void buffer_free(std::uint8_t* buffer, std::int32_t length) {
    if (owns_memory(buffer, length)) {
        std::free(buffer);
    }
}

QuillmarSyncResult to_sync_result(const std::vector<std::uint8_t>& message) {
    auto* data = static_cast<std::uint8_t*>(std::malloc(message.size()));
    // An empty message gives {nullptr, 0}, and any block that malloc(0) returned is freed.
    if (data == nullptr || message.empty()) {
        std::free(data);
        return {nullptr, 0};
    }
    std::memcpy(data, message.data(), message.size());
    return {data, static_cast<std::int32_t>(message.size())};
}

}  // namespace quillmar::engine::bridge
