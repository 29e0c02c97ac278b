/*
 * A blocking HTTP/1.1 test client that connects to a loopback port, sends bytes unchanged and
 * reads responses exactly as they came over the wire. Every read goes through fill_within, which
 * polls the socket with a deadline, appends what recv returns to buffer_, and records either the
 * end of the stream in eof_ or a poll timeout in timed_out_. read_line and read_exactly consume
 * buffer_. read_response uses them to parse the status line and headers, then reads the body as
 * chunked, by Content-Length or up to the close, and says whether it arrived whole.
 * closed_by_server and silent_for use the same flags to probe the state of the connection.
 */
#include "tests/support/tests/raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/http_message.hpp"

namespace quillmar::test {
namespace {

// Every read waits at most this long, so a server bug fails the test instead of hanging it.
constexpr std::chrono::milliseconds kReadLimit{10000};

// Only the leading digits are parsed and anything after them is ignored. Empty text, text that
// does not start with a digit, and values above 64 bits throw.
std::uint64_t parse_unsigned(std::string_view text, int base = 10) {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc()) {
        throw std::runtime_error("bad number in response: " + std::string(text));
    }
    (void)ptr;
    return value;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
    return http::find_header(headers, name);
}

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

void RawClient::send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes));
}

void RawClient::request(std::string_view method, std::string_view target, std::string_view extra) {
    send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", method, target, extra));
}

bool RawClient::fill() {
    return fill_within(kReadLimit);
}

// Once eof_ is set, every later call returns false at once. A poll that times out or fails sets
// timed_out_, while recv returning zero or an error sets eof_.
bool RawClient::fill_within(std::chrono::milliseconds wait) {
    if (eof_) {
        return false;
    }
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready <= 0) {
        timed_out_ = true;
        return false;
    }
    char data[64 * 1024];
    const ssize_t n = ::recv(socket_.native_handle(), data, sizeof data, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(data, static_cast<std::size_t>(n));
    return true;
}

// Throws when the stream ends before a CRLF. The chunked reader catches this and treats the body
// as incomplete.
std::string RawClient::read_line() {
    for (;;) {
        const auto end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!fill()) {
            throw std::runtime_error("stream ended inside a line");
        }
    }
}

// When the stream ends or a read times out before n bytes arrive, the result is shorter than n,
// and callers compare its size with what they asked for.
std::string RawClient::read_exactly(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    const std::size_t take = std::min(n, buffer_.size());
    std::string out = buffer_.substr(0, take);
    buffer_.erase(0, take);
    return out;
}

RawResponse RawClient::read_response(bool head_request) {
    RawResponse r;
    r.status_line = read_line();
    // The check for 12 characters guarantees "HTTP/1.1 " plus three status digits. For example,
    // "HTTP/1.1 200 OK" gives substr(9, 3) = "200".
    if (!r.status_line.starts_with("HTTP/1.1 ") || r.status_line.size() < 12) {
        throw std::runtime_error("bad status line: " + r.status_line);
    }
    r.status = static_cast<int>(parse_unsigned(std::string_view(r.status_line).substr(9, 3)));
    for (std::string line = read_line(); !line.empty(); line = read_line()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("bad header line: " + line);
        }
        std::string value = line.substr(colon + 1);
        // Only leading spaces are stripped, so trailing spaces stay in the value.
        while (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (head_request) {
        r.complete = true;
        return r;
    }
    // Chunked framing is checked first, so a Content-Length sent with it is ignored.
    if (const auto te = r.header("Transfer-Encoding"); te && http::has_token(*te, "chunked")) {
        try {
            for (;;) {
                const std::uint64_t size = parse_unsigned(read_line(), 16);
                if (size == 0) {
                    // Only an empty line after the zero-size chunk counts as complete, so a
                    // response with trailer lines comes back with complete false.
                    r.complete = read_line().empty();
                    return r;
                }
                const std::string data = read_exactly(static_cast<std::size_t>(size));
                r.body += data;
                // Each chunk's data must be followed by an empty line. A short chunk or any other
                // text ends the read with the body incomplete.
                if (data.size() < size || read_line() != "") {
                    return r;
                }
            }
        } catch (const std::runtime_error&) {
            return r;  // ended early: incomplete
        }
    }
    if (const auto length = r.header("Content-Length")) {
        const auto n = static_cast<std::size_t>(parse_unsigned(*length));
        r.body = read_exactly(n);
        r.complete = r.body.size() == n;
        return r;
    }
    // Close-delimited.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
    // The close-delimited body counts as complete only at the end of the stream. A read that
    // stopped on the time limit leaves complete false.
    r.complete = eof_;
    return r;
}

RawResponse RawClient::get(std::string_view target, std::string_view extra) {
    request("GET", target, extra);
    return read_response();
}

// The time left is recomputed on each pass, so the total wait stays within `wait`. Any bytes that
// arrive meanwhile are added to buffer_.
bool RawClient::closed_by_server(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!eof_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill_within(left)) {
            break;
        }
    }
    return eof_;
}

// timed_out_ is reset so that an earlier timeout cannot count. The result is false if bytes were
// already waiting in buffer_, even when nothing new arrives.
bool RawClient::silent_for(std::chrono::milliseconds wait) {
    timed_out_ = false;
    const bool got = fill_within(wait);
    return !got && timed_out_ && !eof_ && buffer_.empty();
}

}  // namespace quillmar::test
