#pragma once
// Inside the HTTP client: one libcurl multi handle per io_context (a "core"), driven from Asio.
//
// Each multi handle belongs to its own strand: every curl call for it runs there, and curl's
// socket and timer callbacks (which curl invokes from inside those calls) only record what curl
// wants and queue Asio waits; they never call back into curl. The runtime gives each of its
// threads an io_context of its own, so a request runs on the thread of the task that made it,
// and different tasks' connections are served by different threads at once. Sockets
// are watched through descriptors on dup()ed file descriptors, so Asio never closes a socket
// that curl owns; a watch lives until curl closes its socket, so a paused transfer does not
// register its socket anew. Curl does not tell of every socket it closes (the close-socket
// callback is skipped for some, such as one whose connect timed out), so a watch also knows its
// socket by identity: one whose socket is gone is dropped when a transfer ends, and a new
// socket that got the old one's number is never watched through the old copy. Body data is handed
// to the consumer through a buffer guarded by the transfer's lock; once it holds a whole block the
// write callback pauses the transfer until the consumer takes that block.
//
// Thread affinity: CurlMultiCore's public members may be called from any thread; they post to
// the strand. Transfer fields are either immutable after creation, guarded by `queue`'s mutex,
// or touched on the strand only (marked so).

#include "core/async/clock.hpp"
#include "core/async/wait_queue.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_types.hpp"

#include <curl/curl.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmar::core::http_detail {

// Receive buffer of one transfer inside curl: the most one socket read takes. Larger reads cost
// fewer system calls and wake-ups per byte; every transfer holds one, so it also sets the
// memory a connection costs.
inline constexpr long kCurlBufferSize = 256 * 1024;
// The receive buffer of a transfer paced at `rate` bytes a second: what one socket read may take
// beyond what the pace allows, so a sixteenth of a second's worth, within curl's bounds.
long limited_buffer_size(std::uint64_t rate);
// The receive window asked for a connection whose part of a limit of `limit_rate` bytes a second
// is `connection_rate` (0: none, the system's own growing buffer), over a path of round trip
// `rtt`, grown `growth` times. What the kernel takes for the connection beyond what the pace
// lets through is bounded by it, and the rate by it over the round trip and the reader's delay:
// so a round trip and a sixteenth of a second's worth (the pace reads about that often), doubled
// for each growth, at most a second's worth (and the system's most), at least the system's
// least. In the connection's `first_second` its part of 128 KiB at most: the limit's first second
// then takes little more than its allowance, and the window grows after it where the path needs.
int receive_window(std::uint64_t connection_rate, std::uint64_t limit_rate, Duration rtt,
                   unsigned growth, bool first_second);
// The buffer given back to a socket sized under a limit once it serves a request without one:
// the kernel no longer grows a buffer that was set, so a generous one (capped by the system).
inline constexpr int kUnlimitedReceiveBuffer = 4 * 1024 * 1024;
struct ClientConfig {
    // The configured proxy address; when set, the environment is not consulted.
    std::optional<std::string> proxy;
    // Proxies from the environment (normalised addresses; empty when unset or unusable).
    std::string env_http_proxy;
    std::string env_https_proxy;
    std::string env_all_proxy;
    std::vector<std::string> no_proxy;  // host suffixes; "*" means every host
    std::optional<std::string> ca_file;

    // The proxy address for a request to `scheme`://`host` ("" for none).
    std::string proxy_for(std::string_view scheme, std::string_view host) const;
};

class CurlMultiCore;

// Body bytes that arrived and were not taken yet, in blocks of the request's block size (every
// block but the last is full up to less than one of curl's pieces). Blocks are handed to the
// consumer whole and the consumer's emptied buffers go back to a pool shared by all transfers, so a
// steady transfer neither copies twice nor touches fresh memory. Guarded by the transfer's lock.
//
// A block is what the client holds for a consumer before it pauses the transfer. Curl hands
// each read over in pieces of at most 16 KiB; a piece that does not fit in the block filling
// starts the next one, and the pause comes once a block's worth has arrived, so the rest of
// that read goes on into the next block: at most one block and one read (kCurlBufferSize)
// wait. A consumer slower than the network pauses the transfer once per block whatever the
// limit, so a limit above one block would only hold more memory.
class BodyQueue {
  public:
    explicit BodyQueue(std::size_t block_size);
    BodyQueue(const BodyQueue&) = delete;
    BodyQueue& operator=(const BodyQueue&) = delete;
    ~BodyQueue();

    std::size_t block_size() const { return block_size_; }
    void append(const char* data, std::size_t len);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Moves the first block into `out`: whole when `out` is empty (its old storage goes back to
    // the pool), else by appending. Returns the number of bytes moved.
    std::size_t take(std::vector<char>& out);

    // Empty buffers with room for `size` bytes, kept across transfers (any thread).
    static std::vector<char> acquire_block(std::size_t size);
    static void release_block(std::vector<char>&& block);
    // Bytes of empty blocks kept for reuse right now.
    static std::size_t pooled_bytes();

  private:
    std::size_t block_size_;
    std::deque<std::vector<char>> blocks_;
    std::size_t size_ = 0;
};

struct Transfer {
    explicit Transfer(std::size_t body_block_size) : body(body_block_size) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Immutable after creation.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string proxy;  // the proxy address the request goes through ("" for none)
    std::weak_ptr<CurlMultiCore> core;
    std::shared_ptr<BodyPace> pace;  // none: not paced

    // Guarded by queue->mutex(); queue->notify_all() after a change a waiter may care about.
    std::shared_ptr<core::detail::WaitQueue> queue = core::detail::WaitQueue::make();
    bool head_done = false;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    BodyQueue body;
    std::size_t wanted = 1;            // the waiting consumer wakes once this much has arrived
    std::int64_t last_arrival_ns = 0;  // clock-seam time of the last body byte
    std::uint64_t received = 0;        // body bytes that arrived so far, taken or not
    bool paused = false;  // a whole block waits; the consumer's take resumes the transfer
    bool pacing = false;  // the pace holds the transfer back; its timer resumes it
    bool finished = false;
    CURLcode result = CURLE_OK;
    long os_errno = 0;  // the system's error of the last connect, when curl reports one

    // Set (by curl, on the strand) when it opens a socket for this transfer: the request did
    // not go out on a pooled connection.
    std::atomic<bool> opened_connection{false};

    // Strand only.
    curl_socket_t socket = CURL_SOCKET_BAD;  // the socket curl last watched for it
    SteadyTime held_at{};                    // when the pace last made it wait
    SteadyTime window_looked_at{};           // when its socket's window was last looked at
    bool in_multi = false;
    bool aborted = false;
    std::uint16_t parsing_status = 0;
    std::vector<std::pair<std::string, std::string>> parsing_headers;
    std::optional<asio::steady_timer> pace_timer;
    std::vector<CancelRegistration> pace_changes;
};

// Body bytes curl has handed over to all transfers of the process so far (taken from the
// network into the process, whether consumed yet or not). For tests and benchmarks.
std::uint64_t body_bytes_taken();

// Test seam: the next `count` sockets curl hands over are treated as if they could not be
// watched (as when dup() fails for want of descriptors). Any thread.
void fail_socket_watches_for_tests(int count);

// Test seam: the connection set-up limit of transfers made from now on (0: the usual 15 s).
void set_connect_timeout_for_tests(std::chrono::milliseconds limit);

// Socket watches alive in all multi handles of the process. For tests.
std::size_t socket_watches();

// Creates the easy handle of a GET for `url` with `headers` and the client's configuration;
// with `fresh_connection` it never goes out on a pooled connection. nullopt with a description
// when curl refuses an option.
std::pair<std::shared_ptr<Transfer>, std::string> make_transfer(
    const ClientConfig& config, const std::string& url, const std::string& proxy,
    const HeaderMap& headers, std::size_t body_block_size, bool fresh_connection = false,
    std::shared_ptr<BodyPace> pace = nullptr);

class CurlMultiCore : public std::enable_shared_from_this<CurlMultiCore> {
  public:
    explicit CurlMultiCore(asio::io_context& io);
    ~CurlMultiCore();
    CurlMultiCore(const CurlMultiCore&) = delete;
    CurlMultiCore& operator=(const CurlMultiCore&) = delete;

    // Adds the transfer to the multi handle (on the strand).
    void start(std::shared_ptr<Transfer> transfer);
    // Removes it at once when it is still running (its connection is closed) and drops it.
    void abort(std::shared_ptr<Transfer> transfer);
    // Resumes a transfer paused because its consumer lagged.
    void unpause(std::shared_ptr<Transfer> transfer);
    // Removes every transfer and releases every socket watch; used when the io_context goes.
    void shutdown_now();

    // Strand only, also inside curl's callbacks: holds the paused transfer of `easy` back for
    // the pace's `wait`, then lets it read on (unless its consumer lags).
    void hold_for_pace(CURL* easy, BodyPace::Wait wait);

    // The core of the io_context that runs the calling coroutine (created on first use).
    static std::shared_ptr<CurlMultiCore> for_context(asio::execution_context& ctx);

    // Strand only, also inside curl's callbacks: sizes the receive window of socket `s` to the
    // part of a limit that `transfer`'s pace gives it now and the path's round trip, grown while
    // the pace does not hold the transfer back (the window, not the limit, sets its rate then).
    // A socket sized before and now serving a request without a limit gets
    // kUnlimitedReceiveBuffer, and its connection is not pooled for later requests.
    void size_receive_buffer(Transfer& transfer, curl_socket_t s);

  private:
    struct SocketWatch;

    // Curl's callbacks: nothing may escape them into curl. A failure fails the transfer it
    // concerns instead (see fail_later).
    static int socket_callback(CURL* easy, curl_socket_t s, int what, void* userp,
                               void* socketp) noexcept;
    static int timer_callback(CURLM* multi, long timeout_ms, void* userp) noexcept;
    static int close_callback(void* clientp, curl_socket_t s) noexcept;

    void on_socket_event(const std::shared_ptr<SocketWatch>& watch, int event);
    // Closes the watch's copy of its socket and forgets it.
    void drop_watch(std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>>::iterator it);
    // Drops the watches whose sockets curl closed without telling.
    void drop_closed_watches();
    void on_timeout();
    // After every curl call on the strand: hands finished transfers over and applies the timer
    // curl asked for meanwhile.
    void after_curl();
    void arm_timer(long timeout_ms);
    // Queues the waits curl wants; `check` (CURL_POLL_* bits) also looks for readiness now.
    void arm(const std::shared_ptr<SocketWatch>& watch, int check);
    void check_completions();
    // Takes `easy` out of the multi handle and finishes its transfer with `code` (and `why` as
    // its error text when given); false when it is not one of ours.
    bool end_transfer(CURL* easy, CURLcode code, const char* why);
    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);
    // Inside a curl callback: ends `easy`'s transfer with `why` once curl has returned (curl's
    // handles must not be removed from inside its own calls).
    void fail_later(CURL* easy, const char* why) noexcept;
    void fail_pending();
    // Ends the pace's hold on `transfer` and resumes it when nothing else holds it.
    void end_pace_hold(const std::shared_ptr<Transfer>& transfer);
    static void stop_pace_hold(Transfer& transfer);

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::optional<asio::steady_timer> timer_;
    CURLM* multi_ = nullptr;
    bool shut_down_ = false;
    bool resuming_ = false;   // inside curl_easy_pause(CONT)
    long timer_wanted_ = -1;  // curl's last timer request (ms; -1: none)
    bool timer_changed_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::vector<std::pair<CURL*, const char*>> failing_;  // strand only; see fail_later
};

}  // namespace quillmar::core::http_detail
