#pragma once
// The open partial-data file of a download and the blocking file calls made on it. Every call
// here blocks: run them on the blocking pool (spawn_blocking), never on an engine thread.
// Thread affinity: positioned writes may run from several threads at once; the rest from one.

#include "core/errors/download_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

namespace quillmar::core {

class PartFile {
  public:
    // Opens `path` for writing, creating it when missing (and emptying it when `truncate`). A
    // symbolic link at `path` is refused (Io), never followed.
    static std::expected<std::shared_ptr<PartFile>, DownloadError> open(
        const std::filesystem::path& path, bool truncate);

    explicit PartFile(int fd) : fd_(fd) {}
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return fd_; }
    std::expected<void, DownloadError> set_length(std::uint64_t length);
    // Flushes the file's data to the disk.
    std::expected<void, DownloadError> sync();
    std::expected<void, DownloadError> close();

  private:
    int fd_ = -1;
};

// Writes `count` bytes of `data` at `offset` with positioned writes (never the file position),
// continuing after short writes. A write of 0 bytes is an error.
std::expected<void, IoError> write_all_at(int fd, const char* data, std::size_t count,
                                          std::uint64_t offset);

// The size of the file at `path`, or nullopt when its attributes cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);

// rename(2), replacing the target.
std::expected<void, DownloadError> rename_replacing(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

}  // namespace quillmar::core
