#pragma once
// A small ext4 file system in an image file, mounted through a loop device at a new folder for as
// long as the object lives: a real disk of a known size, for the tests of a full disk and of
// what reaches the disk. Mounting needs root (and a loop device); mounted() says whether it
// worked, problem() why not.

#include "tests/support/content.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillmar::test {

class LoopDisk {
  public:
    // `bytes`: the image's size; the file system has 1 KiB blocks and nothing reserved for root.
    explicit LoopDisk(std::uint64_t bytes);
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& problem() const { return problem_; }
    // The mounted file system's root folder.
    const std::filesystem::path& path() const { return mount_point_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return mount_point_ / relative;
    }
    // Takes all the free space but about `keep` bytes with a file of its own ("filler"); false
    // when there is not that much free.
    bool fill_leaving(std::uint64_t keep) const;

  private:
    TempDir holder_{"quillmar-disk-"};
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string problem_;
};

}  // namespace quillmar::test
