#pragma once
// Absolute http(s) URLs: parsing, normalising, resolving a reference against a base, and the
// origin rule for headers that belong to one site. Built on libcurl's URL API.
//
// Pure: any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {

struct Url {
    std::string scheme;                 // lower case
    std::string host;                   // lower case; IPv6 in brackets
    std::optional<std::uint16_t> port;  // only when given and not the scheme's default
    std::string path;                   // begins with "/" for http(s)
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string user;
    std::string password;
    std::string text;  // the whole URL in normalised form

    // The port in use: the given one, else the scheme's default (80, 443, 1080 for socks).
    std::uint16_t effective_port() const;
};

enum class UrlErrorKind { NoScheme, NoHost, Invalid };
struct UrlError {
    UrlErrorKind kind = UrlErrorKind::Invalid;
    std::string message;
};

// Parses an absolute URL of any scheme libcurl can name (http, https, socks5h, ...).
std::expected<Url, UrlError> parse_url(std::string_view text);

// Resolves `reference` (absolute or relative) against `base`. Empty on failure.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

// Whether `a` and `b` share an origin: scheme, host and port (a default port given or left out
// alike). Headers bound to a site (Cookie, Referer, Authorization) go only to its own origin.
bool same_origin(const Url& a, const Url& b);

// Percent-decodes: "%" and two hex digits become that byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quillmar::core
