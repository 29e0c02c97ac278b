#include "core/hls/hls_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <asio/use_awaitable.hpp>

#include "core/async/clock.hpp"
#include "core/download/events.hpp"
#include "core/hls/playlist_loading.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;

// No piece of body for this long fails the attempt.
constexpr auto kChunkDeadline = 30s;
// The body buffer starts with the expected length, up to this much.
constexpr std::uint64_t kMaxInitialCapacity = 64ULL << 20;
// A body of unknown length doubles its buffer while small, then grows by this much at a time:
// doubling a large buffer would hold up to twice the body.
constexpr std::size_t kGrowthStep = 16U << 20;

// The capacity for at least `needed` bytes in a buffer that holds `capacity`.
std::size_t grown_capacity(std::size_t needed, std::size_t capacity) {
    const std::size_t step = std::min(std::max<std::size_t>(capacity, 64U << 10), kGrowthStep);
    return std::max(needed, capacity + step);
}

struct BodyLimit {
    std::uint64_t max = kMaxSegmentBody;
    std::function<DownloadError(std::uint64_t)> too_large;
};

DownloadError segment_too_large(std::uint64_t) {
    return DownloadError::hls("a segment is larger than 1 GiB");
}

DownloadError key_length_error(std::uint64_t length) {
    return DownloadError::hls("the decryption key is " + std::to_string(length) + " bytes, not 16");
}

// One attempt: request, status check, body collection.
asio::awaitable<std::expected<Bytes, DownloadError>> fetch_once(
    const HlsFetchContext& context, std::string_view url, const std::optional<ByteRange>& range,
    const BodyLimit& limit) {
    HttpRequest request{std::string(url), context.headers_for(url)};
    if (range) {
        if (range->length > limit.max)
            co_return std::unexpected(limit.too_large(range->length));
        const auto value = range_header_value(*range);
        if (!value)
            co_return std::unexpected(DownloadError::hls("bad byte range in playlist"));
        request.headers.set("range", *value);
    }
    // The head falls under the data deadline too: a server that accepts and never answers
    // would otherwise hold the segment, and with it the whole download, for ever.
    auto sent = co_await with_timeout(kChunkDeadline, context.client.get(std::move(request)));
    if (!sent)
        co_return std::unexpected(DownloadError::timeout());
    auto& response = *sent;
    if (!response)
        co_return std::unexpected(std::move(response.error()));

    const std::uint16_t status = response->status();
    if (status < 200 || status > 299)
        co_return std::unexpected(DownloadError::status(status));
    if (range && status != 206 && !(status == 200 && range->offset == 0)) {
        co_return std::unexpected(DownloadError::range_not_honored());
    }

    std::optional<std::uint64_t> expected;
    if (range) {
        expected = range->length;
    } else {
        expected = response->content_length();
        if (expected && *expected > limit.max)
            co_return std::unexpected(limit.too_large(*expected));
    }

    Bytes body = context.buffers.take(
        static_cast<std::size_t>(std::min(expected.value_or(0), kMaxInitialCapacity)));
    for (;;) {
        // A fresh buffer each time: the client keeps the one it is handed, so holding on to
        // ours would double what every request keeps in memory.
        Bytes piece;
        const auto state = response->take_body(piece);
        if (state == HttpResponse::BodyState::Pending) {
            if (!co_await with_timeout(kChunkDeadline, response->wait_body())) {
                co_return std::unexpected(DownloadError::timeout());
            }
            continue;
        }
        if (state == HttpResponse::BodyState::Failed) {
            co_return std::unexpected(response->body_error());
        }
        if (state == HttpResponse::BodyState::End)
            break;

        co_await transfer_with_limit(context.limiters, piece.size(), context.token);
        if (body.capacity() - body.size() < piece.size()) {
            // Past the initial reservation a declared length is taken whole.
            const std::size_t needed = body.size() + piece.size();
            body.reserve(expected && needed <= *expected ? static_cast<std::size_t>(*expected)
                                                         : grown_capacity(needed, body.capacity()));
        }
        body.insert(body.end(), piece.begin(), piece.end());
        if (range && body.size() >= range->length)
            break;
        if (body.size() > limit.max)
            co_return std::unexpected(limit.too_large(body.size()));
    }
    if (range && body.size() > range->length)
        body.resize(static_cast<std::size_t>(range->length));
    if (expected && body.size() < *expected)
        co_return std::unexpected(DownloadError::incomplete());
    co_return body;
}

asio::awaitable<std::expected<Bytes, DownloadError>> fetch_with_retries(
    const HlsFetchContext& context, std::string_view url, std::optional<ByteRange> range,
    BodyLimit limit) {
    if (range && range->length == 0)
        co_return Bytes{};  // nothing to ask for
    std::uint32_t attempt = 0;
    for (;;) {
        auto result = co_await fetch_once(context, url, range, limit);
        if (result || !result.error().is_transient() || attempt >= context.retries) {
            co_return result;
        }
        ++attempt;
        emit_event(EventLevel::Debug, kHlsTarget, "retrying", [&] {
            return std::vector<std::pair<std::string, std::string>>{
                {"url", std::string(url)},
                {"attempt", std::to_string(attempt)},
                {"error", result.error().to_string()}};
        });
        const auto pause = std::chrono::seconds(1LL << std::min<std::uint32_t>(attempt, 4));
        if (!co_await sleep_for(pause, context.token))
            co_return result;
    }
}

}  // namespace

HlsFetchContext::HlsFetchContext(HeaderMap headers_, std::string link_,
                                 std::vector<SpeedLimiterHandle> limiters_, HttpClient client_,
                                 CancellationToken token_, std::uint32_t retries_,
                                 asio::any_io_executor executor)
    : headers(std::move(headers_))
    , link(std::move(link_))
    , limiters(std::move(limiters_))
    , client(std::move(client_))
    , token(std::move(token_))
    , retries(retries_)
    , key_lock(std::move(executor))
    // One buffer per job of the largest fetch bound, one being written, one spare.
    , buffers(18, kMaxInitialCapacity) {}

HeaderMap HlsFetchContext::headers_for(std::string_view url) const {
    return headers_for_stream_part(headers, link, url);
}

std::optional<std::string> range_header_value(const ByteRange& range) {
    if (range.length == 0 || range.length - 1 > UINT64_MAX - range.offset)
        return std::nullopt;
    return "bytes=" + std::to_string(range.offset) + "-" +
           std::to_string(range.offset + (range.length - 1));
}

asio::awaitable<std::expected<Bytes, DownloadError>> hls_fetch(const HlsFetchContext& context,
                                                               std::string_view url,
                                                               std::optional<ByteRange> range) {
    return fetch_with_retries(context, url, range, BodyLimit{kMaxSegmentBody, segment_too_large});
}

asio::awaitable<std::expected<AesKey, DownloadError>> hls_segment_key(HlsFetchContext& context,
                                                                      const std::string& key_url) {
    const auto guard = co_await context.key_lock.lock();
    if (const auto it = context.key_cache.find(key_url); it != context.key_cache.end()) {
        co_return it->second;
    }
    // A key is 16 bytes: anything longer is refused as soon as it shows, not read to its end.
    auto body = co_await fetch_with_retries(context, key_url, std::nullopt,
                                            BodyLimit{16, key_length_error});
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    if (body->size() != 16)
        co_return std::unexpected(key_length_error(body->size()));
    AesKey key{};
    std::copy(body->begin(), body->end(), reinterpret_cast<char*>(key.data()));
    context.key_cache.emplace(key_url, key);
    co_return key;
}

asio::awaitable<std::expected<Bytes, DownloadError>> fetch_hls_segment(
    HlsFetchContext& context, const MediaSegment& segment) {
    auto body = co_await hls_fetch(context, segment.url, segment.byte_range);
    if (!body)
        co_return body;
    if (std::holds_alternative<std::monostate>(*segment.key))
        co_return body;
    if (const auto* unsupported = std::get_if<UnsupportedKey>(&*segment.key)) {
        co_return std::unexpected(DownloadError::hls(
            "protected stream (encryption " + unsupported->description + ") cannot be downloaded"));
    }
    const auto& aes = std::get<Aes128Key>(*segment.key);
    const auto key = co_await hls_segment_key(context, aes.url);
    if (!key)
        co_return std::unexpected(key.error());
    const AesIv iv = aes.iv ? *aes.iv : sequence_iv(segment.sequence);
    co_return decrypt_hls_segment(*key, iv, std::move(*body));
}

}  // namespace quillmar::core::hls
