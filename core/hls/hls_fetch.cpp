#include "core/hls/hls_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/download/body_wait.hpp"
#include "core/download/connection_rates.hpp"
#include "core/download/events.hpp"
#include "core/download/probe.hpp"
#include "core/download/range_answer.hpp"
#include "core/hls/hls_answer.hpp"
#include "core/hls/playlist_loading.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;

// No piece of body for this long fails the attempt.
constexpr Duration kChunkDeadline = kDataDeadline;

struct BodyLimit {
    std::uint64_t max = kMaxSegmentBody;
    std::function<DownloadError(std::uint64_t)> too_large;
};

DownloadError segment_too_large(std::uint64_t) {
    return DownloadError::hls("a segment is larger than 1 GiB");
}

DownloadError key_length_error(std::uint64_t length) {
    return DownloadError::hls("the decryption key is " + std::to_string(length) + " bytes, not 16")
        .said_whole();
}

// A body kept in memory in the pieces it arrived in, joined once at its end: the result holds
// exactly the body, and no piece is copied more than once however long the body turns out.
class CollectingSink final : public BodySink {
  public:
    asio::awaitable<void> room() override { co_return; }
    asio::awaitable<std::expected<void, DownloadError>> put(Bytes piece) override {
        size_ += piece.size();
        pieces_.push_back(std::move(piece));
        co_return std::expected<void, DownloadError>{};
    }
    asio::awaitable<std::expected<void, DownloadError>> restart() override {
        for (auto& piece : pieces_) recycle_body_buffer(std::move(piece));
        pieces_.clear();
        size_ = 0;
        co_return std::expected<void, DownloadError>{};
    }
    Bytes join() {
        Bytes body;
        body.reserve(size_);
        for (auto& piece : pieces_) {
            body.insert(body.end(), piece.begin(), piece.end());
            recycle_body_buffer(std::move(piece));
        }
        pieces_.clear();
        return body;
    }

  private:
    std::vector<Bytes> pieces_;
    std::size_t size_ = 0;
};

// Decrypts an AES-128 segment on its way to `out`, from `from` bytes into its body (a multiple
// of the block size, `iv` the cipher block before it). The cipher chain runs across the pieces;
// the last block, which carries the padding, goes out at finish(). Each piece tells where the
// chain stands at its end, and what has arrived counts only as far as a stop would keep it: the
// block held back (and an incomplete one) would be asked for again.
class DecryptingSink final : public BodySink {
  public:
    DecryptingSink(BodySink& out, const AesKey& key, const AesIv& iv, std::uint64_t from)
        : out_(out), decryptor_(key, iv), from_(from) {}

    asio::awaitable<void> room() override { co_await out_.room(); }
    asio::awaitable<std::expected<void, DownloadError>> put(Bytes piece) override {
        if (!decryptor_.update(piece))
            co_return std::unexpected(DownloadError::hls(kDecryptFailed));
        if (piece.empty()) {
            recycle_body_buffer(std::move(piece));
            co_return std::expected<void, DownloadError>{};
        }
        handed_ += piece.size();
        out_.chained(from_ + handed_, decryptor_.resume_iv());
        co_return co_await out_.put(std::move(piece));
    }
    asio::awaitable<std::expected<void, DownloadError>> restart() override {
        decryptor_.reset();
        handed_ = 0;
        co_return co_await out_.restart();
    }
    void arrived(std::uint64_t bytes) override {
        const std::uint64_t blocks = bytes / 16;
        out_.arrived(blocks > 0 ? (blocks - 1) * 16 : 0);
    }
    // The end of the body: the last block without its padding.
    asio::awaitable<std::expected<void, DownloadError>> finish() {
        Bytes tail;
        if (!decryptor_.finish(tail))
            co_return std::unexpected(DownloadError::hls(kDecryptFailed));
        if (tail.empty())
            co_return std::expected<void, DownloadError>{};
        co_return co_await out_.put(std::move(tail));
    }

  private:
    BodySink& out_;
    Aes128CbcDecryptor decryptor_;
    std::uint64_t from_;
    std::uint64_t handed_ = 0;  // plain bytes put in this attempt
};

// What an attempt's read loop leaves behind however it ended: the loop may be cut short at any
// wait (and started again when a limit came in), so nothing it must keep lives inside it.
struct Reception {
    BodyWatch watch;
    ArrivalCount count;
    Bytes gathered;              // taken under a limit, not yet in the sink
    std::uint64_t received = 0;  // what was taken (into the sink or gathered)
    // Bytes at the body's start that are not wanted: a server that ignored the request for the
    // rest of a segment sends it whole.
    std::uint64_t skip = 0;
    std::uint64_t skipped = 0;

    // Drops what of `piece` is to be skipped; true when nothing is left of it.
    bool skip_start(Bytes& piece) {
        if (skipped >= skip)
            return false;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(skip - skipped, piece.size()));
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        skipped += n;
        return piece.empty();
    }
    // What has arrived of the bytes wanted.
    std::uint64_t arrived() const { return count.counted > skip ? count.counted - skip : 0; }
};

// The outcome of a request the download's stop cut short. It never reaches the person: the
// download is ending.
DownloadError stopped_early() {
    return DownloadError::internal("the download stopped");
}

// Takes the body into the sink until its end (or the end of the range); the client paces it.
// Raced against watch_body, which holds the deadline and the speed floor: it may be cut short at
// any wait, which leaves the sink part-filled as a failed attempt does, and the sink is restarted
// before another. Without a limit the body goes in whole blocks; under one it is taken as it
// arrives, counted piece by piece, and gathered into blocks for the sink.
asio::awaitable<std::expected<void, DownloadError>> read_body(
    const HlsFetchContext& context, const std::optional<ByteRange>& range, const BodyLimit& limit,
    std::size_t block, HttpResponse& response, BodySink& sink, Reception& rx) {
    auto pass_gathered = [&]() -> asio::awaitable<std::expected<void, DownloadError>> {
        if (rx.gathered.empty())
            co_return std::expected<void, DownloadError>{};
        co_return co_await sink.put(std::exchange(rx.gathered, Bytes()));
    };
    for (;;) {
        // While the sink has no room the body stays with the client, which pauses the transfer.
        co_await sink.room();
        const bool range_in = range && rx.received >= range->length;
        const std::size_t wanted = body_wanted(context.limiters, block);
        if (range_in || (wanted > 1 && !rx.gathered.empty())) {
            if (auto put = co_await pass_gathered(); !put)
                co_return put;
            // The rest of a longer answer is not read.
            if (range_in)
                co_return std::expected<void, DownloadError>{};
            continue;
        }
        // Once the range is in, the answer may go on (a server declaring more than the range):
        // nothing past it is waited for.
        const auto want = range ? static_cast<std::size_t>(
                                      std::min<std::uint64_t>(wanted, range->length - rx.received))
                                : wanted;
        Bytes piece;
        const auto state = response.take_body(piece, want);
        if (state == HttpResponse::BodyState::Pending) {
            co_await wait_for_body(response, rx.watch, want);
            continue;
        }
        if (state == HttpResponse::BodyState::Failed)
            co_return std::unexpected(response.body_error());
        if (state == HttpResponse::BodyState::End)
            co_return co_await pass_gathered();

        // The client paced the bytes as they came off the network: they count as they are.
        if (rx.count.count_up_to(response.body_received()) > 0)
            sink.arrived(rx.arrived());
        if (rx.skip_start(piece)) {
            recycle_body_buffer(std::move(piece));
            continue;
        }
        if (range && piece.size() > range->length - rx.received)
            piece.resize(static_cast<std::size_t>(range->length - rx.received));
        rx.received += piece.size();
        if (rx.received > limit.max)
            co_return std::unexpected(limit.too_large(rx.received));
        if (wanted == 1) {
            if (rx.gathered.empty()) {
                rx.gathered = std::move(piece);
            } else {
                rx.gathered.insert(rx.gathered.end(), piece.begin(), piece.end());
                recycle_body_buffer(std::move(piece));
            }
            if (rx.gathered.size() < block)
                continue;
            piece = std::exchange(rx.gathered, Bytes());
        }
        if (auto put = co_await sink.put(std::move(piece)); !put)
            co_return put;
    }
}

// One attempt: request, status check, body to the sink. Sets `too_slow` when the answer came
// far more slowly than `meter` expects.
asio::awaitable<std::expected<void, DownloadError>> fetch_once(
    const HlsFetchContext& context, std::string_view url, const std::optional<ByteRange>& range,
    std::uint64_t from, const BodyLimit& limit, BodySink& sink, ConnectionMeter& meter,
    bool& too_slow) {
    HttpRequest request{std::string(url), context.headers_for(url)};
    request.pace = limiter_pace(context.limiters);
    // An answer that came far too slowly is asked again over a new connection: the slow one
    // may be what holds it back, and the pool would hand it out again.
    request.fresh_connection = std::exchange(too_slow, false);
    if (range) {
        if (range->length > limit.max)
            co_return std::unexpected(limit.too_large(range->length));
        const auto value = range_header_value(*range);
        if (!value)
            co_return std::unexpected(DownloadError::hls("bad byte range in playlist"));
        request.headers.set("range", *value);
    } else if (from > 0) {
        request.headers.set("range", "bytes=" + std::to_string(from) + "-");
    }
    // Pieces are taken whole, so each one held in memory is as full as it is large.
    const std::size_t block = request.body_block_size;
    // No request while the sink could not take its body: it would only hold a connection.
    co_await sink.room();
    // The head falls under the data deadline too: a server that accepts and never answers
    // would otherwise hold the segment, and with it the whole download, for ever. A pooled
    // connection that stays silent costs a resend on a new one, not an attempt.
    request.head_deadline = kDataDeadline;
    auto sent = co_await with_cancel(context.token, context.client.get(std::move(request)));
    if (!sent)
        co_return std::unexpected(stopped_early());
    auto& response = *sent;
    if (!response)
        co_return std::unexpected(std::move(response.error()));

    if (!range && from > 0 && response->status() == 416) {
        // Nothing past `from`: an earlier run kept the whole body, and stopped before it saw
        // its end.
        const auto value = visible_header(*response, "content-range");
        if (value && content_range_total(*value) == from)
            co_return std::expected<void, DownloadError>{};
    }
    Reception rx;
    // The rest of a segment from `from` on: a 206 from there, or the whole body of a server that
    // ignores ranges, whose start is then skipped.
    const bool whole_instead =
        !range && from > 0 && response->status() == 200 && !response->content_encoded();
    if (whole_instead) {
        rx.skip = from;
    } else if (!range && from > 0) {
        if (auto checked = check_range_answer(*response, from, UINT64_MAX - 1, KnownResource{});
            !checked)
            co_return std::unexpected(std::move(checked.error()));
    } else if (auto checked = check_hls_answer(*response, range); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }

    std::optional<std::uint64_t> expected;
    if (range) {
        expected = range->length;
    } else {
        expected = response->content_length();
        if (expected && *expected > limit.max)
            co_return std::unexpected(limit.too_large(*expected));
        if (expected && whole_instead)
            expected = *expected > from ? *expected - from : 0;
    }

    meter.begin_attempt();
    // Without a limit what has arrived shows as progress while the loop waits for a whole block;
    // under one, what the limiters let through.
    auto count_arrivals = [&sink, &response, &rx] {
        if (rx.count.count_up_to(response->body_received()) > 0)
            sink.arrived(rx.arrived());
    };
    std::optional<std::expected<void, DownloadError>> ended;
    bool stopped = false;
    do {
        rx.watch.end_wait();  // a loop cut short in its wait for a block, when it was
        rx.watch.limit_came = false;
        auto raced = co_await with_cancel(
            context.token, first_of(read_body(context, range, limit, block, *response, sink, rx),
                                    watch_body(*response, rx.watch, kChunkDeadline, &meter,
                                               context.limiters, count_arrivals)));
        stopped = !raced;
        ended = raced ? std::move(*raced) : std::nullopt;
    } while (!stopped && !ended && rx.watch.limit_came);
    if (stopped) {
        // Stopped: what has arrived goes to the sink all the same, so a segment that is being
        // written keeps every byte the download took (and showed) of it.
        Bytes rest = std::exchange(rx.gathered, Bytes());
        while (response->take_body(rest) == HttpResponse::BodyState::Data) {
        }
        rx.skip_start(rest);
        if (range && rest.size() > range->length - rx.received)
            rest.resize(static_cast<std::size_t>(range->length - rx.received));
        if (!rest.empty()) {
            if (auto put = co_await sink.put(std::move(rest)); !put)
                co_return put;
        }
        co_return std::unexpected(stopped_early());
    }
    const auto& watch = rx.watch;
    const auto received = rx.received;
    // A body read whole from what had already arrived never waited: the meter still hears it.
    meter.note(watch.waited_by(steady_now()), response->body_received());
    if (!ended && watch.too_slow) {
        too_slow = true;
        co_return std::unexpected(core::too_slow());
    }
    if (!ended)
        co_return std::unexpected(DownloadError::timeout());
    if (!*ended)
        co_return std::move(*ended);
    if (expected && received < *expected)
        co_return std::unexpected(DownloadError::incomplete());
    co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> fetch_with_retries(
    const HlsFetchContext& context, std::string_view url, std::optional<ByteRange> range,
    BodyLimit limit, BodySink& sink, std::uint64_t from = 0) {
    if (range) {
        // The rest of a sub-range is a sub-range too.
        from = std::min(from, range->length);
        range = ByteRange{range->offset + from, range->length - from};
        from = 0;
    }
    if (range && range->length == 0)
        co_return std::expected<void, DownloadError>{};  // nothing to ask for
    std::uint32_t attempt = 0;
    ConnectionMeter meter(context.rates);
    bool too_slow = false;
    for (;;) {
        auto result = co_await fetch_once(context, url, range, from, limit, sink, meter, too_slow);
        if (result || !result.error().is_transient() || attempt >= context.retries ||
            context.token.is_cancelled()) {
            co_return result;
        }
        ++attempt;
        emit_event(EventLevel::Debug, kHlsTarget, "retrying", [&] {
            return std::vector<std::pair<std::string, std::string>>{
                {"url", std::string(url)},
                {"attempt", std::to_string(attempt)},
                {"error", result.error().to_string()}};
        });
        // What the failed attempt delivered goes before the pause, and with it its memory.
        if (auto restarted = co_await sink.restart(); !restarted)
            co_return restarted;
        const auto pause = std::chrono::seconds(1LL << std::min<std::uint32_t>(attempt, 4));
        if (!co_await sleep_for(pause, context.token))
            co_return result;
    }
}

asio::awaitable<std::expected<Bytes, DownloadError>> collect(const HlsFetchContext& context,
                                                             std::string_view url,
                                                             std::optional<ByteRange> range,
                                                             BodyLimit limit) {
    CollectingSink sink;
    auto fetched = co_await fetch_with_retries(context, url, range, std::move(limit), sink);
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    co_return sink.join();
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
    , key_lock(std::move(executor)) {}

HeaderMap HlsFetchContext::headers_for(std::string_view url) const {
    return headers_for_stream_part(headers, link, url);
}

std::optional<std::string> range_header_value(const ByteRange& range) {
    if (range.length == 0 || range.length - 1 > UINT64_MAX - range.offset)
        return std::nullopt;
    return "bytes=" + std::to_string(range.offset) + "-" +
           std::to_string(range.offset + (range.length - 1));
}

asio::awaitable<std::expected<void, DownloadError>> hls_fetch_into(const HlsFetchContext& context,
                                                                   std::string_view url,
                                                                   std::optional<ByteRange> range,
                                                                   BodySink& sink) {
    return fetch_with_retries(context, url, range, BodyLimit{kMaxSegmentBody, segment_too_large},
                              sink);
}

asio::awaitable<std::expected<Bytes, DownloadError>> hls_fetch(const HlsFetchContext& context,
                                                               std::string_view url,
                                                               std::optional<ByteRange> range) {
    return collect(context, url, range, BodyLimit{kMaxSegmentBody, segment_too_large});
}

asio::awaitable<std::expected<AesKey, DownloadError>> hls_segment_key(HlsFetchContext& context,
                                                                      const std::string& key_url) {
    const auto guard = co_await context.key_lock.lock();
    if (const auto it = context.key_cache.find(key_url); it != context.key_cache.end()) {
        co_return it->second;
    }
    // A key is 16 bytes: anything longer is refused as soon as it shows, not read to its end.
    auto body = co_await collect(context, key_url, std::nullopt, BodyLimit{16, key_length_error});
    if (body && body->size() != 16)
        body = std::unexpected(key_length_error(body->size()));
    if (!body)
        co_return std::unexpected(std::move(body.error()).in_part("key"));
    AesKey key{};
    std::copy(body->begin(), body->end(), reinterpret_cast<char*>(key.data()));
    context.key_cache.emplace(key_url, key);
    co_return key;
}

asio::awaitable<std::expected<void, DownloadError>> fetch_hls_segment(HlsFetchContext& context,
                                                                      const MediaSegment& segment,
                                                                      BodySink& out,
                                                                      SegmentStart start) {
    const BodyLimit limit{kMaxSegmentBody, segment_too_large};
    if (std::holds_alternative<std::monostate>(*segment.key))
        co_return co_await fetch_with_retries(context, segment.url, segment.byte_range, limit, out,
                                              start.from);
    // The key comes first: the body is decrypted as it arrives, and goes to the file if the
    // segment is the one being written.
    if (const auto* unsupported = std::get_if<UnsupportedKey>(&*segment.key)) {
        co_return std::unexpected(DownloadError::hls(
            "protected stream (encryption " + unsupported->description + ") cannot be downloaded"));
    }
    if (start.from > 0 && (!start.iv || start.from % 16 != 0))
        co_return std::unexpected(
            DownloadError::internal("an encrypted segment resumed off its cipher blocks"));
    const auto& aes = std::get<Aes128Key>(*segment.key);
    const auto key = co_await hls_segment_key(context, aes.url);
    if (!key)
        co_return std::unexpected(key.error());
    const AesIv iv = start.from > 0 ? *start.iv : aes.iv ? *aes.iv : sequence_iv(segment.sequence);
    DecryptingSink sink(out, *key, iv, start.from);
    if (auto fetched = co_await fetch_with_retries(context, segment.url, segment.byte_range, limit,
                                                   sink, start.from);
        !fetched) {
        co_return fetched;
    }
    co_return co_await sink.finish();
}

bool can_resume_within(const MediaSegment& segment) {
    return std::holds_alternative<std::monostate>(*segment.key) ||
           std::holds_alternative<Aes128Key>(*segment.key);
}

}  // namespace quillmar::core::hls
