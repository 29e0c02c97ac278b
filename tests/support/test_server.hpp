#pragma once
// A loopback HTTP/1.1 server for tests, with faults scripted as data.
//
//     quillmar::test::TestServer server;                        // 127.0.0.1, free port
//     server.serve_generated("/file.bin", 10 << 20, /*seed=*/7);
//     server.add_fault("/file.bin", {.request = 2, .only = true, .close_after_bytes = 1000});
//     download(server.url("/file.bin"));
//     EXPECT_EQ(sha256_file(out), content_sha256(7, 10 << 20));
//     EXPECT_EQ(server.requests_for("/file.bin").size(), 3u);
//
// Every resource answers GET and HEAD with Content-Length, Accept-Ranges: bytes, ETag,
// Last-Modified and Content-Type, honours one byte range (`bytes=a-b`, `bytes=a-`, `bytes=-n`:
// 206 with "Content-Range: bytes a-b/total"; 416 with "Content-Range: bytes */total" when the
// range cannot be satisfied, which includes any range on an empty resource) and If-Range
// (a strong ETag or the exact Last-Modified; a mismatch answers 200 with the whole body).
// A Range header that does not parse, or that names several ranges, is ignored (200).
// Connections are persistent (HTTP/1.1) unless the request says "Connection: close" or is
// HTTP/1.0 without keep-alive. Unknown paths answer 404. A request body announced by
// Content-Length is read and recorded; chunked request bodies are refused with 501.
//
// Paths are matched without the query string and percent-decoded ("/a%20b?x=1" is the
// resource "/a b"); RecordedRequest::target keeps what the client sent.
//
// Threads: the server runs on its own threads; every public member may be called from any
// thread, also while requests are being served (changes apply to the next request).
// The destructor closes every connection, stops and joins the threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted misbehaviour. It applies to the `request`-th request to its path (counting
// from 1, all methods) and, unless `only`, to every later one. Several faults may match the
// same request: their settings combine, a later-added fault winning where both set a field.
// Build with designated initialisers (so the fields keep their order; new ones go last):
//     {.request = 1, .only = true, .status = 503, .retry_after = "2"}
//     {.request = 3, .new_seed = 99}                       // content changed from request 3 on
struct Fault {
    std::uint32_t request = 1;
    bool only = false;

    // Answer this status with a short text body instead of the resource (e.g. 503, 429, 500).
    std::optional<int> status;
    // Retry-After value sent with `status` (raw text: "3" or an HTTP date).
    std::optional<std::string> retry_after;

    // Send the head, then at most this many body bytes, then close the connection.
    std::optional<std::uint64_t> close_after_bytes;

    // Pause for `stall_for`: before the response head when `stall_after_bytes` is empty,
    // else after that many body bytes (mid-body). The connection stays open meanwhile.
    std::optional<std::chrono::milliseconds> stall_for;
    std::optional<std::uint64_t> stall_after_bytes;

    // Send the body at this many bytes per second on this connection.
    std::optional<std::uint64_t> throttle_bytes_per_second;

    // Answer a range request with 200 and the whole body.
    bool ignore_range = false;
    // Report a wrong Content-Range: both ends shifted by this many bytes (the body sent is
    // still the bytes actually asked for).
    std::optional<std::int64_t> content_range_shift;
    // Report this total in Content-Range instead of the real size.
    std::optional<std::uint64_t> content_range_total;

    // Send the body with "Transfer-Encoding: chunked" and no Content-Length.
    bool chunked = false;
    // Send no Content-Length and end the body by closing the connection.
    bool close_delimited = false;

    // From the matching request on, the content is generated from this seed: other bytes, an
    // other ETag and Last-Modified (generated resources only).
    std::optional<std::uint64_t> new_seed;
    // Likewise, a new size (generated resources only).
    std::optional<std::uint64_t> new_size;

    // Read the request head, then hold the connection open without answering or reading
    // further until the server stops.
    bool never_answer = false;

    // Extra response headers. One named like a header the server makes replaces it; an empty
    // value removes that header (e.g. {"Accept-Ranges", ""}, {"ETag", ""}).
    Headers headers;

    // Answer a range request with 206 but the whole body, and no Content-Range.
    bool whole_body_as_partial = false;

    // Send these bytes after the declared body and keep the connection open: the next response
    // on it then starts with them (a poisoned keep-alive connection). They go out when the
    // next request arrives, so the client has taken the connection back into its pool first.
    std::optional<std::string> extra_after_body;

    // Send the body gzip-compressed with "Content-Encoding: gzip", whatever the request's
    // Accept-Encoding says; a ranged answer keeps its Content-Range in uncompressed bytes and
    // compresses only the bytes of the range. Content-Length is the compressed length.
    bool gzip = false;

    // With `throttle_bytes_per_second`: the first this many body bytes go at full speed, only
    // the rest at the throttled pace (an answer that starts fast and then crawls).
    std::optional<std::uint64_t> throttle_after_bytes;

    // Answer a range request with 206 and as many bytes as it asks for, but the resource's first
    // bytes wherever the range starts (Content-Range still names the range asked for).
    bool range_from_start = false;
};

// Options of a served resource.
struct ResourceOptions {
    std::string content_type = "application/octet-stream";
    // Raw Content-Disposition value, sent as given ("attachment; filename=\"a b.zip\"").
    std::optional<std::string> content_disposition;
    // Raw ETag value including quotes; by default one is derived from the content.
    std::optional<std::string> etag;
    // Raw Last-Modified value; by default a fixed date (files: their modification time).
    std::optional<std::string> last_modified;
    // false: no Accept-Ranges header and every Range is ignored (200 with the whole body).
    bool accept_ranges = true;
    // Extra response headers, with the same replace/remove rule as Fault::headers.
    Headers headers;
};

// One request as it arrived.
struct RecordedRequest {
    std::uint64_t index = 0;            // arrival order over the whole server, from 0
    std::uint64_t connection_id = 0;    // connections numbered from 1 in accept order
    std::uint32_t number_for_path = 0;  // n-th request to this path, from 1 (faults count so)
    std::string method;                 // "GET", "HEAD", ...
    std::string target;                 // path and query as sent: "/a/b?x=1"
    std::string path;                   // "/a/b", percent-decoded; resources match on it
    std::string query;                  // "x=1" (without '?'), empty when none
    std::string version;                // "HTTP/1.1"
    Headers headers;                    // in arrival order, names as sent
    std::optional<std::string> range;   // the Range header's value when sent
    std::string body;                   // request body (Content-Length bodies only)
    std::chrono::steady_clock::time_point arrived;

    // Value of the first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct TestServerOptions {
    // Threads serving connections. Each connection is served by one coroutine; more threads
    // let benchmarks with many connections go past one core of content generation.
    unsigned threads = 2;
    // Size of one socket write of body data.
    std::size_t write_chunk = 256 * 1024;
    // When set: the send buffer (SO_SNDBUF) asked for each connection, body writes of at most
    // that size, and a record of each write as the kernel took it (sent_pieces), so what a
    // client lets the kernel take for it shows at the server.
    std::optional<int> send_buffer;
};

// Body bytes the kernel took from the server in one write (with TestServerOptions::send_buffer).
struct SentPiece {
    std::uint64_t connection_id = 0;
    std::chrono::steady_clock::time_point at;  // when the write completed
    std::uint64_t bytes = 0;
};

class TestServer {
  public:
    TestServer();
    explicit TestServer(TestServerOptions options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // base_url() + path_and_query; path_and_query starts with '/'.
    std::string url(std::string_view path_and_query) const;

    // --- resources (replacing whatever was at that path, and its faults) -------------------

    // `size` bytes generated from `seed` (see content.hpp). Default ETag "g-<seed>-<size>"
    // (quoted, numbers in hex) and a Last-Modified derived from the seed, so both change with
    // Fault::new_seed / new_size unless ResourceOptions fixes them.
    void serve_generated(std::string path, std::uint64_t size, std::uint64_t seed,
                         ResourceOptions options = {});
    // A fixed body (playlists, JSON feeds, pages).
    void serve_body(std::string path, std::string body,
                    std::string content_type = "text/plain; charset=utf-8",
                    ResourceOptions options = {});
    // One file, read at each request (its current size and content).
    void serve_file(std::string path, std::filesystem::path file, ResourceOptions options = {});
    // Every file below `folder` under the URL prefix `path_prefix` ("/media" serves
    // folder/x/y.ts as "/media/x/y.ts"). Percent-escapes are decoded; ".." is refused (404).
    // A path with its own resource takes precedence. Content type from the extension.
    void serve_directory(std::string path_prefix, std::filesystem::path folder);
    // A redirect: `status` (301, 302, 303, 307, 308) with "Location: <location>" as given
    // (relative or absolute). Chains are several redirects.
    void redirect(std::string path, int status, std::string location, Headers extra_headers = {});
    // Removes the resource (404 from now on) and its faults.
    void remove(std::string_view path);

    // --- faults --------------------------------------------------------------------------

    void add_fault(std::string_view path, Fault fault);
    // Answers the first statuses.size() requests to `path` with these statuses in order
    // (e.g. {503, 503}), then normally; `retry_after` goes with each of them when set.
    void status_sequence(std::string_view path, std::vector<int> statuses,
                         std::optional<std::string> retry_after = std::nullopt);
    void clear_faults(std::string_view path);
    // While on, new connections are accepted and then held open without reading a byte or
    // answering, until the server stops (connections accepted before are unaffected).
    // For read time-outs that must fire before any request reaches a path.
    void hold_new_connections(bool on);

    // --- records -------------------------------------------------------------------------

    std::vector<RecordedRequest> requests() const;
    // Requests whose path (without the query) equals `path`, in arrival order.
    std::vector<RecordedRequest> requests_for(std::string_view path) const;
    std::size_t request_count(std::string_view path) const;
    // Blocks until `count` requests to `path` have arrived (true) or `timeout` passes (false).
    bool wait_for_requests(std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Requests being answered right now (head read, response not finished), and the most
    // observed at once since start or reset_records(). By path, or over the whole server.
    std::size_t concurrent_requests(std::string_view path) const;
    std::size_t peak_concurrent_requests(std::string_view path) const;
    std::size_t concurrent_requests() const;
    std::size_t peak_concurrent_requests() const;
    // Open connections now, the most at once, and all ever accepted.
    std::size_t open_connections() const;
    std::size_t peak_open_connections() const;
    std::size_t accepted_connections() const;

    // Forgets recorded requests and peaks; request numbers for faults keep counting.
    void reset_records();

    // Body bytes written to sockets so far (all responses).
    std::uint64_t body_bytes_sent() const;
    // Every body write so far, in the order they completed (with TestServerOptions::send_buffer;
    // empty without). Not forgotten by reset_records.
    std::vector<SentPiece> sent_pieces() const;
    // Body bytes of the writes that completed from `from` on, before `to` (send_buffer only).
    std::uint64_t bytes_sent_between(std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::test
