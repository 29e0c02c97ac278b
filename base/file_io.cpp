/*
 * Blocking descriptor helpers: opening with close-on-exec added, loops that write a whole buffer
 * or read to the end of input, and an error category for the program's own FileErrc failures
 * beside errno values in the generic category. Every call that can fail returns std::expected
 * holding the result or such an error code. owned_by_user accepts a file owned by this user
 * outright. Otherwise the file must be writable by this user and owners_not_kept must hold; that
 * test asks statfs for the file system type and, for FUSE, looks up the mount's type in
 * /proc/self/mountinfo by device number.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quillmar::base {

namespace {

class FileCategory final : public std::error_category {
  public:
    constexpr FileCategory() = default;
    const char* name() const noexcept override { return "quillmar file"; }
    // The code is cast to FileErrc without a range check, so any value outside the five
    // enumerators falls through to the text after the switch.
    std::string message(int code) const override {
        switch (static_cast<FileErrc>(code)) {
            case FileErrc::write_stalled:
                return "failed to write whole buffer";
            case FileErrc::part_file_lost:
                return "the partial-data file was emptied, cut or deleted by another program";
            case FileErrc::not_own_file:
                return "not a regular file of this user";
            case FileErrc::unsafe_link:
                return "a link on the way belongs to another user, who could have put it there";
            case FileErrc::replaced_file:
                return "another program put a different file in its place";
        }
        return "unknown file error";
    }
};

// Constant-initialised, so no first-use guard runs inside a signal handler.
constinit const FileCategory kFileCategory;

// Kernel file systems that store no owner for a file (the mount gives every file one).
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011bab0;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kNtfs3Magic = 0x7366746e;
// FUSE mounts share one statfs type whatever the driver, so this type alone decides nothing; the
// driver's name is read from the mount table instead.
constexpr long kFuseMagic = 0x65735546;

// FUSE drivers of such file systems, by the type the mount table gives them. fuseblk is what
// exfat-fuse and ntfs-3g, the drivers of block devices, are listed as.
bool ownerless_fuse_type(std::string_view type) {
    // Whole-string comparison: a plain "fuse" type, or any driver not listed, counts as keeping
    // owners.
    for (const std::string_view known : {"fuseblk", "fuse.exfat", "fuse.exfat-fuse", "fuse.ntfs",
                                         "fuse.ntfs-3g", "fuse.lowntfs-3g", "fuse.vfat"}) {
        if (type == known)
            return true;
    }
    return false;
}

// The type the mount table gives the file system of device `dev`; empty when none is found.
std::string mounted_type(dev_t dev) {
    // The "e" mode opens the table close-on-exec (a glibc extension). Failing to open gives an
    // empty type, which ownerless_fuse_type rejects.
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return {};
    char wanted[64];
    // Mount lines name the device as major:minor in decimal: major 8 and minor 1 give "8:1".
    std::snprintf(wanted, sizeof wanted, "%u:%u", ::major(dev), ::minor(dev));
    std::string type;
    std::vector<char> line(4096);
    while (std::fgets(line.data(), static_cast<int>(line.size()), table) != nullptr) {
        // "id parent major:minor root mount-point options [optional fields] - type source ..."
        std::string_view text(line.data());
        // Steps from one space to the next twice, leaving `at` on the space before the third
        // field. For "36 35 98:0 / /mnt ..." the finds give 2 and then 5, end becomes 10, and
        // substr(6, 4) is "98:0".
        std::size_t at = 0;
        for (int field = 0; field < 2 && at != std::string_view::npos; ++field)
            at = text.find(' ', at + 1);
        if (at == std::string_view::npos)
            continue;
        const std::size_t end = text.find(' ', at + 1);
        if (end == std::string_view::npos || text.substr(at + 1, end - at - 1) != wanted)
            continue;
        // The number of optional fields varies, so the type is found after the " - " separator,
        // three characters on.
        const std::size_t dash = text.find(" - ", end);
        if (dash == std::string_view::npos)
            continue;
        const std::size_t type_end = text.find(' ', dash + 3);
        type = std::string(text.substr(dash + 3, type_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : type_end - dash - 3));
        break;
    }
    std::fclose(table);
    return type;
}

// True when `gid` is the effective group or one of the supplementary ones. getgroups with size 0
// only counts them; if the second call fails it returns -1 and the loop checks nothing.
bool in_group(gid_t gid) {
    if (gid == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int at = 0; at < got; ++at) {
        if (groups[static_cast<std::size_t>(at)] == gid)
            return true;
    }
    return false;
}

}  // namespace

// mounted_type allocates, so any exception is caught. Like a failed fstatfs, it gives false:
// owners are taken to be kept, and then only a file owned by this user passes owned_by_user.
bool owners_not_kept(int fd) noexcept {
    try {
        struct statfs disk {};
        if (::fstatfs(fd, &disk) != 0)
            return false;
        const long type = static_cast<long>(disk.f_type);
        if (type == kMsdosMagic || type == kExfatMagic || type == kNtfsMagic || type == kNtfs3Magic)
            return true;
        if (type != kFuseMagic)
            return false;
        struct stat st {};
        return ::fstat(fd, &st) == 0 && ownerless_fuse_type(mounted_type(st.st_dev));
    } catch (...) {
        return false;
    }
}

// A matching owner needs no system call. Otherwise the owner-write bit is ignored, since it
// belongs to someone else. The file must be writable by root, by others, or by a group this user
// is in, and it must lie where owners are not kept. For example, mode 0664 of another uid, whose
// group is among this user's, is true on an ownerless FAT mount and false elsewhere.
bool owned_by_user(const struct stat& st, int same_disk) noexcept {
    const uid_t self = ::geteuid();
    if (st.st_uid == self)
        return true;
    try {
        // Where the disk keeps no owners, a file this user may write is as much its own as any.
        const bool writable = self == 0 || (st.st_mode & S_IWOTH) != 0 ||
                              ((st.st_mode & S_IWGRP) != 0 && in_group(st.st_gid));
        return writable && owners_not_kept(same_disk);
    } catch (...) {
        return false;
    }
}

const std::error_category& file_category() noexcept {
    return kFileCategory;
}

std::error_code make_error_code(FileErrc e) noexcept {
    return {static_cast<int>(e), file_category()};
}

std::error_code errno_code(int code) noexcept {
    return {code, std::generic_category()};
}

std::expected<Fd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                             unsigned mode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    return Fd(fd);
}

std::expected<Fd, std::error_code> open_file_at(int folder, const std::string& name, int flags,
                                                unsigned mode) {
    const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    return Fd(fd);
}

std::expected<Fd, std::error_code> open_to_read(const std::filesystem::path& path) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer. It is cleared once the file is
    // known to be a regular file or folder, so later reads block as usual. O_NOFOLLOW makes a link
    // at the name fail the open.
    auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(errno_code(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(make_error_code(FileErrc::not_own_file));
    const int status = ::fcntl(fd->get(), F_GETFL);
    if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(errno_code(errno));
    return fd;
}

// Each pass drops the bytes accepted: 10000 bytes written 4096 at a time take three calls (4096,
// 4096, 1808). A call that accepts nothing gives write_stalled instead of looping forever.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_code(errno));
        if (n == 0)
            return std::unexpected(make_error_code(FileErrc::write_stalled));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view data,
                                                  std::uint64_t offset) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_code(errno));
        if (n == 0)
            return std::unexpected(make_error_code(FileErrc::write_stalled));
        data.remove_prefix(static_cast<std::size_t>(n));
        // The offset moves with the data, so a short write resumes where it ended without touching
        // the shared file position.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<std::string, std::error_code> read_all(int fd) {
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_code(errno));
        // End of input returns everything gathered. An error returns the error alone, and the
        // bytes read so far are dropped.
        if (n == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace quillmar::base
