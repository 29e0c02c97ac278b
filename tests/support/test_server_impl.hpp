#pragma once
// Inside of TestServer: the state shared by its threads (under `mutex`), and the response
// plan that the planning step hands to the sending coroutine.
// A standard header first: Asio decides how it allocates from the library's configuration
// macros, and every file of a program must decide alike.
#include <cstddef>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/http_message.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::test {

struct Resource {
    enum class Kind { generated, body, file, redirect };
    Kind kind = Kind::body;
    std::uint64_t size = 0;  // generated
    std::uint64_t seed = 0;  // generated
    std::string body;        // body; redirect: Location
    std::filesystem::path file;
    int redirect_status = 0;
    ResourceOptions options;
};

// Per path: its resource, faults and counters. Entries are never erased, so a pointer to one
// stays valid for the server's life.
struct PathState {
    std::optional<Resource> resource;
    std::vector<Fault> faults;
    std::uint32_t requests = 0;
    std::size_t in_flight = 0;
    std::size_t peak_in_flight = 0;
};

struct Directory {
    std::string prefix;
    std::filesystem::path folder;
};

// Everything the sender needs, decided under the lock from one request.
struct Plan {
    enum class BodyKind { none, text, generated, file };
    std::string head;  // status line and headers, ending with the blank line
    BodyKind body_kind = BodyKind::none;
    std::string text;
    std::uint64_t seed = 0;
    std::filesystem::path file;
    std::uint64_t offset = 0;  // first byte of the resource to send
    std::uint64_t length = 0;  // bytes to send (0 for HEAD)
    bool chunked = false;
    bool keep_alive = true;
    bool never_answer = false;
    std::optional<std::uint64_t> close_after;
    std::optional<std::chrono::milliseconds> stall_for;
    std::optional<std::uint64_t> stall_after;
    std::optional<std::uint64_t> throttle;
    std::uint64_t throttle_after = 0;  // body bytes sent at full speed before the throttle
    std::optional<std::string> extra_after_body;
};

struct TestServer::Impl {
    explicit Impl(TestServerOptions options);
    ~Impl();

    // --- shared state, under `mutex` ---
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::string, PathState, std::less<>> paths;
    std::vector<Directory> directories;
    std::vector<RecordedRequest> records;
    std::uint64_t next_index = 0;
    std::size_t in_flight = 0;
    std::size_t peak_in_flight = 0;
    std::size_t open_connections = 0;
    std::size_t peak_open_connections = 0;
    std::size_t accepted = 0;
    std::atomic<std::uint64_t> body_bytes{0};
    std::atomic<bool> hold_connections{false};
    std::vector<SentPiece> sent;  // with options.send_buffer

    PathState& path_state(std::string_view path);  // caller holds the lock
    // Sets the resource at `path`, dropping its faults. Locks `mutex`.
    void put(std::string_view path, Resource resource);

    // Records the request and decides the answer. Locks `mutex`. `state` receives the path's
    // entry so the caller can count the request as in flight there.
    Plan plan(http::RequestHead head, std::string body, std::uint64_t connection_id,
              PathState*& state);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::uint64_t connection_id);
    asio::awaitable<void> hold(asio::ip::tcp::socket socket);
    // Sends the response; false when the connection must end afterwards. `leftover` is sent
    // before the head (bytes an earlier response left behind on the connection).
    asio::awaitable<bool> send(asio::ip::tcp::socket& socket, const Plan& plan,
                               const std::string& leftover, std::uint64_t connection_id);

    TestServerOptions options;
    std::uint16_t port = 0;
    std::unique_ptr<asio::io_context> context;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
};

}  // namespace quillmar::test
