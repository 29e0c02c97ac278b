#pragma once
// Inside the HTTP client: one libcurl multi handle per io_context, driven from Asio.
//
// The multi handle belongs to a strand: every curl_multi_* call runs there, and curl's socket
// and timer callbacks (which curl invokes from inside those calls) only record what curl wants
// and arm Asio waits; they never call back into curl. Sockets are watched through descriptors
// on dup()ed file descriptors, so Asio never closes a socket that curl owns. Body data is
// handed to the consumer through a buffer guarded by the transfer's lock; when the consumer
// lags, the transfer is paused (CURL_WRITEFUNC_PAUSE) and resumed when it catches up.
//
// Thread affinity: CurlMultiCore's public members may be called from any thread; they post to
// the strand. Transfer fields are either immutable after creation, guarded by `queue`'s mutex,
// or touched on the strand only (marked so).

#include "core/async/clock.hpp"
#include "core/async/wait_queue.hpp"
#include "core/http/http_types.hpp"

#include <curl/curl.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmar::core::http_detail {

// Receive buffer of one transfer inside curl, and how much body the client holds for a consumer
// before it pauses the transfer. Curl reads up to 100 buffers in one call while the socket stays
// readable, so its buffer size bounds the burst a single call can deliver (about 3 MiB here).
inline constexpr long kCurlBufferSize = 32 * 1024;
inline constexpr std::size_t kPauseThreshold = 256 * 1024;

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

// Body bytes that arrived and were not taken yet, in blocks of about kBlockSize. Blocks are
// handed to the consumer whole and the consumer's emptied buffers come back for reuse, so a
// steady transfer neither copies twice nor touches fresh memory. Guarded by the transfer's lock.
class BodyQueue {
  public:
    static constexpr std::size_t kBlockSize = 256 * 1024;

    void append(const char* data, std::size_t len);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Moves the first block into `out`: whole when `out` is empty (its old storage is kept for
    // reuse), else by appending. Returns the number of bytes moved.
    std::size_t take(std::vector<char>& out);

  private:
    std::deque<std::vector<char>> blocks_;
    std::vector<std::vector<char>> free_;
    std::size_t size_ = 0;
};

struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Immutable after creation.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url;
    std::weak_ptr<CurlMultiCore> core;

    // Guarded by queue->mutex(); queue->notify_all() after a change a waiter may care about.
    std::shared_ptr<core::detail::WaitQueue> queue = core::detail::WaitQueue::make();
    bool head_done = false;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    BodyQueue body;
    std::size_t wanted = 1;            // the waiting consumer wakes once this much has arrived
    std::int64_t last_arrival_ns = 0;  // clock-seam time of the last body byte
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;

    // Strand only.
    bool in_multi = false;
    bool pause_requested = false;  // the body filled up during the last curl call
    bool aborted = false;
    std::uint16_t parsing_status = 0;
    std::vector<std::pair<std::string, std::string>> parsing_headers;
};

// Creates the easy handle of a GET for `url` with `headers` and the client's configuration.
// nullopt with a description when curl refuses an option.
std::pair<std::shared_ptr<Transfer>, std::string> make_transfer(const ClientConfig& config,
                                                                const std::string& url,
                                                                const std::string& proxy,
                                                                const HeaderMap& headers);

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

    // The core of the io_context that runs the calling coroutine (created on first use).
    static std::shared_ptr<CurlMultiCore> for_context(asio::execution_context& ctx);

  private:
    struct SocketWatch;

    static int socket_callback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
    static int timer_callback(CURLM* multi, long timeout_ms, void* userp);

    void on_socket_event(curl_socket_t s, int event);
    void on_timeout();
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void check_completions();
    // Pauses the transfers whose consumers fell behind during the last curl call.
    void apply_pauses();
    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::optional<asio::steady_timer> timer_;
    CURLM* multi_ = nullptr;
    bool shut_down_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace quillmar::core::http_detail
