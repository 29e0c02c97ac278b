#pragma once
// The partial-data file of an HLS download, written by appending whole segments. Every
// operation runs on the runtime's blocking pool; an append has reached the operating system
// when it returns, so there are never pending writes to wait for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <asio/awaitable.hpp>

#include "core/errors/download_error.hpp"

namespace quillmar::core::hls {

class PartFile {
  public:
    PartFile() = default;
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // Opens `path` for writing, creating it when missing; never truncates. A symbolic link at
    // `path` is refused (Io), never followed.
    static asio::awaitable<std::expected<PartFile, DownloadError>> open(std::filesystem::path path);

    // Sets the file's length to `length` (cutting or extending) and writes on from there.
    asio::awaitable<std::expected<void, DownloadError>> reset_to(std::uint64_t length);
    // Writes `data` at the write position and moves it past the data.
    asio::awaitable<std::expected<void, DownloadError>> append(std::span<const char> data);
    // Has the file's data flushed to the disk.
    asio::awaitable<std::expected<void, DownloadError>> sync();
    void close();

    std::uint64_t position() const { return position_; }

  private:
    explicit PartFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t position_ = 0;
};

}  // namespace quillmar::core::hls
