/*
 * Parses and builds pieces of HTTP/1.x messages for tests: a request head split into method,
 * target, version and headers, case-insensitive header lookup and replacement, token search in
 * comma lists, percent-decoding, a decision on one byte range against a known size, a GMT date
 * string, a content type from a file name's ending, and a reason phrase for a status. The
 * functions keep no shared state. parse_request_head fills the Headers list that find_header and
 * set_header later read and change. trim and parse_number are the helpers the parsers are built
 * on.
 */
#include "tests/support/http_message.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace quillmar::test::http {
namespace {

// Strips only spaces and tabs from both ends, so a stray CR or other whitespace stays in the
// result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

using base::is_http_token_char;

// Digits only; saturates at the largest value rather than wrapping, so a huge first byte is
// still "past the end" and a huge last byte is still "to the end".
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test is true exactly when value * 10 + digit would pass max, so twenty nines give
        // max instead of a wrapped small number.
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
    RequestHead out;
    auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = head.substr(0, line_end);
    // sp1 is the first space and sp2 the last; equal positions mean the line has only one space
    // and cannot split into three parts.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return std::nullopt;
    }
    out.method = std::string(line.substr(0, sp1));
    // Everything between the first and last space becomes the target, so a target with an inner
    // space is caught by the find(' ') check below.
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.version = std::string(line.substr(sp2 + 1));
    if (out.method.empty() ||
        !std::all_of(out.method.begin(), out.method.end(), is_http_token_char) ||
        out.target.empty() || out.target.find(' ') != std::string::npos ||
        !out.version.starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    // Header lines run until an empty line. If the text ends right after a header's CRLF with no
    // empty line, the loop simply ends and the head is still accepted.
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view header = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        if (header.empty()) {
            break;
        }
        const auto colon = header.find(':');
        // A colon at position 0 would mean an empty header name.
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        const std::string_view name = header.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_http_token_char)) {
            return std::nullopt;
        }
        // Repeated names are kept in arrival order, and only the value is trimmed.
        out.headers.emplace_back(std::string(name), std::string(trim(header.substr(colon + 1))));
    }
    return out;
}

using base::ascii_iequals;

// With repeated names the first match wins, compared without regard to ASCII case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void set_header(Headers& headers, std::string_view name, std::string_view value) {
    // Drops every header with this name in any case, then appends one. An empty value therefore
    // only removes the header.
    std::erase_if(headers, [&](const auto& header) { return ascii_iequals(header.first, name); });
    if (!value.empty()) {
        headers.emplace_back(std::string(name), std::string(value));
    }
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Each comma-separated item is trimmed before comparing, so "keep-alive, Upgrade" contains
        // "upgrade".
        const auto item = trim(list.substr(0, comma));
        if (ascii_iequals(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%'. In "a%4" (size 3) at i = 1, i + 2 = 3 is not below
        // 3, so decoding fails.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = base::hex_digit_value(text[i + 1]);
        const int low = base::hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Any byte value can come out, including a NUL from "%00".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

RangeDecision decide_range(std::string_view range, std::uint64_t size) {
    using Kind = RangeDecision::Kind;
    range = trim(range);
    constexpr std::string_view unit = "bytes=";
    // Anything but a "bytes=" unit (any case) gives a default-built decision, as do a list of
    // ranges and a missing dash.
    if (range.size() < unit.size() || !ascii_iequals(range.substr(0, unit.size()), unit)) {
        return {};
    }
    range.remove_prefix(unit.size());
    if (range.find(',') != std::string_view::npos) {
        return {};
    }
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) {
        return {};
    }
    const auto first_text = trim(range.substr(0, dash));
    const auto last_text = trim(range.substr(dash + 1));
    if (first_text.empty()) {
        // Suffix: the last n bytes.
        const auto n = parse_number(last_text);
        if (!n) {
            return {};
        }
        // A zero-length suffix or an empty resource cannot be served.
        if (*n == 0 || size == 0) {
            return {Kind::unsatisfiable};
        }
        // Suffix longer than the size is clamped. With size 1000, "-300" gives 700..999 and
        // "-5000" gives 0..999.
        return {Kind::partial, size - std::min(*n, size), size - 1};
    }
    const auto first = parse_number(first_text);
    if (!first) {
        return {};
    }
    // An open end such as "500-" runs to the last byte. With size 1000 that is 500..999.
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (!last_text.empty()) {
        const auto parsed = parse_number(last_text);
        // A last byte before the first gives the default decision, not an unsatisfiable one.
        if (!parsed || *parsed < *first) {
            return {};
        }
        last = *parsed;
    }
    // A first byte at or past the end, like "1000-" with size 1000, cannot be served.
    if (*first >= size) {
        return {Kind::unsatisfiable};
    }
    return {Kind::partial, *first, std::min(last, size - 1)};
}

std::string http_date(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    // Breaks the time down in UTC, matching the literal "GMT" in the format.
    gmtime_r(&seconds, &parts);
    // Names come from fixed English tables rather than the locale, so the output does not depend
    // on the process's language settings.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                  parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

std::string content_type_for(std::string_view file_name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".m3u", "audio/mpegurl"},
        {".ts", "video/mp2t"},
        {".m4s", "video/iso.segment"},
        {".mp4", "video/mp4"},
        {".m4a", "audio/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},
        {".json", "application/json"},
        {".html", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".zip", "application/zip"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
    };
    for (const auto& [extension, type] : types) {
        // The strict > means a name that is only the ending, such as ".mp4", is not matched. The
        // comparison ignores ASCII case, so "CLIP.MP4" gives video/mp4.
        if (file_name.size() > extension.size() &&
            ascii_iequals(file_name.substr(file_name.size() - extension.size()), extension)) {
            return std::string(type);
        }
    }
    // Unknown or missing endings fall back to a generic binary type.
    return "application/octet-stream";
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // Any status not listed gets the placeholder phrase "Status".
            return "Status";
    }
}

}  // namespace quillmar::test::http
