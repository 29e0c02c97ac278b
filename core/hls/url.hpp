#pragma once
// The few URL operations the HLS code needs: parse an absolute URL into its normalised text,
// resolve a reference against a base the way a browser resolves a link, and read the parts
// that decide names and where request headers may go. Errors carry the parser's description.
#include <expected>
#include <string>
#include <string_view>

namespace quillmar::core::hls {

// The normalised text of an absolute URL with a host (lower-case scheme and host, no default
// port, dot segments removed, unsafe characters percent-encoded).
std::expected<std::string, std::string> normalize_url(std::string_view text);

// `reference` resolved against `base` (which must be absolute): absolute references stay,
// "//host/..." keeps the base's scheme, "/path" keeps scheme, host and port, a relative path
// replaces the base's last path segment and drops its query, "#x" keeps everything but the
// fragment. The result is normalised like normalize_url.
std::expected<std::string, std::string> resolve_url(std::string_view base,
                                                    std::string_view reference);

// "http" or "https" (after normalisation); anything else is refused for requests.
bool is_http_url(std::string_view normalized_url);

// Scheme, host and port of a normalised URL ("https://example.com:8443"); empty when it
// does not parse. Two URLs with equal origins may share credentials-like headers.
std::string url_origin(std::string_view url);

// The path of a URL without query and fragment ("/a/b.m3u8"); empty when it does not parse.
std::string url_path(std::string_view url);

}  // namespace quillmar::core::hls
