#pragma once
// Where the body of one HLS request goes as it arrives: a buffer, the partial-data file, or the
// queue of a segment waiting for its turn. Used by one request at a time.
#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "core/errors/download_error.hpp"
#include "core/hls/decrypt.hpp"

namespace quillmar::core::hls {

class BodySink {
  public:
    virtual ~BodySink() = default;

    // Completes when the sink can take another piece. The request takes nothing from its
    // connection meanwhile, so the transfer pauses.
    virtual asio::awaitable<void> room() = 0;
    // The next piece of the body, in order.
    virtual asio::awaitable<std::expected<void, DownloadError>> put(Bytes piece) = 0;
    // A new attempt begins after a failed one: everything put so far is void.
    virtual asio::awaitable<std::expected<void, DownloadError>> restart() = 0;
    // The current attempt's body has brought `bytes` so far, taken or not: for progress only.
    virtual void arrived(std::uint64_t bytes) { (void)bytes; }
    // The plain text put so far ends at `offset` of the segment's body, and the cipher text
    // from there on decrypts with `iv`: a later request for the rest can go on from there.
    virtual void chained(std::uint64_t offset, const AesIv& iv) {
        (void)offset;
        (void)iv;
    }
};

}  // namespace quillmar::core::hls
