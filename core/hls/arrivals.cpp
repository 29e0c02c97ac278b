#include "core/hls/arrivals.hpp"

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

void HlsArrivals::written(std::uint64_t index, std::uint64_t bytes, std::uint64_t done) {
    std::lock_guard lock(mu_);
    bytes_ = bytes;
    done_ = done;
    partial_ = 0;
    arrived_.erase(arrived_.begin(), arrived_.upper_bound(index));
}

HlsArrivals::Counts HlsArrivals::counts() const {
    std::lock_guard lock(mu_);
    Counts counts{bytes_ + partial_, bytes_, done_};
    if (const auto it = arrived_.find(done_); it != arrived_.end())
        counts.shown += it->second;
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
