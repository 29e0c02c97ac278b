/*
 * Copies encoded call arguments into a buffer from the engine's own allocator and passes it, with
 * the function id, to the engine's sync or async dispatcher. toEngineBuffer has to run before
 * either dispatch. After dispatch the engine owns the buffer, so the only free here is the one on
 * a failed resize.
 */
#include "app/src/api/call_handler.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace quillmar::ui {

namespace {
// The size an argument buffer starts with; it grows to what the arguments need.
constexpr std::int32_t initialBufferLength = 8;
}  // namespace

CallHandler::Buffer CallHandler::toEngineBuffer(std::span<const std::uint8_t> bytes) {
    // Engine lengths are int32, so more than 2147483647 bytes throws; sync and async catch it as a
    // panic error.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("arguments too large for the engine's buffer");
    }
    const auto needed = static_cast<std::int32_t>(bytes.size());
    // Allocates 8 bytes, then grows once to the exact need: 20 argument bytes give buffer and data
    // length 20, while 3 bytes give buffer length 8 and data length 3.
    std::int32_t length = initialBufferLength;
    std::uint8_t* data = exports_.bufferNew(length);
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    if (needed > length) {
        std::uint8_t* grown = exports_.bufferResize(data, length, needed);
        if (grown == nullptr) {
            // The caller never receives this allocation, so it is freed with its own length before
            // throwing.
            exports_.bufferFree(data, length);
            throw std::bad_alloc();
        }
        data = grown;
        length = needed;
    }
    // Empty arguments skip memcpy, since an empty span's pointer may be null.
    if (needed > 0) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    return {data, length, needed};
}

QuillmarSyncResult CallHandler::dispatchSync(std::int32_t id, Buffer buffer) {
    // From here on the buffer belongs to the engine.
    return exports_.dispatchSync(id, buffer.data, buffer.bufferLength, buffer.dataLength);
}

void CallHandler::dispatchAsync(std::int32_t id, std::int64_t port, Buffer buffer) {
    exports_.dispatchAsync(id, port, buffer.data, buffer.bufferLength, buffer.dataLength);
}

}  // namespace quillmar::ui
