#pragma once
// The open partial-data file of a download, written at explicit offsets. Every call blocks: run
// them on a blocking pool, never on an engine thread.
// Thread affinity: positioned writes may run from several threads at once; the rest from one.

#include "base/fd.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillmar::base {

class PartFile {
  public:
    // Opens `path` for writing, creating it (mode 0644 before the umask) when missing and
    // emptying it when `truncate`. A symbolic link at `path` is refused, never followed: the
    // download would write into whatever it points at.
    static std::expected<PartFile, std::error_code> open(const std::filesystem::path& path,
                                                         bool truncate);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;

    int fd() const { return fd_.get(); }
    // Cuts or extends the file to `length` bytes.
    std::expected<void, std::error_code> set_length(std::uint64_t length);
    // Writes all of `data` at `offset` (see write_all_at). Every few MiB it also starts the
    // write-back of what is in the page cache, without waiting for it: the disk then works
    // while the download goes on, and the flush at the end has little left to do.
    std::expected<void, std::error_code> write_at(std::string_view data,
                                                  std::uint64_t offset) const;
    // Flushes the file's data and size to the disk.
    std::expected<void, std::error_code> sync();
    std::expected<void, std::error_code> close();

  private:
    explicit PartFile(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    mutable std::atomic<std::uint64_t> unsubmitted_{0};  // bytes written since the last start
};

}  // namespace quillmar::base
