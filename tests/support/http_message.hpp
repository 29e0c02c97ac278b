#pragma once
// Pure helpers of the test server: request-head parsing, byte ranges, dates, content types.
// Internal to tests/support, but plain functions over values so they are tested alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/test_server.hpp"

namespace quillmar::test::http {

struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    Headers headers;
};

// Parses "METHOD target HTTP/x.y\r\n(Name: value\r\n)*\r\n". Empty on malformed input.
std::optional<RequestHead> parse_request_head(std::string_view head);

bool iequals(std::string_view a, std::string_view b);
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Replaces every header named `name` by one with `value`; an empty value only removes.
void set_header(Headers& headers, std::string_view name, std::string_view value);
// Does the comma-separated header value list contain `token` (case-insensitive)?
bool has_token(std::string_view list, std::string_view token);

// Decodes %XX escapes; empty when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

struct RangeDecision {
    enum class Kind { full, partial, unsatisfiable };
    Kind kind = Kind::full;
    std::uint64_t first = 0;  // inclusive
    std::uint64_t last = 0;   // inclusive
};

// What a single-range server answers to `range` (the Range header's value) for a resource of
// `size` bytes. A value that does not parse, another unit, several ranges, or last < first
// are ignored (full). A start at or past the end, a zero suffix, or any range on an empty
// resource cannot be satisfied. An end past the resource is cut to its last byte.
RangeDecision decide_range(std::string_view range, std::uint64_t size);

// "Wed, 01 Jan 2025 00:00:00 GMT"
std::string http_date(std::chrono::system_clock::time_point time);

// Content type by file extension; application/octet-stream when unknown.
std::string content_type_for(std::string_view file_name);

std::string_view reason_phrase(int status);

}  // namespace quillmar::test::http
