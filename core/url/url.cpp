// libcurl's URL API does the parsing; this file adds the small normalisation a browser applies
// on top of it (controls around the text and tabs and line breaks in it dropped, lower-case
// host, default port dropped, unsafe characters encoded) and the reference forms curl does not
// treat as a browser does (an empty reference, "#fragment"). Percent escapes are kept as
// written: a signature may cover them byte for byte.
#include "core/url/url.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <curl/curl.h>

#include <memory>
#include <utility>

namespace quillmar::core {

namespace {

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;
// The longest URL curl takes (its input limit, which it does not export).
constexpr std::size_t kCurlMaxInput = 8000000;

// Owns one CURLU and reads its parts as strings.
class UrlHandle {
  public:
    UrlHandle() : handle_(curl_url()) {}

    explicit operator bool() const { return handle_ != nullptr; }

    CURLUcode set_url(const std::string& text) {
        return curl_url_set(handle_.get(), CURLUPART_URL, text.c_str(), kParseFlags);
    }

    CURLUcode set_host(const std::string& host) {
        return curl_url_set(handle_.get(), CURLUPART_HOST, host.c_str(), 0);
    }

    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle_.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        std::string out(value);
        curl_free(value);
        return out;
    }

  private:
    struct Deleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, Deleter> handle_;
};

UrlError parse_error(CURLUcode rc) {
    // "host:port" reads as a scheme followed by the wrong number of slashes.
    const bool no_scheme =
        rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME || rc == CURLUE_BAD_SLASHES;
    return UrlError{no_scheme ? UrlErrorKind::NoScheme : UrlErrorKind::Invalid,
                    curl_url_strerror(rc)};
}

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

bool is_c0_control_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    if (scheme.starts_with("socks"))
        return 1080;
    return 0;
}

// curl decodes escapes in a host ("%ff", "%7f") and keeps whatever bytes come out. A name
// in UTF-8 is kept for curl to convert when it connects; DEL, the C1 controls and bytes that
// are no UTF-8 at all name nothing, and a URL holding them could not even be read again.
bool host_is_text(std::string_view host) {
    while (!host.empty()) {
        const base::Utf8Sequence c = base::decode_utf8(host);
        if (!c.valid || (c.value >= 0x7F && c.value <= 0x9F)) {
            return false;
        }
        host.remove_prefix(c.length);
    }
    return true;
}

// The normal form of what `handle` holds, read back into its parts.
std::expected<Url, UrlError> finish(UrlHandle& handle) {
    const auto host = handle.part(CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::unexpected(UrlError{UrlErrorKind::NoHost, "URL has no host"});
    }
    if (!host_is_text(*host)) {
        return std::unexpected(
            UrlError{UrlErrorKind::Invalid,
                     "host name holds a control character or bytes that are not UTF-8"});
    }
    if (handle.set_host(base::ascii_lower(*host)) != CURLUE_OK) {
        return std::unexpected(UrlError{UrlErrorKind::Invalid, "invalid host"});
    }
    auto text = handle.part(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!text) {
        return std::unexpected(
            UrlError{UrlErrorKind::Invalid, "malformed input to a URL function"});
    }
    Url url;
    url.scheme = handle.part(CURLUPART_SCHEME).value_or("");
    url.host = handle.part(CURLUPART_HOST).value_or("");
    if (auto port = handle.part(CURLUPART_PORT)) {
        const auto n = std::stoul(*port);
        if (n != default_port(url.scheme)) {
            url.port = static_cast<std::uint16_t>(n);
        }
    }
    url.path = handle.part(CURLUPART_PATH).value_or("/");
    url.query = handle.part(CURLUPART_QUERY);
    url.fragment = handle.part(CURLUPART_FRAGMENT);
    url.user = handle.part(CURLUPART_USER).value_or("");
    url.password = handle.part(CURLUPART_PASSWORD).value_or("");
    url.text = std::move(*text);
    return url;
}

// `reference` (browser input already) set on `handle`, which already holds an absolute URL
// (or nothing).
std::expected<Url, UrlError> apply_reference(UrlHandle& handle, std::string_view reference) {
    if (!handle) {
        return std::unexpected(UrlError{UrlErrorKind::Invalid, "out of memory"});
    }
    const std::string encoded = pre_encode(reference);
    if (const CURLUcode rc = handle.set_url(encoded); rc != CURLUE_OK) {
        // curl refuses a URL past its length limit as malformed, or, when it is resolved
        // against a base, as if memory had run out.
        const std::size_t base_size = handle.part(CURLUPART_URL).value_or("").size();
        if ((rc == CURLUE_MALFORMED_INPUT || rc == CURLUE_OUT_OF_MEMORY) &&
            base_size + encoded.size() > kCurlMaxInput) {
            return std::unexpected(UrlError{UrlErrorKind::Invalid, "URL is too long"});
        }
        return std::unexpected(parse_error(rc));
    }
    return finish(handle);
}

std::string_view without_fragment(std::string_view url) {
    return url.substr(0, url.find('#'));
}

template <class T>
std::expected<T, std::string> with_message(std::expected<T, UrlError> result) {
    if (!result) {
        return std::unexpected(std::move(result.error().message));
    }
    return std::move(*result);
}

}  // namespace

std::uint16_t Url::effective_port() const {
    return port ? *port : default_port(scheme);
}

std::string Url::origin() const {
    return scheme + "://" + host + ":" + std::to_string(effective_port());
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
    UrlHandle handle;
    return apply_reference(handle, url_input(text));
}

std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view text) {
    const std::string reference = url_input(text);
    if (reference.empty()) {
        return parse_url(without_fragment(base.text));
    }
    if (reference.front() == '#') {
        return parse_url(std::string(without_fragment(base.text)) + reference);
    }
    UrlHandle handle;
    if (handle && handle.set_url(base.text) != CURLUE_OK) {
        return std::unexpected(UrlError{UrlErrorKind::Invalid, "bad base URL"});
    }
    return apply_reference(handle, reference);
}

std::expected<std::string, std::string> normalize_url(std::string_view text) {
    auto url = with_message(parse_url(text));
    if (!url) {
        return std::unexpected(std::move(url.error()));
    }
    return std::move(url->text);
}

std::expected<std::string, std::string> resolve_url_text(std::string_view base,
                                                         std::string_view reference) {
    auto parsed = with_message(parse_url(base));
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    auto resolved = with_message(resolve_url(*parsed, reference));
    if (!resolved) {
        return std::unexpected(std::move(resolved.error()));
    }
    return std::move(resolved->text);
}

bool is_http_url(std::string_view url) {
    const auto parsed = parse_url(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

std::string url_origin(std::string_view url) {
    const auto parsed = parse_url(url);
    return parsed ? parsed->origin() : std::string();
}

std::string url_path(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed ? std::move(parsed->path) : std::string();
}

bool same_origin(const Url& a, const Url& b) {
    return a.origin() == b.origin();
}

bool is_site_bound_header(std::string_view name) {
    return name == "cookie" || name == "referer" || name == "authorization";
}

std::string url_input(std::string_view text) {
    while (!text.empty() && is_c0_control_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_control_or_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

std::optional<std::string_view> leading_scheme(std::string_view text) {
    if (text.empty() || !base::is_ascii_alpha(text.front())) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return text.substr(0, i);
        }
        if (!base::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = base::hex_digit_value(text[i + 1]);
            const int lo = base::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace quillmar::core
