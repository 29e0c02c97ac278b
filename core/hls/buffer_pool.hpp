#pragma once
// Body buffers kept for reuse within one download. Segments of one stream are of similar size,
// so a buffer written out is soon needed again; reusing it spares the allocator the churn of
// multi-megabyte blocks (which otherwise fragments its heaps and grows the process) and the
// page faults of fresh memory. Any thread.
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/hls/decrypt.hpp"

namespace quillmar::core::hls {

class BufferPool {
  public:
    // Keeps at most `keep` buffers, none larger than `largest` bytes.
    BufferPool(std::size_t keep, std::size_t largest) : keep_(keep), largest_(largest) {}

    // An empty buffer with room for at least `capacity` bytes.
    Bytes take(std::size_t capacity);
    // Hands a buffer back; its content is dropped.
    void give(Bytes buffer);

  private:
    std::mutex mu_;
    std::vector<Bytes> free_;
    std::size_t keep_;
    std::size_t largest_;
};

}  // namespace quillmar::core::hls
