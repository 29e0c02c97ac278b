#pragma once
// The engine's one HTTP client: HTTP/1.1 over TCP or TLS 1.2+, connection reuse, redirects
// (at most 10), proxies (HTTP CONNECT, SOCKS4/4a/5/5h) from the proxy setting or, when none is
// set, from the environment variables (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, each in
// either case). A fixed browser User-Agent and "Accept: */*" go with every request unless the
// request carries its own, and "Accept-Encoding: identity" with every request (bodies are never
// decoded). No cookie store, connection set-up limit 15 s, and
// the response head's deadline when a request sets one; callers impose their other deadlines.
//
// Requests are coroutines: `get` resolves once the response head has arrived; the body is then
// taken piece by piece with `wait_body` / `take_body`. While the body is not taken the transfer
// is paused, so a slow consumer holds at most one block (256 KiB unless the request asks for
// another size) and the rest of one socket read per request. Dropping the response aborts the
// transfer at once.
//
// Redirects are followed by the client itself so that headers bound to the link's site
// (Cookie, Referer, Authorization) never travel to another origin (scheme, host or port).
// Only http and https URLs are requested, first and after every redirect.
//
// Thread affinity: HttpClient is a cheap shared handle usable from any task at once; an
// HttpResponse belongs to one task at a time. Requests must run on an asio::io_context
// executor (the engine runtime); each io_context drives its own transfers.

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/errors/download_error.hpp"
#include "core/http/http_types.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::core {

namespace http_detail {
struct Transfer;
struct ClientConfig;
}  // namespace http_detail

// Sets up the HTTP library for the process; later calls do nothing. Whatever keeps threads that
// use the client until exit calls it before it is created, so that it is torn down before the
// library's own clean-up at exit (threads leaving after that leak their TLS state).
void init_http_library();

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/143.0.0.0 Safari/537.36";

struct HttpClientOptions {
    // Trust this PEM bundle instead of the system's public roots. For tests with a local CA.
    std::optional<std::filesystem::path> ca_file;
};

// Paces a response body as it comes off the network (a speed limit). The client charges every
// piece curl hands over as it arrives; while the pace says to wait, the transfer is paused and
// reads nothing from its socket, so no more than one small receive buffer beyond what the pace
// allows is ever taken. Any thread.
class BodyPace {
  public:
    struct Wait {
        Duration wait;  // on the clock seam
        // Fire at the next change of a rate the wait was computed at: the transfer reads on then
        // (a change forgets the debt). Taken before the charge, so no change goes unnoticed.
        std::vector<CancellationToken> changes;
    };
    virtual ~BodyPace() = default;
    // The slowest rate in force (bytes a second), 0 for none. A request made under a rate reads
    // its socket in small pieces.
    virtual std::uint64_t rate() const = 0;
    // This connection's part of that rate (bytes a second), 0 for none. The client sizes the
    // socket's receive window to it and the path's round trip, so the kernel takes little more
    // for the connection than the pace lets through, from the moment the connection opens and
    // again whenever the part changes; the window grows while the pace holds nothing back.
    virtual std::uint64_t connection_rate() const { return rate(); }
    // Charges `n` bytes that just arrived; how long the transfer waits before it reads on, or
    // nothing. Without a rate in force it costs an atomic read per limit and never waits.
    virtual std::optional<Wait> charge(std::uint64_t n) = 0;
};

// The blocks a response body is handed over in unless a request asks for others.
inline constexpr std::size_t kBodyBlockSize = 256 * 1024;

struct HttpRequest {
    std::string url;
    HeaderMap headers;
    // The size of the blocks take_body hands the body over in, which is also the most the client
    // holds for a consumer before it pauses the transfer. Larger blocks cost fewer hand-overs
    // (and writes) per byte and more memory per connection.
    std::size_t body_block_size = kBodyBlockSize;
    // How long each response head may take (on the clock seam); none: no limit. A request that
    // went out on a pooled connection and gets no head in time is sent once more over a new
    // one: a server may keep a connection open and stop answering on it.
    std::optional<Duration> head_deadline;
    // Send it over a new connection rather than a pooled one (e.g. after a pooled connection
    // turned out slow).
    bool fresh_connection = false;
    // The pace of the body as it arrives (a speed limit); none: as fast as the consumer takes it.
    std::shared_ptr<BodyPace> pace;
};

class HttpResponse {
  public:
    HttpResponse() = default;
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    // Aborts the transfer when it has not finished.
    ~HttpResponse();

    std::uint16_t status() const { return status_; }
    // The URL that answered, after redirects, in normalised form.
    const std::string& url() const { return url_; }
    // Response headers in arrival order; names in lower case, values as sent (outer blanks
    // removed).
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The first value of header `name` (any case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The declared Content-Length, when there is one, it is a number and no Transfer-Encoding
    // (chunked framing) overrides it.
    std::optional<std::uint64_t> content_length() const;
    // Whether the body comes in a content coding (a Content-Encoding other than identity): its
    // bytes are then not the resource's bytes, and a range of them means nothing.
    bool content_encoded() const;

    enum class BodyState {
        Data,     // bytes were moved into `out`
        Pending,  // nothing has arrived since the last take
        End,      // the body is complete and everything was taken
        Failed    // reading the body failed; see body_error()
    };
    // Moves body bytes that have arrived into `out`: the oldest received block (up to the
    // request's body_block_size) per call, handed over whole when `out` is empty (so the common
    // case copies nothing, and out's old storage is reused), appended otherwise. Answers Pending
    // while fewer than `min_bytes` (capped at one block) have arrived and the body goes on, so a
    // consumer that asks for whole blocks never gets the one still filling. Call again while it
    // answers Data to take everything that has arrived.
    BodyState take_body(std::vector<char>& out, std::size_t min_bytes = 1);
    // Completes when take_body(out, min_bytes) would not answer Pending: once at least
    // `min_bytes` (capped at one block) have arrived, or the body ended or failed. Takes
    // nothing, so it can lose a race (a deadline, a cancellation token) without losing data.
    // Cancellable.
    asio::awaitable<void> wait_body(std::size_t min_bytes = 1);
    // When the last body byte (or the head) arrived, on the clock seam's monotonic clock.
    SteadyTime last_arrival() const;
    // Body bytes that have arrived so far, whether taken yet or not.
    std::uint64_t body_received() const;
    // The failure after take_body answered Failed: an Http error of the body kind.
    DownloadError body_error() const;

    // Reads the whole remaining body, failing with `too_large` once more than `limit` bytes
    // have arrived. No deadline of its own.
    asio::awaitable<std::expected<std::vector<char>, DownloadError>> read_to_end(
        std::uint64_t limit, DownloadError too_large);

  private:
    friend class HttpClient;
    std::shared_ptr<http_detail::Transfer> transfer_;
    std::uint16_t status_ = 0;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

class HttpClient {
  public:
    HttpClient() = default;

    // Sends a GET for `request.url` with its headers, follows redirects and returns once the
    // final response head has arrived (any status). Http errors: Build (an unusable URL or
    // scheme), Send (connect, TLS, proxy, or a failure before the head), Redirect (more than 10,
    // or a Location that cannot be followed); Timeout when a head missed the request's deadline.
    asio::awaitable<std::expected<HttpResponse, DownloadError>> get(HttpRequest request) const;

    // The proxy requests go through when nothing else decides (the configured proxy URL, or
    // empty when none is configured). For tests and diagnostics.
    std::string configured_proxy() const;
    // The proxy that a request for `url` would use ("" for none).
    std::string proxy_for(std::string_view url) const;

    explicit operator bool() const noexcept { return config_ != nullptr; }

  private:
    friend std::expected<HttpClient, DownloadError> build_http_client(
        std::optional<std::string_view>, HttpClientOptions);
    std::shared_ptr<const http_detail::ClientConfig> config_;
};

// Gives a buffer that take_body filled back to the client, whose later bodies then reuse its
// memory instead of touching fresh pages. Optional; any thread.
void recycle_body_buffer(std::vector<char>&& buffer);

// Builds the client from the proxy setting (absent, empty or blank: none, so the environment
// variables apply). An unusable proxy text fails with an Http error
// ("network error: builder error: ...").
std::expected<HttpClient, DownloadError> build_http_client(std::optional<std::string_view> proxy,
                                                           HttpClientOptions options = {});

// The proxy address for a proxy text: an absolute URL with a host, else the text with
// "http://" in front; socks schemes default to port 1080, http to 80, https to 443.
// Refuses a scheme other than http, https, socks4, socks4a, socks5 and socks5h. The error text
// describes why the text is not usable.
std::expected<std::string, std::string> proxy_address(std::string_view text);

}  // namespace quillmar::core
