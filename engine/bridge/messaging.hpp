#pragma once
// How messages reach the UI runtime's ports: the stored post function, the live-runtime count
// and the shutdown callback, and the allocation of the buffers that cross the boundary.
// Any thread.

#include <cstdint>
#include <vector>

#include "engine/bridge/quillmar_bridge.h"
#include "engine/runtime_api/event_sink.hpp"

namespace quillmar::engine::bridge {

// Hands one whole message to the stored post function without copying it again. When nothing is
// stored or the port refuses it, the bytes are released at once; a lost reply or close message
// is reported on standard output, a lost stream item only to the caller.
bool post_message(std::int64_t port, std::vector<std::uint8_t> message, MessageKind kind);

void store_post_function(QuillmarPostFn post);
QuillmarFinalizer create_shutdown_callback();

// Buffers in the engine's allocator. A zero-length buffer is a shared non-null address that is
// never read or freed.
std::uint8_t* buffer_new(std::int32_t length);
std::uint8_t* buffer_resize(std::uint8_t* buffer, std::int32_t old_length, std::int32_t new_length);
void buffer_free(std::uint8_t* buffer, std::int32_t length);

// An exact-length copy of a message in the engine's allocator, for a synchronous result.
QuillmarSyncResult to_sync_result(const std::vector<std::uint8_t>& message);

}  // namespace quillmar::engine::bridge
