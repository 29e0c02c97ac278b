#pragma once
#include <sys/types.h>
// Deterministic generated content, hashing and temporary folders for tests.
//
// Generated content: the byte at `offset` of the resource made from `seed` is
// `content_byte(seed, offset)`. Nothing is stored; any byte of any size can be recomputed,
// so a test compares a downloaded file against `content_sha256(seed, size)` or checks single
// bytes around a segment boundary. The same generator feeds TestServer and
// RealServers::put_generated, so a file from nginx and one from the test server with the same
// seed and size are identical.
//
// All functions are pure or touch only their arguments: any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::test {

// Byte `offset` of the content generated from `seed`.
std::uint8_t content_byte(std::uint64_t seed, std::uint64_t offset);

// Fills `out` with the content generated from `seed`, starting at `offset`
// (out[i] == content_byte(seed, offset + i)). Fast: one hash per 8 bytes.
void fill_content(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out);

// `length` bytes of the content generated from `seed`, starting at `offset`, as a string.
std::string content_string(std::uint64_t seed, std::uint64_t offset, std::size_t length);

// Lower-case hex SHA-256 of the whole resource of `size` bytes generated from `seed`.
std::string content_sha256(std::uint64_t seed, std::uint64_t size);

// Writes the resource of `size` bytes generated from `seed` to `path` (created or truncated).
// Throws std::runtime_error on an I/O error.
void write_content_file(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t size);

// `data` as a gzip stream (RFC 1952) of stored, uncompressed deflate blocks: what a server that
// compresses its answers sends, readable by any gzip reader, without a compression library.
std::string gzip_stored(std::string_view data);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Lower-case hex SHA-256 of the file at `path`. Throws std::runtime_error when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// Reads a whole file into a string. Throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `data` to `path` (created or truncated). Throws std::runtime_error on an I/O error.
void write_file(const std::filesystem::path& path, std::string_view data);

// A fresh, empty, uniquely named directory under the system temporary folder
// ($TMPDIR, else /tmp), removed with everything in it when the object is destroyed.
// Move-only. The owner's thread only.
class TempDir {
  public:
    // `prefix` starts the folder's name, e.g. "quillmar-download-".
    explicit TempDir(std::string_view prefix = "quillmar-test-");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / relative
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

  private:
    std::filesystem::path path_;
};

// Waits for the child `pid` to end, killing it after `bound`; its exit status, -1 when it was
// killed or ended by a signal.
int wait_child(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(120));

// Runs `args` (the program's path first) with its errors written to `errors`, and waits for it
// as wait_child does; -1 also when it cannot be started.
int run_child(std::vector<std::string> args, const std::filesystem::path& errors);

}  // namespace quillmar::test
