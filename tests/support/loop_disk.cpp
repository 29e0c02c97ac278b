/*
 * Creates an image file of the given size inside a temporary holder folder, formats it as ext4 and
 * mounts it over a loop device. The destructor unmounts only when the constructor got that far. A
 * failing shell step leaves its reason in problem_ and mounted_ false, so callers check mounted()
 * before use.
 */
#include "tests/support/loop_disk.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cstdlib>

namespace quillmar::test {

namespace {

// Runs `command` through the shell, its output dropped; whether it exited 0.
bool run_quietly(const std::string& command) {
    // std::system returns the shell's wait status, so only an exit code of 0 compares equal to 0.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

LoopDisk::LoopDisk(std::uint64_t bytes) : mount_point_(holder_ / "mnt") {
    const auto image = holder_ / "disk.img";
    std::filesystem::create_directory(mount_point_);
    write_file(image, "");
    std::filesystem::resize_file(image, bytes);
    if (!run_quietly(fmt::format("mkfs.ext4 -q -F -m 0 -b 1024 '{}'", image.string()))) {
        problem_ = "mkfs.ext4 failed (is e2fsprogs installed?)";
        return;
    }
    if (!run_quietly(
            fmt::format("mount -o loop '{}' '{}'", image.string(), mount_point_.string()))) {
        problem_ = "mounting a loop device failed (needs root and a free loop device)";
        return;
    }
    mounted_ = true;
}

bool LoopDisk::fill_leaving(std::uint64_t keep) const {
    struct statvfs fs {};
    if (::statvfs(mount_point_.c_str(), &fs) != 0)
        return false;
    // Blocks available to unprivileged writers times the fragment size; with -m 0 no blocks are
    // held back for root.
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free <= keep)
        return false;
    write_file(mount_point_ / "filler", std::string(free - keep, 'f'));
    return true;
}

LoopDisk::~LoopDisk() {
    // A lazy unmount is the fallback when the plain unmount fails.
    if (mounted_ && !run_quietly(fmt::format("umount '{}'", mount_point_.string()))) {
        (void)run_quietly(fmt::format("umount -l '{}'", mount_point_.string()));
    }
}

}  // namespace quillmar::test
