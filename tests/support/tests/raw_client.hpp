#pragma once
// A blocking HTTP/1.1 client over a plain socket, for testing the test server byte by byte:
// it shows exactly what came over the wire (framing, early closes), which a full client hides.
// A standard header first: Asio decides how it allocates from the library's configuration
// macros, and every file of a program must decide alike.
#include <cstddef>

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/test_server.hpp"

namespace quillmar::test {

struct RawResponse {
    int status = 0;
    std::string status_line;
    Headers headers;
    std::string body;
    bool complete = false;  // the body arrived whole per its framing
    std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
  public:
    explicit RawClient(std::uint16_t port);
    // Sends raw bytes as they are.
    void send(std::string_view bytes);
    // Sends "<method> <target> HTTP/1.1" with Host and the given extra header lines.
    void request(std::string_view method, std::string_view target, std::string_view extra = "");
    // Reads one response; `head_request` means no body follows. Stops at the framing's end,
    // or at end of stream for close-delimited bodies or when the server closes early.
    RawResponse read_response(bool head_request = false);
    RawResponse get(std::string_view target, std::string_view extra = "");
    // True when the server has closed the connection (reads end of stream within `wait`).
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // True when nothing arrives within `wait` while the connection stays open.
    bool silent_for(std::chrono::milliseconds wait);
    // Reads exactly n bytes (fewer when the stream ends).
    std::string read_exactly(std::size_t n);

  private:
    bool fill();  // reads more into buffer_; false at end of stream or after the read limit
    bool fill_within(std::chrono::milliseconds wait);
    std::string read_line();

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string buffer_;
    bool eof_ = false;
    bool timed_out_ = false;
};

}  // namespace quillmar::test
