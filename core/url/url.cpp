#include "core/http/url.hpp"

#include "base/ascii.hpp"

#include <curl/curl.h>

#include <memory>

namespace quillmar::core {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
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

std::expected<Url, UrlError> from_handle(CURLU* u) {
    Url url;
    url.scheme = get_part(u, CURLUPART_SCHEME).value_or("");
    auto host = get_part(u, CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::unexpected(UrlError{UrlErrorKind::NoHost, "URL has no host"});
    }
    url.host = base::ascii_lower(*host);
    if (auto port = get_part(u, CURLUPART_PORT)) {
        const auto n = std::stoul(*port);
        if (n != default_port(url.scheme)) {
            url.port = static_cast<std::uint16_t>(n);
        }
    }
    url.path = get_part(u, CURLUPART_PATH).value_or("/");
    url.query = get_part(u, CURLUPART_QUERY);
    url.fragment = get_part(u, CURLUPART_FRAGMENT);
    url.user = get_part(u, CURLUPART_USER).value_or("");
    url.password = get_part(u, CURLUPART_PASSWORD).value_or("");
    url.text = get_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
    return url;
}

}  // namespace

std::uint16_t Url::effective_port() const {
    return port ? *port : default_port(scheme);
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
    UrlHandle u(curl_url());
    const std::string owned(text);
    const auto rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(),
                                 CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
    // "host:port" reads as a scheme followed by the wrong number of slashes.
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME || rc == CURLUE_BAD_SLASHES) {
        return std::unexpected(UrlError{UrlErrorKind::NoScheme, curl_url_strerror(rc)});
    }
    if (rc != CURLUE_OK) {
        return std::unexpected(UrlError{UrlErrorKind::Invalid, curl_url_strerror(rc)});
    }
    return from_handle(u.get());
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
    UrlHandle u(curl_url());
    if (curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    const std::string owned(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    auto url = from_handle(u.get());
    if (!url) {
        return std::nullopt;
    }
    return std::move(*url);
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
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
