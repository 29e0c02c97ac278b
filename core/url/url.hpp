#pragma once
// Absolute URLs: parsing, normalising, resolving a reference against a base, the origin of a
// URL and the headers bound to one origin. Built on libcurl's URL API.
//
// Every URL comes out in one normal form, the one a browser writes: controls and spaces around
// the text and tabs and line breaks inside it dropped, lower-case scheme and host, no default
// port, dot segments removed, and controls, blanks, quotes, angle brackets and non-ASCII bytes
// percent-encoded (also `{}` and backquote in the path; a backslash before the query reads as
// a slash). Percent escapes stay as written ("%2f" is not "%2F"): servers may compare them
// byte for byte, as signed links do.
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
    std::string text;  // the whole URL in normal form

    // The port in use: the given one, else the scheme's default (80, 443, 1080 for socks).
    std::uint16_t effective_port() const;
    // Scheme, host and port in use: "https://example.com:443".
    std::string origin() const;
};

enum class UrlErrorKind { NoScheme, NoHost, Invalid };
struct UrlError {
    UrlErrorKind kind = UrlErrorKind::Invalid;
    std::string message;
};

// Parses an absolute URL with a host, of any scheme libcurl can name (http, https, socks5h).
// A host that holds DEL, a C1 control or bytes that are not UTF-8 (raw or as escapes) is
// refused; a name in UTF-8 is kept as it is.
std::expected<Url, UrlError> parse_url(std::string_view text);

// `reference` resolved against `base` the way a browser resolves a link: absolute references
// stay, "//host/..." keeps the base's scheme, "/path" keeps scheme, host and port, a relative
// path replaces the base's last path segment and drops its query, "#x" keeps everything but
// the fragment, and an empty reference is the base without its fragment.
std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view reference);

// The same on texts: the normal form of `text`, and of `reference` resolved against `base`.
// Errors are the parser's description.
std::expected<std::string, std::string> normalize_url(std::string_view text);
std::expected<std::string, std::string> resolve_url_text(std::string_view base,
                                                         std::string_view reference);

// "http" or "https"; anything else is refused for requests. False when it does not parse.
bool is_http_url(std::string_view url);

// The origin of a URL text (see Url::origin); empty when it does not parse.
std::string url_origin(std::string_view url);

// The path of a URL without query and fragment ("/a/b.m3u8"); empty when it does not parse.
std::string url_path(std::string_view url);

// Whether `a` and `b` share an origin: scheme, host and port (a default port given or left out
// alike).
bool same_origin(const Url& a, const Url& b);

// Headers bound to a site (Cookie, Referer, Authorization) go only to its own origin.
// `name` is lower case.
bool is_site_bound_header(std::string_view name);

// The text a browser parses: without the controls and spaces around it, and without any tab
// or line break inside it (a link wrapped in a message still works). Every parse here starts
// from it; a caller that reads the scheme itself must start from it too ("ht\ttps://x").
std::string url_input(std::string_view text);

// The scheme at the start of a URL text as written ("HTTPS" in "HTTPS://x"), also for URLs
// that do not parse ("mailto:a@b"); none when the text starts with no scheme.
std::optional<std::string_view> leading_scheme(std::string_view text);

// Percent-decodes: "%" and two hex digits become that byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quillmar::core
