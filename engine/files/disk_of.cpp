#include "engine/files/disk_of.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "base/fd.hpp"
#include "base/file_io.hpp"

namespace quillmar::engine {

namespace {

// The devices of the mounts by mount id, read again only when the kernel says the table changed
// (the file polls as having a priority event then).
class MountTable {
  public:
    std::string device_of(int mount_id) {
        std::lock_guard lock(mutex_);
        refresh(false);
        auto found = devices_.find(mount_id);
        if (found == devices_.end()) {
            refresh(true);  // a mount made since the last look
            found = devices_.find(mount_id);
        }
        if (found == devices_.end()) {
            return "mount " + std::to_string(mount_id);
        }
        return found->second;
    }

  private:
    void refresh(bool always) {
        if (fd_ < 0) {
            auto opened = base::open_file("/proc/self/mountinfo", O_RDONLY);
            if (!opened) {
                devices_.clear();
                return;
            }
            fd_ = opened->release();
        } else if (!always) {
            pollfd changed{.fd = fd_, .events = POLLPRI, .revents = 0};
            if (::poll(&changed, 1, 0) == 0) {
                return;
            }
        }
        std::string text;
        char buffer[8192];
        ::lseek(fd_, 0, SEEK_SET);
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        devices_.clear();
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // "<mount id> <parent id> <major>:<minor> ...": the device is the file system's,
            // the same for every bind mount of it.
            std::istringstream fields(line);
            int id = 0;
            int parent = 0;
            std::string device;
            if (fields >> id >> parent >> device) {
                devices_[id] = device;
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -1;  // kept open for the life of the process
    std::map<int, std::string> devices_;
};

MountTable& mount_table() {
    static auto* table = new MountTable();  // never destroyed: file jobs may ask until exit
    return *table;
}

std::deque<std::string> names_of(std::string_view path) {
    std::deque<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            names.emplace_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return names;
}

base::Fd open_start(std::string_view path) {
    auto opened = base::open_file(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
    return opened ? std::move(*opened) : base::Fd();
}

// A walk along a folder's path, one name at a time, from the root. Each step asks the file
// system of the folder reached so far; the walk stops at each change of file system, so that
// the next steps can be taken where that one's questions wait.
class Walk {
  public:
    explicit Walk(const std::string& folder) : at_(open_start(folder)), rest_(names_of(folder)) {
        disk_ = at_ ? disk_of_fd(at_.get()) : std::string();
        over_ = !at_;
    }

    const std::string& disk() const { return disk_; }
    bool over() const { return over_; }

    // Takes the steps that ask the current disk: until the walk is over or reaches another one.
    void advance() {
        while (!rest_.empty()) {
            const std::string name = rest_.front();
            if (name == ".") {
                rest_.pop_front();
                continue;
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(at_.get(), name.c_str(), target, sizeof target);
            if (length >= 0) {
                // A link: its text takes its place.
                rest_.pop_front();
                if (++links_ > max_links || static_cast<std::size_t>(length) == sizeof target) {
                    break;
                }
                const std::string_view text(target, static_cast<std::size_t>(length));
                const auto names = names_of(text);
                rest_.insert(rest_.begin(), names.begin(), names.end());
                if (text.starts_with('/') && reach(open_start("/"))) {
                    return;
                }
                continue;
            }
            if (errno != EINVAL) {
                break;  // missing or closed to us: the folder would be made where the walk is
            }
            auto next = base::open_file_at(at_.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
            if (!next) {
                break;
            }
            rest_.pop_front();
            if (reach(std::move(*next))) {
                return;
            }
        }
        over_ = true;
    }

  private:
    static constexpr int max_links = 40;  // as the kernel allows on one path

    // Moves to `folder`; true when it is on another disk.
    bool reach(base::Fd folder) {
        if (!folder) {
            rest_.clear();
            return false;
        }
        at_ = std::move(folder);
        std::string disk = disk_of_fd(at_.get());
        if (disk == disk_) {
            return false;
        }
        disk_ = std::move(disk);
        return true;
    }

    base::Fd at_;
    std::string disk_;
    std::deque<std::string> rest_;
    int links_ = 0;
    bool over_ = false;
};

// The disk of `folder` when the kernel's cache of names answers for the whole way (each name
// and link on it known, nothing to ask a file system), from the deepest folder that exists.
std::optional<std::string> cached_disk(const std::string& folder) {
    std::filesystem::path at(folder);
    for (;;) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_CACHED;
        base::Fd opened(
            static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, at.c_str(), &how, sizeof how)));
        if (opened) {
            return disk_of_fd(opened.get());
        }
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
            return std::nullopt;  // EAGAIN: a disk would have to answer
        }
        const auto parent = at.parent_path();
        if (parent.empty() || parent == at) {
            return std::nullopt;
        }
        at = parent;
    }
}

struct WalkJob {
    Walk walk;
    std::move_only_function<void(std::string)> done;
};

void continue_walk(core::DiskQueue& queue, std::shared_ptr<WalkJob> job) {
    const std::string disk = job->walk.disk();
    queue.post(disk, [&queue, job = std::move(job)]() mutable {
        job->walk.advance();
        if (job->walk.over()) {
            job->done(job->walk.disk());
        } else {
            continue_walk(queue, std::move(job));
        }
    });
}

// The disks found for one call of find_disks, handed on when the last one is known.
struct Found {
    std::mutex mutex;
    std::vector<std::string> disks;
    std::size_t left = 0;
    std::move_only_function<void(std::vector<std::string>)> then;

    void add(std::string disk) {
        std::move_only_function<void(std::vector<std::string>)> ready;
        std::vector<std::string> all;
        {
            std::lock_guard lock(mutex);
            disks.push_back(std::move(disk));
            if (--left > 0) {
                return;
            }
            ready = std::move(then);
            all = std::move(disks);
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        ready(std::move(all));
    }
};

}  // namespace

std::string disk_of_fd(int fd) {
    auto info = base::open_file("/proc/self/fdinfo/" + std::to_string(fd), O_RDONLY);
    if (!info) {
        return {};
    }
    const auto text = base::read_all(info->get());
    if (!text) {
        return {};
    }
    const std::size_t at = text->find("mnt_id:");
    if (at == std::string::npos) {
        return {};
    }
    return mount_table().device_of(std::atoi(text->c_str() + at + 7));
}

std::string disk_of(const std::string& folder) {
    if (auto cached = cached_disk(folder)) {
        return *cached;
    }
    Walk walk(folder);
    while (!walk.over()) {
        walk.advance();
    }
    return walk.disk();
}

void find_disks(core::DiskQueue& queue, std::vector<std::string> folders,
                std::move_only_function<void(std::vector<std::string>)> then) {
    if (folders.empty()) {
        then({});
        return;
    }
    auto found = std::make_shared<Found>();
    found->left = folders.size();
    found->then = std::move(then);
    for (const std::string& folder : folders) {
        if (auto cached = cached_disk(folder)) {
            found->add(std::move(*cached));
            continue;
        }
        auto job = std::make_shared<WalkJob>(
            WalkJob{.walk = Walk(folder), .done = [found](std::string disk) {
                        found->add(std::move(disk));
                    }});
        if (job->walk.over()) {
            job->done(job->walk.disk());
        } else {
            continue_walk(queue, std::move(job));
        }
    }
}

}  // namespace quillmar::engine
