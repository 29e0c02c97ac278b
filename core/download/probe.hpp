#pragma once
// The one-byte ranged probe of a plain link (size, byte-range support, validators, type, final
// URL, suggested name) and the conversion of a download's stored headers into a request map.
//
// probe_http is a coroutine on the engine runtime; the rest is pure (any thread).

#include "core/errors/download_error.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_types.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::core {

struct ProbeResult {
    std::optional<std::uint64_t> size;
    std::string final_url;
    std::string file_name;  // sanitised, never empty
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_type;
    bool resumable = false;  // the server answered 206 with a total length
};

// Trims and checks every header: the name must be an HTTP token (stored in lower case), the
// value tab or visible ASCII only (an empty value is fine). InvalidHeader with the name as
// given on the first bad one. Repeated names keep all values in order.
std::expected<HeaderMap, DownloadError> build_request_headers(
    const std::vector<HttpHeader>& headers);

// The total of a Content-Range value ("bytes 0-0/1234" -> 1234); none for "*", empty, or
// anything but an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> content_range_total(std::string_view value);
// The first byte of a Content-Range value ("bytes 100-199/1000" -> 100).
std::optional<std::uint64_t> content_range_start(std::string_view value);

// A header text of visible ASCII and tabs only; none otherwise (and when absent).
std::optional<std::string> visible_header(const HttpResponse& response, std::string_view name);

// The deadline for a response head or for the next piece of a body.
inline constexpr std::chrono::seconds kDataDeadline{30};

// GET with "Range: bytes=0-0" and the given headers. Http (request failed or no head within the
// data deadline) or Status (outside 200-299) errors. A 416 answer with "bytes */0" is an empty
// file: size 0, not resumable. Under a limit `pace` sizes the connection's socket before it opens,
// so a download that goes on over it starts within its part of the limit.
asio::awaitable<std::expected<ProbeResult, DownloadError>> probe_http(
    const HttpClient& client, std::string url, HeaderMap headers,
    std::shared_ptr<BodyPace> pace = nullptr);

}  // namespace quillmar::core
