/*
 * Reads and writes native-messaging frames on raw descriptors. MessageReader keeps unread input in
 * buffer_ between begin_ and end_. read_message calls read_exact first for the 4-byte length, then
 * for the body, and bytes of the next message stay buffered for the next call. MessageWriter
 * encodes a Response, replaces one that is too large, frames it and writes the frame with one
 * write_all.
 */
#include "host/framing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "base/file_io.hpp"
#include "ipc/codec.hpp"
#include "ipc/io_error.hpp"

namespace quillmar::host {

// Copies from the buffer and refills it with read only when it is empty. EINTR is retried. End of
// input returns the partial count, so the caller decides whether a short read is an end or a
// fault.
std::expected<std::size_t, Fatal> MessageReader::read_exact(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (begin_ == end_) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(Fatal{ipc::os_error_description(errno)});
            }
            // End of input. done may be anything from 0 to size-1 here.
            if (n == 0) {
                return done;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t take = std::min(size - done, end_ - begin_);
        std::memcpy(out + done, buffer_ + begin_, take);
        begin_ += take;
        done += take;
    }
    return done;
}

std::expected<std::optional<std::string>, Fatal> MessageReader::read_message() {
    unsigned char prefix[4];
    auto got = read_exact(reinterpret_cast<char*>(prefix), sizeof prefix);
    if (!got) {
        return std::unexpected(got.error());
    }
    // Zero to three length bytes, for example two bytes of "\x05\x00", count as a clean end, not a
    // fault.
    if (*got < sizeof prefix) {
        return std::nullopt;
    }
    // Little-endian whatever our own byte order.
    const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                                 std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
    // Checked before the body is allocated. A length of 4194305 is refused, and 4194304 is taken.
    if (length > max_message_size) {
        return std::unexpected(Fatal{"message too large"});
    }
    std::string body(length, '\0');
    got = read_exact(body.data(), body.size());
    if (!got) {
        return std::unexpected(got.error());
    }
    // An input that ends inside a body is fatal, unlike one that ends inside a length.
    if (*got < body.size()) {
        return std::unexpected(Fatal{"failed to fill whole buffer"});
    }
    // An empty body is still a message, an empty string, distinct from nullopt at the end of
    // input.
    return std::optional<std::string>(std::move(body));
}

std::string frame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(body.size() + 4);
    for (int shift = 0; shift < 32; shift += 8) {
        // Byte i carries bits 8i to 8i+7. For example, a length of 300 (0x12C) gives 2C 01 00 00.
        out += static_cast<char>((length >> shift) & 0xFF);
    }
    out += body;
    return out;
}

std::expected<void, Fatal> MessageWriter::write_message(const ipc::Response& response) {
    std::string body = ipc::write_response(response);
    // The limit applies to the encoded body, so a body of exactly max_reply_size passes unchanged.
    if (body.size() > max_reply_size) {
        body = ipc::write_response(error_response("response too large"));
    }
    // The frame goes out in one piece, so nothing of it waits in a buffer after this call.
    if (auto written = base::write_all(fd_, frame(body)); !written) {
        const std::error_code& error = written.error();
        // write_stalled carries its own message. Other errors are described from their errno
        // value, as in "Broken pipe (os error 32)".
        return std::unexpected(Fatal{error == base::FileErrc::write_stalled
                                         ? error.message()
                                         : ipc::os_error_description(error.value())});
    }
    return {};
}

ipc::Response error_response(std::string text) {
    return ipc::Response{
        .ok = false, .error = std::move(text), .app_version = std::nullopt, .use_browser = false};
}

}  // namespace quillmar::host
