// TestServer's sockets: the accept loop, one coroutine per connection (read a request, plan,
// send), and the body sender that applies stalls, throttling and early closes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "tests/support/content.hpp"
#include "tests/support/test_server_impl.hpp"

namespace quillmar::test {
namespace {

using asio::ip::tcp;
// Awaited operations complete with an (error_code, result) tuple instead of throwing, so every
// socket error here comes back as a value that the next line checks.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A head without its blank line within this many bytes makes async_read_until fail with not_found,
// which serve answers with 431 before closing.
constexpr std::size_t kMaxHead = 64 * 1024;
// A larger declared request body is refused with 400 before any of it is read.
constexpr std::uint64_t kMaxRequestBody = 64ULL << 20;

// Owns one read-only descriptor for a single response, so a file resource is reopened for each
// response and shows its current content.
class FileHandle {
  public:
    explicit FileHandle(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    // Closes only a descriptor that open returned; a failed open leaves -1, which ok() reports.
    ~FileHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Reads exactly out.size() bytes at `offset`; false on an error or a file that shrank.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

// The wait's error is swallowed by use_tuple, so a cancelled timer just ends the sleep early.
asio::awaitable<void> sleep_for(asio::steady_timer& timer, std::chrono::nanoseconds duration) {
    timer.expires_after(duration);
    co_await timer.async_wait(use_tuple);
}

// Answers an unparseable or refused request and leaves closing to the caller. The body is
// "<status> <reason>\n", so its length is 3 digits + space + newline = 5 plus the phrase; a
// 9-character phrase gives 14.
asio::awaitable<void> answer_and_close(tcp::socket& socket, int status) {
    const std::string text = fmt::format(
        "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain\r\nContent-Length: {2}\r\n"
        "Connection: close\r\n\r\n{0} {1}\n",
        status, http::reason_phrase(status), 5 + http::reason_phrase(status).size());
    co_await asio::async_write(socket, asio::buffer(text), use_tuple);
}

}  // namespace

// Threads and write_chunk are raised to at least 1. With send_buffer the chunk is lowered to that
// size, e.g. 16384 against 262144 gives 16384, so each body write can fit the buffer. Binding port
// 0 lets the kernel pick a free port, read back afterwards. The accept loop is queued before the
// threads start, so it runs as soon as one does.
TestServer::Impl::Impl(TestServerOptions options_in) : options(options_in) {
    options.threads = std::max(1u, options.threads);
    options.write_chunk = std::max<std::size_t>(1, options.write_chunk);
    if (options.send_buffer) {
        options.write_chunk = std::min(options.write_chunk,
                                       static_cast<std::size_t>(std::max(1, *options.send_buffer)));
    }
    context = std::make_unique<asio::io_context>(static_cast<int>(options.threads));
    acceptor = std::make_unique<tcp::acceptor>(*context);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*context, accept_loop(), asio::detached);
    for (unsigned i = 0; i < options.threads; ++i) {
        threads.emplace_back([this] { context->run(); });
    }
}

// Joining after stop guarantees that no thread still runs a handler when the frames are destroyed
// here. The acceptor goes before the context it was made on.
TestServer::Impl::~Impl() {
    // Stopping abandons every coroutine where it waits; destroying the context then destroys
    // their frames, which closes the sockets and releases the connection counters.
    context->stop();
    for (auto& thread : threads) {
        thread.join();
    }
    acceptor.reset();
    context.reset();
}

// Connection ids come from ++accepted, so the first is 1. hold_connections is read once per
// accepted socket, so toggling it never affects connections already being served.
asio::awaitable<void> TestServer::Impl::accept_loop() {
    asio::steady_timer backoff(*context);
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
                co_return;
            }
            // Out of descriptors or similar: wait a moment instead of spinning.
            co_await sleep_for(backoff, std::chrono::milliseconds(10));
            continue;
        }
        // Counted under the lock before spawning, so the ConnectionGuard decrement in hold or
        // serve always has a matching increment.
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            id = ++accepted;
            ++open_connections;
            peak_open_connections = std::max(peak_open_connections, open_connections);
        }
        if (hold_connections) {
            asio::co_spawn(*context, hold(std::move(socket)), [](std::exception_ptr) {});
        } else {
            asio::co_spawn(*context, serve(std::move(socket), id), [](std::exception_ptr) {});
        }
    }
}

// The timer is set to the largest time point and never fires; the coroutine ends only when the
// context is stopped and its frame destroyed, which runs the guard.
asio::awaitable<void> TestServer::Impl::hold(tcp::socket socket) {
    struct ConnectionGuard {
        Impl& impl;
        ~ConnectionGuard() {
            std::lock_guard lock(impl.mutex);
            --impl.open_connections;
        }
    } connection_guard{*this};
    asio::steady_timer forever(socket.get_executor());
    forever.expires_at(asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
}

// Handles requests on one connection in sequence until an error, a refused request or a response
// that ends it. The guard decrements open_connections however the coroutine ends, including
// destruction at shutdown.
asio::awaitable<void> TestServer::Impl::serve(tcp::socket socket, std::uint64_t connection_id) {
    struct ConnectionGuard {
        Impl& impl;
        ~ConnectionGuard() {
            std::lock_guard lock(impl.mutex);
            --impl.open_connections;
        }
    } connection_guard{*this};

    asio::error_code ignored;
    // Option failures are ignored; the connection is served either way.
    socket.set_option(tcp::no_delay(true), ignored);
    if (options.send_buffer) {
        socket.set_option(asio::socket_base::send_buffer_size(*options.send_buffer), ignored);
    }
    std::string buffer;
    std::string leftover;  // bytes a response left to go out before the next one
    for (;;) {
        // async_read_until may read past the blank line, so `buffer` can already hold body bytes
        // or a following pipelined request; head_size covers the head and its "\r\n\r\n".
        auto [ec, head_size] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", use_tuple);
        if (ec) {
            if (ec == asio::error::not_found) {
                co_await answer_and_close(socket, 431);
            }
            break;
        }
        auto head = http::parse_request_head(std::string_view(buffer).substr(0, head_size));
        buffer.erase(0, head_size);
        if (!head) {
            co_await answer_and_close(socket, 400);
            break;
        }
        // Any Transfer-Encoding value is refused, since only Content-Length bodies are read.
        if (http::find_header(head->headers, "Transfer-Encoding")) {
            co_await answer_and_close(socket, 501);
            break;
        }
        std::string body;
        if (const auto length_text = http::find_header(head->headers, "Content-Length")) {
            std::uint64_t length = 0;
            const auto* end = length_text->data() + length_text->size();
            // from_chars accepts only plain digits filling the whole value, so " 10", "+10" or
            // "10x" answer 400.
            const auto [ptr, parse_ec] = std::from_chars(length_text->data(), end, length);
            if (parse_ec != std::errc() || ptr != end || length > kMaxRequestBody) {
                co_await answer_and_close(socket, 400);
                break;
            }
            // Bytes already buffered count toward the body: length 100 with 30 buffered reads
            // exactly 70 more.
            if (buffer.size() < length) {
                auto [read_ec, n] = co_await asio::async_read(
                    socket, asio::dynamic_buffer(buffer),
                    asio::transfer_exactly(length - buffer.size()), use_tuple);
                if (read_ec) {
                    break;
                }
            }
            body = buffer.substr(0, length);
            buffer.erase(0, length);
        }

        PathState* state = nullptr;
        const Plan plan = this->plan(std::move(*head), std::move(body), connection_id, state);
        // Decrements the path's and the server's in-flight counts when this iteration ends,
        // whether send finished, the loop broke or the frame was destroyed at shutdown.
        struct InFlightGuard {
            Impl& impl;
            PathState* state;
            ~InFlightGuard() {
                std::lock_guard lock(impl.mutex);
                --state->in_flight;
                --impl.in_flight;
            }
        } in_flight_guard{*this, state};

        // Waits until shutdown without reading further; the socket closes when the frame is
        // destroyed.
        if (plan.never_answer) {
            asio::steady_timer forever(socket.get_executor());
            forever.expires_at(asio::steady_timer::time_point::max());
            co_await forever.async_wait(use_tuple);
            co_return;
        }
        // The leftover is taken out so it goes once, ahead of this head. The new extra bytes are
        // kept until the next request arrives, so the client has put the connection back before
        // they appear.
        if (!co_await send(socket, plan, std::exchange(leftover, {}), connection_id)) {
            break;
        }
        if (plan.extra_after_body) {
            leftover = *plan.extra_after_body;
        }
    }
    // Shutdown before close ends both directions explicitly.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Without stall_after the stall comes before any byte of the head. Leftover and head go in one
// gather write.
asio::awaitable<bool> TestServer::Impl::send(tcp::socket& socket, const Plan& plan,
                                             const std::string& leftover,
                                             std::uint64_t connection_id) {
    asio::steady_timer timer(socket.get_executor());
    if (plan.stall_for && !plan.stall_after) {
        co_await sleep_for(timer, *plan.stall_for);
    }
    const std::array<asio::const_buffer, 2> head{asio::buffer(leftover), asio::buffer(plan.head)};
    if (auto [ec, n] = co_await asio::async_write(socket, head, use_tuple); ec) {
        co_return false;
    }

    // A HEAD answer has length 0, so no file is opened for it.
    std::optional<FileHandle> file;
    if (plan.body_kind == Plan::BodyKind::file && plan.length > 0) {
        file.emplace(plan.file);
        if (!file->ok()) {
            co_return false;
        }
    }
    // length 10000 with close_after 1000 gives limit 1000; the loop stops there and the
    // early-close check below ends the connection.
    const std::uint64_t limit =
        plan.close_after ? std::min(plan.length, *plan.close_after) : plan.length;
    // Throttle 100000 gives 5000-byte slices; a throttle below 20 gives 0, clamped to 1.
    std::uint64_t slice = options.write_chunk;
    if (plan.throttle) {
        // About twenty writes a second, so the rate is even at the scale of a test.
        slice = std::clamp<std::uint64_t>(*plan.throttle / 20, 1, options.write_chunk);
    }
    std::vector<std::uint8_t> data;
    // Where the throttled pace starts: once the bytes sent at full speed are out.
    std::optional<std::chrono::steady_clock::time_point> started;
    bool stall_pending = plan.stall_for && plan.stall_after;
    std::uint64_t sent = 0;
    for (;;) {
        // Checked before the limit, so stall_after equal to the limit stalls after the last byte,
        // before the close or chunk terminator.
        if (stall_pending && sent == *plan.stall_after) {
            stall_pending = false;
            co_await sleep_for(timer, *plan.stall_for);
        }
        if (sent >= limit) {
            break;
        }
        const bool paced = plan.throttle && sent >= plan.throttle_after;
        if (paced) {
            if (!started) {
                started = std::chrono::steady_clock::now();
            }
            // The clock starts at the first paced write, so full-speed bytes do not count:
            // throttle 100000, throttle_after 1000 and sent 6000 make this write due 50 ms after
            // that start.
            const auto due = *started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                            static_cast<double>(sent - plan.throttle_after) * 1e9 /
                                            static_cast<double>(*plan.throttle)));
            if (due > std::chrono::steady_clock::now()) {
                timer.expires_at(due);
                co_await timer.async_wait(use_tuple);
            }
        }
        std::uint64_t n = std::min(paced ? slice : options.write_chunk, limit - sent);
        // The full-speed phase is cut to end exactly at throttle_after.
        if (!paced && plan.throttle) {
            n = std::min(n, plan.throttle_after - sent);
        }
        // Cut so the mid-body stall falls exactly at stall_after bytes.
        if (stall_pending && *plan.stall_after > sent) {
            n = std::min(n, *plan.stall_after - sent);
        }
        const std::uint64_t at = plan.offset + sent;
        asio::const_buffer payload;
        // A text body is sent from plan.text without copying; other kinds reuse `data`.
        if (plan.body_kind == Plan::BodyKind::text) {
            payload = asio::buffer(plan.text.data() + at, static_cast<std::size_t>(n));
        } else {
            data.resize(static_cast<std::size_t>(n));
            if (plan.body_kind == Plan::BodyKind::generated) {
                fill_content(plan.seed, at, data);
            } else if (!file->read_at(at, data)) {
                co_return false;
            }
            payload = asio::buffer(data);
        }
        asio::error_code ec;
        if (plan.chunked) {
            // One chunk per write, its size in hex: 4096 bytes give "1000\r\n".
            const std::string size_line = fmt::format("{:x}\r\n", n);
            const std::array<asio::const_buffer, 3> pieces{asio::buffer(size_line), payload,
                                                           asio::buffer("\r\n", 2)};
            std::tie(ec, std::ignore) = co_await asio::async_write(socket, pieces, use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(socket, payload, use_tuple);
        }
        if (ec) {
            co_return false;
        }
        sent += n;
        body_bytes.fetch_add(n, std::memory_order_relaxed);
        // Recorded under the lock, only with send_buffer, after the write completed.
        if (options.send_buffer) {
            std::lock_guard lock(mutex);
            this->sent.push_back({connection_id, std::chrono::steady_clock::now(), n});
        }
    }
    // An early close ends the connection whatever keep_alive says.
    if (plan.close_after && *plan.close_after < plan.length) {
        co_return false;
    }
    // The last chunk carries no trailers.
    if (plan.chunked) {
        if (auto [ec, n] =
                co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
            ec) {
            co_return false;
        }
    }
    co_return plan.keep_alive;
}

}  // namespace quillmar::test
