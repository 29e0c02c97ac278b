#include "tests/support/loop_disk.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quillmar::test {

namespace {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

LoopDisk::LoopDisk(const std::filesystem::path& image, const std::filesystem::path& mount_point,
                   std::uint64_t megabytes)
    : image_(image), mount_point_(mount_point), owns_image_(true) {
    if (::geteuid() != 0) {
        why_not_ = "mounting a file system image needs root";
        return;
    }
    // Without fast commits, so that any flush to the disk commits every change made before it,
    // as on most installed systems.
    if (!run("truncate -s " + std::to_string(megabytes) + "M " + quoted(image_)) ||
        !run("mkfs.ext4 -q -F -O ^fast_commit " + quoted(image_))) {
        why_not_ = "mkfs.ext4 failed";
        return;
    }
    mount();
}

LoopDisk::LoopDisk(const std::filesystem::path& image, const std::filesystem::path& mount_point)
    : image_(image), mount_point_(mount_point) {
    if (::geteuid() != 0) {
        why_not_ = "mounting a file system image needs root";
        return;
    }
    mount();
}

void LoopDisk::mount() {
    std::error_code ec;
    std::filesystem::create_directories(mount_point_, ec);
    mounted_ = run("mount -o loop " + quoted(image_) + " " + quoted(mount_point_));
    if (!mounted_) {
        why_not_ = "mounting " + image_.string() + " through a loop device failed";
    }
}

LoopDisk::~LoopDisk() {
    if (mounted_ && !run("umount " + quoted(mount_point_))) {
        (void)run("umount -l " + quoted(mount_point_));
    }
    std::error_code ec;
    if (owns_image_) {
        std::filesystem::remove(image_, ec);
    }
}

bool LoopDisk::copy_device_to(const std::filesystem::path& copy) const {
    return run("cp --sparse=always " + quoted(image_) + " " + quoted(copy));
}

}  // namespace quillmar::test
