#pragma once
// A small real file system for tests: an ext4 image file mounted through a loop device (root
// only), unmounted and deleted again when the object goes. Tests that get no disk skip with
// the reason (GTEST_SKIP() << disk.why_not()).
#include <cstdint>
#include <filesystem>
#include <string>

namespace quillmar::test {

class LoopDisk {
  public:
    // Makes an image of `megabytes` at `image` and mounts it at `mount_point` (created).
    LoopDisk(const std::filesystem::path& image, const std::filesystem::path& mount_point,
             std::uint64_t megabytes);
    // Mounts the existing image (its journal is replayed, as after a power cut).
    LoopDisk(const std::filesystem::path& image, const std::filesystem::path& mount_point);
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // What the disk would hold after a power cut now: a copy of the image as the device has
    // received it so far, without flushing what the file system still keeps in memory.
    bool copy_device_to(const std::filesystem::path& copy) const;

  private:
    void mount();

    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    bool owns_image_ = false;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace quillmar::test
