#pragma once
// How far an HLS download has come as its progress shows it: the bytes of the segments in the
// file, plus what has arrived of the segment being written, which a stop keeps. Segments after
// it that arrive meanwhile wait in memory, which a stop drops: they show once they are written,
// so the figure never falls back at a stop. Beside it, where the cipher chain of an encrypted
// segment stands at the ends of the pieces its job delivered, for the writer to keep with the
// part of the segment a stop leaves in the file.
//
// HlsArrivals: any thread (the segment jobs report, the writer and the progress ticker read).
// ArrivalSink: the task of its segment job.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/hls/body_sink.hpp"

namespace quillmar::core::hls {

class HlsArrivals {
  public:
    // A run that starts with `done` segments of `bytes` in the file, and `partial` bytes of the
    // next one (whose job asks for the rest only).
    HlsArrivals(std::uint64_t bytes, std::uint64_t done, std::uint64_t partial = 0);

    // The current attempt for segment `index` has brought `bytes` so far (0: a new attempt).
    // Reports for segments already in the file are ignored.
    void arrived(std::uint64_t index, std::uint64_t bytes);
    // The current attempt for segment `index` ended; another begins, with nothing arrived.
    void restarted(std::uint64_t index);
    // The file holds `done` segments (`index` the last of them) of `bytes` in all.
    void written(std::uint64_t index, std::uint64_t bytes, std::uint64_t done);
    // The plain text of segment `index` delivered so far ends at `offset` of its body, where the
    // cipher text goes on with `iv`.
    void chained(std::uint64_t index, std::uint64_t offset, const AesIv& iv);
    // The IV noted for `offset` of segment `index`, when one was; those noted before it are
    // forgotten (the writer has passed them).
    std::optional<AesIv> chain_at(std::uint64_t index, std::uint64_t offset);

    struct Counts {
        // Written plus arrived of the segment being written; never less than before.
        std::uint64_t shown = 0;
        std::uint64_t written = 0;  // in the file
        std::uint64_t done = 0;     // segments in the file
    };
    Counts counts() const;

  private:
    mutable std::mutex mu_;
    std::uint64_t bytes_;
    std::uint64_t done_;
    std::uint64_t partial_;
    std::map<std::uint64_t, std::uint64_t> arrived_;  // by segment index past the file's
    std::map<std::uint64_t, std::map<std::uint64_t, AesIv>> chains_;  // by index, then offset
    // The most shown so far: a failed attempt drops what it brought of the segment being
    // written, and the figure holds there while that part comes again rather than going back.
    mutable std::uint64_t shown_most_ = 0;
};

// A segment job's sink that reports what has arrived of its segment, and passes every call on.
class ArrivalSink final : public BodySink {
  public:
    ArrivalSink(BodySink& out, std::shared_ptr<HlsArrivals> arrivals, std::uint64_t index)
        : out_(out), arrivals_(std::move(arrivals)), index_(index) {}

    asio::awaitable<void> room() override;
    asio::awaitable<std::expected<void, DownloadError>> put(Bytes piece) override;
    asio::awaitable<std::expected<void, DownloadError>> restart() override;
    void arrived(std::uint64_t bytes) override;
    void chained(std::uint64_t offset, const AesIv& iv) override;

  private:
    BodySink& out_;
    std::shared_ptr<HlsArrivals> arrivals_;
    std::uint64_t index_;
};

}  // namespace quillmar::core::hls
