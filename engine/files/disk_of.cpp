#include "engine/files/disk_of.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "base/file_io.hpp"

namespace quillmar::engine {

namespace {

// The table writes a space, a tab, a line break and a backslash as "\ooo".
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\' && at + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                        text.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 +
                                     (text[at + 3] - '0'));
            at += 3;
        } else {
            out += text[at];
        }
    }
    return out;
}

bool holds(std::string_view mount_point, std::string_view folder) {
    if (mount_point == "/") {
        return true;
    }
    return folder.starts_with(mount_point) &&
           (folder.size() == mount_point.size() || folder[mount_point.size()] == '/');
}

struct Mount {
    std::string point;
    std::string disk;  // "<mount id>:<mount point>"
};

// The mount table, read again only when the kernel says it changed (the file polls as having a
// priority event then): asking costs no read of the table for every file job.
class MountTable {
  public:
    std::string disk_of(std::string_view folder) {
        std::lock_guard lock(mutex_);
        refresh();
        const Mount* best = nullptr;
        // The later of two mounts at one point is the one on top.
        for (const Mount& mount : mounts_) {
            if (holds(mount.point, folder) &&
                (best == nullptr || mount.point.size() >= best->point.size())) {
                best = &mount;
            }
        }
        return best != nullptr ? best->disk : std::string();
    }

  private:
    void refresh() {
        if (fd_ < 0) {
            auto opened = base::open_file("/proc/self/mountinfo", O_RDONLY);
            if (!opened) {
                mounts_.clear();
                return;
            }
            fd_ = opened->release();
        } else {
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
        mounts_.clear();
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string id;
            std::string parent;
            std::string device;
            std::string root;
            std::string point;
            if (fields >> id >> parent >> device >> root >> point) {
                point = unescape(point);
                mounts_.push_back(Mount{.point = point, .disk = id + ":" + point});
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -1;  // kept open for the life of the process
    std::vector<Mount> mounts_;
};

MountTable& mount_table() {
    static auto* table = new MountTable();  // never destroyed: file jobs may ask until exit
    return *table;
}

}  // namespace

std::string disk_of(std::string_view folder) {
    return mount_table().disk_of(folder);
}

std::string disk_of(std::span<const std::string> folders) {
    std::set<std::string> disks;
    for (const std::string& folder : folders) {
        disks.insert(disk_of(folder));
    }
    std::string joined;
    for (const std::string& disk : disks) {
        joined += (joined.empty() ? "" : "\n") + disk;
    }
    return joined;
}

}  // namespace quillmar::engine
