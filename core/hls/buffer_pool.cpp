/*
 * Keeps a bounded set of emptied buffers under one mutex for reuse. take() picks the best free
 * buffer and reserves the asked capacity; give() clears a buffer and keeps it only while there is
 * room.
 */
#include "core/hls/buffer_pool.hpp"

namespace quillmar::core::hls {

Bytes BufferPool::take(std::size_t capacity) {
    Bytes buffer;
    {
        std::lock_guard lock(mu_);
        // The smallest buffer that is large enough, else the largest one (grown below).
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (best == free_.end()) {
                best = it;
                continue;
            }
            const bool fits = it->capacity() >= capacity;
            const bool best_fits = best->capacity() >= capacity;
            // Prefers the smallest buffer that fits, else the largest: with 1, 4 and 8 MB free, 3
            // MB takes the 4 MB one and 10 MB takes the 8 MB one.
            if (fits ? (!best_fits || it->capacity() < best->capacity())
                     : (!best_fits && it->capacity() > best->capacity())) {
                best = it;
            }
        }
        if (best != free_.end()) {
            buffer = std::move(*best);
            free_.erase(best);
        }
    }
    buffer.reserve(capacity);
    return buffer;
}

void BufferPool::give(Bytes buffer) {
    // An empty buffer or one over the size limit is not kept; it is freed on return.
    if (buffer.capacity() == 0 || buffer.capacity() > largest_)
        return;
    buffer.clear();
    std::lock_guard lock(mu_);
    // A full pool drops the buffer.
    if (free_.size() < keep_)
        free_.push_back(std::move(buffer));
}

}  // namespace quillmar::core::hls
