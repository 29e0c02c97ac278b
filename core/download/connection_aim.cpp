#include "core/download/connection_aim.hpp"

#include <algorithm>
#include <chrono>

namespace quillmar::core {

namespace {

using namespace std::chrono_literals;

constexpr Duration kFirstWait = 2s;
constexpr Duration kLinkWaitMost = 8s;
constexpr Duration kRefusedWaitMost = 64s;
// Connections lost again this soon after they were taken back were not worth taking back yet.
constexpr Duration kSoon = 30s;
// Bytes that come after this long without any mean the link is back.
constexpr Duration kQuietBack = 1s;
// Without a failure to name, a quiet spell this long is worth telling.
constexpr Duration kQuietTold = 5s;

bool refused(const DownloadError& error) {
    return error.kind() == DownloadError::Kind::Status &&
           (error.status_code() == 503 || error.status_code() == 429);
}

}  // namespace

ConnectionAim::ConnectionAim(std::uint64_t wanted, SteadyTime now)
    : wanted_(wanted), target_(wanted), last_bytes_(now), wait_(kFirstWait) {}

void ConnectionAim::dropped(const DownloadError& error, std::uint64_t left, SteadyTime now) {
    failed(error);
    target_ = std::min(target_, left);
    if (back_at_) {
        return;  // already waiting to go back up
    }
    const Duration most = refused(error) ? kRefusedWaitMost : kLinkWaitMost;
    if (regained_at_ && now - *regained_at_ < kSoon) {
        wait_ = std::min<Duration>(wait_ * 2, most);
    } else {
        wait_ = kFirstWait;
    }
    wait_ = std::min(wait_, most);
    back_at_ = now + wait_;
}

void ConnectionAim::failed(const DownloadError& error) {
    failure_ = error.to_string();
}

bool ConnectionAim::look(bool bytes_came, SteadyTime now) {
    const Duration quiet = now - last_bytes_;
    if (bytes_came) {
        last_bytes_ = now;
        failure_.reset();
    }
    if (target_ >= wanted_) {
        return false;
    }
    const bool link_back = bytes_came && quiet >= kQuietBack;
    if (!link_back && !(back_at_ && now >= *back_at_)) {
        return false;
    }
    target_ = wanted_;
    regained_at_ = now;
    back_at_.reset();
    return true;
}

std::optional<std::string> quiet_problem(Duration quiet) {
    if (quiet < kQuietTold) {
        return std::nullopt;
    }
    return "no data has arrived for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) + " s";
}

std::optional<std::string> ConnectionAim::problem(SteadyTime now) const {
    if (failure_) {
        return failure_;
    }
    return quiet_problem(now - last_bytes_);
}

}  // namespace quillmar::core
