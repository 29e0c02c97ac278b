#include "core/hls/arrivals.hpp"

namespace quillmar::core::hls {

HlsArrivals::HlsArrivals(std::uint64_t bytes, std::uint64_t done) : bytes_(bytes), done_(done) {}

void HlsArrivals::arrived(std::uint64_t index, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    if (index < done_) {
        return;  // a late report of a segment that is in the file
    }
    arrived_[index] = bytes;
}

void HlsArrivals::written(std::uint64_t index, std::uint64_t bytes, std::uint64_t done) {
    std::lock_guard lock(mu_);
    bytes_ = bytes;
    done_ = done;
    arrived_.erase(arrived_.begin(), arrived_.upper_bound(index));
}

HlsArrivals::Counts HlsArrivals::counts() const {
    std::lock_guard lock(mu_);
    Counts counts{bytes_, bytes_, done_};
    for (const auto& [index, bytes] : arrived_) counts.shown += bytes;
    return counts;
}

asio::awaitable<void> ArrivalSink::room() {
    co_await out_.room();
}

asio::awaitable<std::expected<void, DownloadError>> ArrivalSink::put(Bytes piece) {
    co_return co_await out_.put(std::move(piece));
}

asio::awaitable<std::expected<void, DownloadError>> ArrivalSink::restart() {
    arrivals_->arrived(index_, 0);
    co_return co_await out_.restart();
}

void ArrivalSink::arrived(std::uint64_t bytes) {
    arrivals_->arrived(index_, bytes);
}

}  // namespace quillmar::core::hls
