// libcurl's URL API does the parsing; this file adds the small normalisation a browser applies
// on top of it (lower-case host, default port dropped, upper-case percent escapes) and the
// reference forms curl does not treat as a browser does (an empty reference, "#fragment").
#include "core/hls/url.hpp"

#include "base/ascii.hpp"

#include <curl/curl.h>

#include <memory>

namespace quillmar::core::hls {
namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Percent-encodes what a browser encodes in a path or query before handing the text to curl:
// controls, blanks, quotes, angle brackets, non-ASCII bytes (and `{}` and backquote in the
// path). Backslashes before the query read as slashes, as in special URLs.
std::string pre_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_query = false;
    bool in_fragment = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?' && !in_fragment)
            in_query = true;
        if (c == '#')
            in_fragment = true;
        const bool path_only = !in_query && !in_fragment && (c == '{' || c == '}' || c == '`');
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>' || path_only) {
            out += '%';
            out += base::ascii_upper(base::hex_digit(byte >> 4U));
            out += base::ascii_upper(base::hex_digit(byte));
        } else if (c == '\\' && !in_query && !in_fragment) {
            out += '/';
        } else {
            out += c;
        }
    }
    return out;
}

std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    CurlText value;
    if (curl_url_get(handle, which, &value.text, flags) != CURLUE_OK || value.text == nullptr) {
        return {};
    }
    return value.text;
}

// Normalised text of the parsed handle.
std::expected<std::string, std::string> finish(CURLU* handle) {
    const std::string host = part(handle, CURLUPART_HOST);
    if (host.empty())
        return std::unexpected(std::string("empty host"));
    if (curl_url_set(handle, CURLUPART_HOST, base::ascii_lower(host).c_str(), 0) != CURLUE_OK) {
        return std::unexpected(std::string("invalid host"));
    }
    CurlText text;
    const CURLUcode rc = curl_url_get(handle, CURLUPART_URL, &text.text, CURLU_NO_DEFAULT_PORT);
    if (rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    std::string result = text.text;
    // Upper-case the hex digits of percent escapes, as a browser writes them.
    for (std::size_t i = 0; i + 2 < result.size(); ++i) {
        if (result[i] == '%' && base::is_ascii_hex_digit(result[i + 1]) &&
            base::is_ascii_hex_digit(result[i + 2])) {
            result[i + 1] = base::ascii_upper(result[i + 1]);
            result[i + 2] = base::ascii_upper(result[i + 2]);
        }
    }
    return result;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::expected<UrlHandle, std::string> parse(std::string_view text) {
    UrlHandle handle(curl_url());
    if (!handle)
        return std::unexpected(std::string("out of memory"));
    const std::string encoded = pre_encode(text);
    const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, encoded.c_str(), kParseFlags);
    if (rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return handle;
}

std::string_view without_fragment(std::string_view url) {
    const auto hash = url.find('#');
    return hash == std::string_view::npos ? url : url.substr(0, hash);
}

}  // namespace

std::expected<std::string, std::string> normalize_url(std::string_view text) {
    auto handle = parse(text);
    if (!handle)
        return std::unexpected(handle.error());
    return finish(handle->get());
}

std::expected<std::string, std::string> resolve_url(std::string_view base,
                                                    std::string_view reference) {
    if (reference.empty())
        return normalize_url(without_fragment(base));
    if (reference.front() == '#') {
        return normalize_url(std::string(without_fragment(base)) + std::string(reference));
    }
    auto handle = parse(base);
    if (!handle)
        return std::unexpected(handle.error());
    const std::string encoded = pre_encode(reference);
    const CURLUcode rc = curl_url_set(handle->get(), CURLUPART_URL, encoded.c_str(), kParseFlags);
    if (rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return finish(handle->get());
}

bool is_http_url(std::string_view normalized_url) {
    auto handle = parse(normalized_url);
    if (!handle)
        return false;
    const std::string scheme = base::ascii_lower(part(handle->get(), CURLUPART_SCHEME));
    return scheme == "http" || scheme == "https";
}

std::string url_origin(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return {};
    const std::string scheme = base::ascii_lower(part(handle->get(), CURLUPART_SCHEME));
    const std::string host = base::ascii_lower(part(handle->get(), CURLUPART_HOST));
    // CURLU_DEFAULT_PORT fills in the scheme's port, so "http://h" and "http://h:80" agree.
    const std::string port = part(handle->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty())
        return {};
    return scheme + "://" + host + ":" + port;
}

std::string url_path(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return {};
    return part(handle->get(), CURLUPART_PATH);
}

}  // namespace quillmar::core::hls
