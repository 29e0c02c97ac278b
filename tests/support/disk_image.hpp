#pragma once
// A small file system of a test's own: an image file, formatted and mounted (as root, through a
// loop device or FUSE), unmounted and deleted at the end. For full disks, copies across file
// systems and file systems that lack a feature (hard links, atomic no-replace renames).
//
//     test::DiskImage disk(test::DiskKind::ext4, 16 << 20);
//     if (!disk.mounted()) GTEST_SKIP() << disk.why();
//     write_file(disk / "a.bin", "...");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/content.hpp"

namespace quillmar::test {

enum class DiskKind {
    ext2,        // the kernel's driver, loop device
    ext4,        // the kernel's driver, loop device
    ext2_fuse,   // fuse2fs: hard links, but no atomic no-replace rename
    exfat_fuse,  // exFAT through FUSE: neither hard links nor the atomic no-replace rename
    btrfs        // the kernel's driver, loop device; what is not flushed stays out of the
                 // device until the next commit (here minutes away)
};

const char* disk_kind_name(DiskKind kind);

class DiskImage {
  public:
    // Formats an image of `bytes` and mounts it; on failure mounted() is false and why() says
    // what failed (no root, no loop device, a tool missing). `options` go to the mount as "-o"
    // (for exFAT, "uid=65534,gid=65534,umask=000": every file shows that owner).
    DiskImage(DiskKind kind, std::uint64_t bytes, const std::string& options = {});
    // Mounts an existing ext2/ext4 image (one copy_device_to made) through a loop device: its
    // journal is replayed, as at the first start after a power cut. The image file stays.
    explicit DiskImage(const std::filesystem::path& existing_image);
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // The mount point.
    const std::filesystem::path& path() const { return mount_point_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return mount_point_ / relative;
    }
    // Bytes that a file may still take.
    std::uint64_t free_bytes() const;
    // Fills the file system with the file `name` until about `left` bytes stay free.
    void fill_until_free(std::uint64_t left, const std::string& name = "filler");
    // What the disk would hold after a power cut now: a copy of the image as the device has
    // received it so far, without flushing what the file system still keeps in memory.
    bool copy_device_to(const std::filesystem::path& copy) const;
    // Unmounts the disk and mounts `copy` (one copy_device_to made) in its place, at the same
    // path, as the first start after a power cut finds it. The copy then is the disk.
    bool mount_copy_in_place(const std::filesystem::path& copy);

    // A disk through FUSE only: stops its driver process, so that what the kernel cannot answer
    // from its caches (opening and reading a folder) waits, as on a mount whose server stopped
    // answering; answer() lets the driver go on. False when there is no driver to stop.
    bool stop_answering();
    void answer();

  private:
    TempDir dir_{"quillmar-disk-"};
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    std::string loop_device_;
    bool mounted_ = false;
    std::string why_;
    // The FUSE driver while it is stopped.
    int stopped_driver_ = 0;
};

// Stops a FUSE disk's driver for the life of this object (or until answer()). Should the code
// under test wait for the mount after all, the mount answers again after 30 s, so that the test
// fails instead of hanging; whether it had to is rescued().
class StoppedMount {
  public:
    explicit StoppedMount(DiskImage& disk);
    ~StoppedMount();
    StoppedMount(const StoppedMount&) = delete;
    StoppedMount& operator=(const StoppedMount&) = delete;

    bool stopped() const { return stopped_; }
    bool rescued();
    // Waits (at most `limit`) until a thread of this process (or of process `pid`) waits for a
    // FUSE mount's answer: the code under test has reached the stopped mount. False when none
    // came to it.
    bool await_waiter(std::chrono::milliseconds limit, int pid = 0);
    // Lets the driver go on.
    void answer();

  private:
    DiskImage& disk_;
    bool stopped_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    bool over_ = false;
    bool rescued_ = false;
    std::thread rescue_;
};

}  // namespace quillmar::test
