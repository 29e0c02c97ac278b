#pragma once
// Every request of an HLS download after its playlist: media segments, keys and
// initialisation sections. One GET, optionally for a byte range, whose body goes to a sink piece
// by piece as it arrives (or is collected in memory for small things such as keys), with a
// deadline per piece of body, the download's speed limiters charged, and repetition after
// transient failures.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/cancellation.hpp"
#include "core/download/connection_rates.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/errors/download_error.hpp"
#include "core/hls/aes128.hpp"
#include "core/hls/body_sink.hpp"
#include "core/hls/decrypt.hpp"
#include "core/hls/playlist.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_types.hpp"

namespace quillmar::core::hls {

// What every request of one download shares.
struct HlsFetchContext {
    HlsFetchContext(HeaderMap headers, std::string link, std::vector<SpeedLimiterHandle> limiters,
                    HttpClient client, CancellationToken token, std::uint32_t retries,
                    asio::any_io_executor executor);

    HeaderMap headers;
    // The download's link: the headers a browser handed over for its site (cookies, referrer,
    // credentials) go only to URLs of the same origin.
    std::string link;
    std::vector<SpeedLimiterHandle> limiters;
    HttpClient client;
    CancellationToken token;
    std::uint32_t retries;
    // Keys by key URI, fetched once per run; the lock is held across a key request.
    AsyncMutex key_lock;
    std::map<std::string, AesKey> key_cache;
    // The recent rates of the requests, to tell one held back by the server from a slow link.
    std::shared_ptr<ConnectionRates> rates = std::make_shared<ConnectionRates>();

    // `headers`, less the site-bound ones when `url` is of another origin than the link.
    HeaderMap headers_for(std::string_view url) const;
};

// The largest body accepted for one request: a segment, a section or a key beyond it fails.
inline constexpr std::uint64_t kMaxSegmentBody = std::uint64_t{1} << 30;

// One GET of `url` (for `range` when given) whose body goes to `sink` as it arrives, with a 30 s
// deadline per piece of body, the download's limiters charged, and up to `retries` repetitions
// after transient failures (pauses of 2, 4, 8, 16, 16... seconds), each announced to the sink
// first. A body above kMaxSegmentBody fails with an `Hls` error as soon as it is declared or
// has arrived. A zero-length range yields an empty body without a request. An error of the
// sink ends the request with it.
asio::awaitable<std::expected<void, DownloadError>> hls_fetch_into(const HlsFetchContext& context,
                                                                   std::string_view url,
                                                                   std::optional<ByteRange> range,
                                                                   BodySink& sink);

// hls_fetch_into a buffer: the whole body in memory, for bodies known to be small.
asio::awaitable<std::expected<Bytes, DownloadError>> hls_fetch(const HlsFetchContext& context,
                                                               std::string_view url,
                                                               std::optional<ByteRange> range);

// The key of `key_url`, from the cache or fetched once (under the key lock). A body that is not
// 16 bytes fails with "the decryption key is N bytes, not 16"; a longer one is not read past
// the piece that shows it is too long.
asio::awaitable<std::expected<AesKey, DownloadError>> hls_segment_key(HlsFetchContext& context,
                                                                      const std::string& key_url);

// Where the fetch of a media segment begins: `from` bytes of its body are kept already. For an
// encrypted segment `from` is a whole number of cipher blocks and `iv` the last of them, which
// decrypts the rest.
struct SegmentStart {
    std::uint64_t from = 0;
    std::optional<AesIv> iv;
};

// The body of one media segment as it is to be written, delivered to `out` as it arrives:
// decrypted on the way when the segment has an AES-128 key (fetched first), the padding
// removed at its end; where the cipher chain stands is told to `out` with each piece. A key of
// an unsupported method fails before anything is fetched. With a `start`, only the body from
// there on: asked for with a range, or taken from a whole body when the server ignores it.
//
// Once the context's token fires, a request ends at its next wait, handing what has arrived to
// `out` first, and fails with an Internal error: the download is ending.
asio::awaitable<std::expected<void, DownloadError>> fetch_hls_segment(HlsFetchContext& context,
                                                                      const MediaSegment& segment,
                                                                      BodySink& out,
                                                                      SegmentStart start = {});

// Whether a segment's first bytes in the file can be kept, the rest asked for later (see
// fetch_hls_segment's `start`): those of segments without a key or with an AES-128 one.
bool can_resume_within(const MediaSegment& segment);

// The "Range" header value for `range` ("bytes=1000-1499"); nothing for an empty range or one
// whose end does not fit 64 bits.
std::optional<std::string> range_header_value(const ByteRange& range);

}  // namespace quillmar::core::hls
