#pragma once
// The browser's native-messaging framing on our standard input and output: each message is a
// 4-byte little-endian length followed by that many bytes of UTF-8 JSON, in both directions.
//
// One thread reads and writes, one message at a time.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/records.hpp"

namespace quillmar::host {

// Largest message the browser may send, and largest reply we send back.
inline constexpr std::size_t max_message_size = 4 * 1024 * 1024;
inline constexpr std::size_t max_reply_size = 1024 * 1024;

// A fault of the framing: the host stops and reports it.
struct Fatal {
    std::string description;
};

class MessageReader {
  public:
    explicit MessageReader(int fd) : fd_(fd) {}

    // The next message's body; nothing at the end of input (also when it ends inside a length).
    std::expected<std::optional<std::string>, Fatal> read_message();

  private:
    // Fills `out` entirely; the count read when the input ends first; a Fatal on a read error.
    std::expected<std::size_t, Fatal> read_exact(char* out, std::size_t size);

    int fd_;
    char buffer_[8192];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class MessageWriter {
  public:
    explicit MessageWriter(int fd) : fd_(fd) {}

    // Writes the reply as one frame and flushes it. A reply above max_reply_size becomes
    // error_response("response too large").
    std::expected<void, Fatal> write_message(const ipc::Response& response);

  private:
    int fd_;
};

// The reply the host makes itself for a fault: ok false, the text, no version, use_browser false.
ipc::Response error_response(std::string text);

// The frame of a body: its length as 4 little-endian bytes, then the body.
std::string frame(std::string_view body);

}  // namespace quillmar::host
