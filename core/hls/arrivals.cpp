/*
 * Keeps the shared progress figures of an HLS run behind one mutex: segment jobs report arrivals,
 * restarts and cipher chain points through ArrivalSink, and the writer reports each segment it
 * puts in the file. written() drops everything noted for segments up to the one written, and the
 * later calls ignore any report for those. counts() adds the arrival of segment done_, the one
 * being written next, to the bytes in the file and never lets the figure go down.
 */
#include "core/hls/arrivals.hpp"

#include <algorithm>

namespace quillmar::core::hls {

HlsArrivals::HlsArrivals(std::uint64_t bytes, std::uint64_t done, std::uint64_t partial)
    : bytes_(bytes), done_(done), partial_(partial) {}

void HlsArrivals::arrived(std::uint64_t index, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    if (index < done_) {
        return;  // a late report of a segment that is in the file
    }
    arrived_[index] = bytes;
}

void HlsArrivals::restarted(std::uint64_t index) {
    std::lock_guard lock(mu_);
    if (index < done_)
        return;
    arrived_[index] = 0;
    // A new attempt's body starts over, so the IVs noted for the failed one no longer match what
    // will be delivered.
    chains_.erase(index);
}

void HlsArrivals::chained(std::uint64_t index, std::uint64_t offset, const AesIv& iv) {
    std::lock_guard lock(mu_);
    if (index >= done_)
        chains_[index][offset] = iv;
}

std::optional<AesIv> HlsArrivals::chain_at(std::uint64_t index, std::uint64_t offset) {
    std::lock_guard lock(mu_);
    const auto segment = chains_.find(index);
    if (segment == chains_.end())
        return std::nullopt;
    auto& noted = segment->second;
    // Offsets below the one asked for are dropped even when there is no exact match, since the
    // writer only moves forward.
    noted.erase(noted.begin(), noted.lower_bound(offset));
    const auto it = noted.find(offset);
    if (it == noted.end())
        return std::nullopt;
    return it->second;
}

void HlsArrivals::written(std::uint64_t index, std::uint64_t bytes, std::uint64_t done) {
    std::lock_guard lock(mu_);
    bytes_ = bytes;
    done_ = done;
    // The partial bytes the run started with belong to a segment that is now in the file, so they
    // count inside bytes_ from here on.
    partial_ = 0;
    arrived_.erase(arrived_.begin(), arrived_.upper_bound(index));
    chains_.erase(chains_.begin(), chains_.upper_bound(index));
}

HlsArrivals::Counts HlsArrivals::counts() const {
    std::lock_guard lock(mu_);
    // Example: done_ 3, bytes_ 3000, arrived_[3] 400 gives 3400; a restart setting it to 0 still
    // shows 3400.
    Counts counts{bytes_ + partial_, bytes_, done_};
    if (const auto it = arrived_.find(done_); it != arrived_.end())
        counts.shown += it->second;
    shown_most_ = std::max(shown_most_, counts.shown);
    counts.shown = shown_most_;
    return counts;
}

asio::awaitable<void> ArrivalSink::room() {
    co_await out_.room();
}

asio::awaitable<std::expected<void, DownloadError>> ArrivalSink::put(Bytes piece) {
    co_return co_await out_.put(std::move(piece));
}

asio::awaitable<std::expected<void, DownloadError>> ArrivalSink::restart() {
    // The progress report is reset before the restart is passed on.
    arrivals_->restarted(index_);
    co_return co_await out_.restart();
}

void ArrivalSink::arrived(std::uint64_t bytes) {
    arrivals_->arrived(index_, bytes);
}

void ArrivalSink::chained(std::uint64_t offset, const AesIv& iv) {
    arrivals_->chained(index_, offset, iv);
}

}  // namespace quillmar::core::hls
