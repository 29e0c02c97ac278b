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
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar::platform {

namespace detail {

// One held lock file of this process, shared by the claims of its owning thread.
struct MutexClaim {
    std::string key;
    int fd = -1;
    // The locked folder that holds the lock file, when the claim locks it too.
    int folder_fd = -1;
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

// Opens the lock file, creating it 0600 when missing. One that may not be written (a read-only
// or immutable file, one of another user) is locked through a read-only descriptor: flock needs
// none other, and its holder must still be found. Links are never followed and a FIFO never
// waits for a peer.
std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& lock_file) {
    int fd =
        ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        const int refused = errno;
        fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // A file that is missing could not be made: why is the first open's answer (a read-only
        // file system, a folder of another user), not that it is missing.
        if (fd < 0 && errno == ENOENT) {
            return std::unexpected(errno_code(refused));
        }
    }
    if (fd < 0) {
        return std::unexpected(errno_code(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return std::unexpected(errno_code(err));
    }
    return fd;
}

// Waits for an exclusive flock on `fd` until `deadline`: 0, or the errno (EWOULDBLOCK when
// another holder kept it for the whole time).
int lock_until(int fd, Clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        const auto now = Clock::now();
        if (err != EWOULDBLOCK || now >= deadline) {
            return err;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(poll_step, deadline - now));
    }
}

// Locks the folder `folder` itself: its descriptor, or -1 when this file system (or the folder's
// modes) offers no lock on it, so that the lock file alone has to do.
std::expected<int, std::error_code> lock_folder_itself(const std::filesystem::path& folder,
                                                       Clock::time_point deadline) {
    for (;;) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) {
                return -1;
            }
            return std::unexpected(errno_code(errno));
        }
        if (const int err = lock_until(fd, deadline); err != 0) {
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return std::unexpected(errno_code(ETIMEDOUT));
            }
            // Network file systems refuse a lock on a descriptor opened only to read.
            if (err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) {
                return -1;
            }
            return std::unexpected(errno_code(err));
        }
        // A folder renamed away and replaced meanwhile is not the one the lock file is in.
        struct stat named {};
        struct stat held {};
        if (::stat(folder.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return fd;
        }
        ::close(fd);
        if (Clock::now() >= deadline) {
            return std::unexpected(errno_code(ETIMEDOUT));
        }
    }
}

}  // namespace

bool names_open_file(const std::filesystem::path& path, int fd) {
    struct stat named {};
    struct stat held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::expected<NamedMutex, std::error_code> NamedMutex::acquire(
    const std::filesystem::path& lock_file, std::chrono::milliseconds timeout, bool lock_folder) {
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

    int folder_fd = -1;
    if (lock_folder) {
        const std::filesystem::path folder =
            lock_file.has_parent_path() ? lock_file.parent_path() : std::filesystem::path(".");
        auto locked = lock_folder_itself(folder, deadline);
        if (!locked) {
            return std::unexpected(locked.error());
        }
        folder_fd = *locked;
    }
    auto fail = [&](int err) -> std::unexpected<std::error_code> {
        if (folder_fd >= 0) {
            ::close(folder_fd);
        }
        return std::unexpected(errno_code(err));
    };

    int fd = -1;
    for (;;) {
        auto opened = open_lock_file(lock_file);
        if (!opened) {
            return fail(opened.error().value());
        }
        fd = *opened;
        if (const int err = lock_until(fd, deadline); err != 0) {
            ::close(fd);
            return fail(err == EWOULDBLOCK ? ETIMEDOUT : err);
        }
        // A lock on a file that was deleted or replaced meanwhile locks nothing anyone else will
        // open: the name must still lead to it, else the next file there is tried.
        if (names_open_file(lock_file, fd)) {
            break;
        }
        ::close(fd);
    }

    auto claim = std::make_shared<detail::MutexClaim>();
    claim->key = key;
    claim->fd = fd;
    claim->folder_fd = folder_fd;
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
        if (entry_->folder_fd >= 0) {
            ::close(entry_->folder_fd);
            entry_->folder_fd = -1;
        }
        reg.freed.notify_all();
    }
    entry_.reset();
}

int NamedMutex::fd() const {
    return entry_ ? entry_->fd : -1;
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
