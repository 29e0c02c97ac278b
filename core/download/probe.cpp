/*
 * Turns a download's stored headers into a request map and makes the one-byte ranged probe of a
 * link. build_request_headers trims and checks each header before it goes into the map. probe_http
 * sends "Range: bytes=0-0" and sorts the answer by status and Content-Range into a size and a
 * resumable flag. It takes the name, validators and type only from headers that pass
 * visible_header. content_range_start and content_range_total read the two ends of a Content-Range
 * value for the probe and for range checks elsewhere.
 */
#include "core/download/probe.hpp"

#include "base/ascii.hpp"
#include "core/async/clock.hpp"
#include "core/download/file_names.hpp"

#include <algorithm>

namespace quillmar::core {

namespace {

// Control bytes other than tab fail, and so does any byte above 126, UTF-8 included. An empty
// string passes, which is why an empty header value is accepted.
bool is_visible_or_tab(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126)))
            return false;
    }
    return true;
}

}  // namespace

std::expected<HeaderMap, DownloadError> build_request_headers(
    const std::vector<HttpHeader>& headers) {
    HeaderMap map;
    for (const auto& header : headers) {
        const auto name = base::ascii_trim(header.name);
        // A name that trims to nothing is refused like one holding a non-token character.
        if (name.empty() || !std::all_of(name.begin(), name.end(), base::is_http_token_char)) {
            return std::unexpected(DownloadError::invalid_header(header.name));
        }
        const auto value = base::ascii_trim(header.value);
        if (!is_visible_or_tab(value)) {
            return std::unexpected(DownloadError::invalid_header(header.name));
        }
        // Only the name is lowered, after the check; the value is kept trimmed but in its own
        // case.
        map.append(base::ascii_lower(name), std::string(value));
    }
    return map;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
    // The last slash is used, so "bytes 0-0/1234" leaves "1234" to parse.
    const auto slash = value.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return base::parse_decimal_u64(base::ascii_trim(value.substr(slash + 1)));
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    value = base::ascii_trim(value);
    // The unit check is case-sensitive: "Bytes 0-0/10" gives no start.
    if (!value.starts_with("bytes")) {
        return std::nullopt;
    }
    // "bytes 100-199/1000" leaves "100-199/1000"; the dash at 3 gives "100".
    value = base::ascii_trim(value.substr(5));
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    return base::parse_decimal_u64(base::ascii_trim(value.substr(0, dash)));
}

std::optional<std::string> visible_header(const HttpResponse& response, std::string_view name) {
    const auto value = response.header(name);
    if (!value || !is_visible_or_tab(*value)) {
        return std::nullopt;
    }
    return std::string(*value);
}

asio::awaitable<std::expected<ProbeResult, DownloadError>> probe_http(
    const HttpClient& client, std::string url, HeaderMap headers, std::shared_ptr<BodyPace> pace) {
    headers.set("range", "bytes=0-0");
    HttpRequest request{std::move(url), std::move(headers)};
    request.head_deadline = kDataDeadline;
    request.pace = std::move(pace);
    auto sent = co_await client.get(std::move(request));
    // A missing head becomes an Http send error, not a Timeout, so the caller sees the probe's own
    // message.
    if (!sent && sent.error().kind() == DownloadError::Kind::Timeout) {
        co_return std::unexpected(DownloadError::http(
            HttpError{HttpErrorKind::Send, false, "no response head within 30 seconds"}));
    }
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    HttpResponse& response = *sent;
    const auto status = response.status();

    ProbeResult result;
    result.final_url = response.url();
    const auto range = visible_header(response, "content-range");
    if (status == 416 && range && content_range_total(*range) == 0u) {
        // An empty file: a server that honours ranges cannot satisfy "bytes=0-0".
        result.size = 0;
    } else if (status < 200 || status > 299) {
        co_return std::unexpected(DownloadError::status(status));
    } else if (status == 206 && response.content_encoded()) {
        // Compressed bytes of a range: the server does not honour ranges, and what it would
        // send for the whole file is not known.
    } else if (status == 206) {
        // A range must say where it starts: one that does not is taken like none at all.
        if (range && content_range_start(*range) == 0u) {
            // "bytes 0-0/1234" gives size 1234; a start other than 0 or an unreadable total leaves
            // the size unknown.
            result.size = content_range_total(*range);
        }
        // Resumable only with a known total, so a 206 without one counts as not resumable.
        result.resumable = result.size.has_value();
    } else {
        // Any other 2xx takes Content-Length as the size, which may be absent, and stays not
        // resumable.
        result.size = response.content_length();
    }
    const auto disposition = visible_header(response, "content-disposition");
    result.file_name = file_name_from_url(
        disposition ? std::optional<std::string_view>(*disposition) : std::nullopt,
        result.final_url);
    result.etag = visible_header(response, "etag");
    result.last_modified = visible_header(response, "last-modified");
    result.content_type = visible_header(response, "content-type");
    co_return result;
}

}  // namespace quillmar::core
