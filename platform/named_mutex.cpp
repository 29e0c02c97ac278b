#include "platform/named_mutex.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmar::platform {

namespace detail {

// One held lock file of this process, shared by the claims of its owning thread.
struct MutexClaim {
    std::string key;
    int fd = -1;
    std::thread::id owner;
    int claims = 0;
    bool forever = false;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_step = std::chrono::milliseconds{10};

struct Registry {
    std::mutex mutex;
    std::condition_variable freed;
    std::map<std::string, std::shared_ptr<detail::MutexClaim>> held;
};

// Never destroyed: claims kept until exit are still registered while statics are torn down.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

std::error_code errno_code(int value) {
    return {value, std::generic_category()};
}

}  // namespace

std::expected<NamedMutex, std::error_code> NamedMutex::acquire(
    const std::filesystem::path& lock_file, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds{0});
    std::error_code path_error;
    const std::string key = std::filesystem::absolute(lock_file, path_error).lexically_normal();
    if (path_error) {
        return std::unexpected(path_error);
    }

    Registry& reg = registry();
    {
        std::unique_lock lock(reg.mutex);
        for (;;) {
            auto it = reg.held.find(key);
            if (it == reg.held.end()) {
                break;
            }
            if (it->second->owner == std::this_thread::get_id()) {
                ++it->second->claims;
                return NamedMutex(it->second);
            }
            if (reg.freed.wait_until(lock, deadline) == std::cv_status::timeout &&
                reg.held.contains(key)) {
                return std::unexpected(errno_code(ETIMEDOUT));
            }
        }
    }

    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected(errno_code(errno));
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected(errno_code(err));
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            ::close(fd);
            return std::unexpected(errno_code(ETIMEDOUT));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(poll_step, deadline - now));
    }

    auto claim = std::make_shared<detail::MutexClaim>();
    claim->key = key;
    claim->fd = fd;
    claim->owner = std::this_thread::get_id();
    claim->claims = 1;
    std::lock_guard lock(reg.mutex);
    reg.held[key] = claim;
    return NamedMutex(std::move(claim));
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : entry_(std::move(other.entry_)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        release();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    release();
}

void NamedMutex::release() {
    if (!entry_) {
        return;
    }
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (--entry_->claims == 0 && !entry_->forever) {
        reg.held.erase(entry_->key);
        // Closing the only descriptor of the open file frees the flock.
        ::close(entry_->fd);
        entry_->fd = -1;
        reg.freed.notify_all();
    }
    entry_.reset();
}

void NamedMutex::hold_until_exit() {
    if (!entry_) {
        return;
    }
    std::lock_guard lock(registry().mutex);
    entry_->forever = true;
    entry_.reset();
}

}  // namespace quillmar::platform
