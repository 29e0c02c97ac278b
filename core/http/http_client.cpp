#include "core/http/http_client.hpp"

#include "base/ascii.hpp"
#include "core/http/curl_multi.hpp"
#include "core/url/url.hpp"

#include <fmt/format.h>
#include <asio/execution.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace quillmar::core {

using http_detail::ClientConfig;
using http_detail::CurlMultiCore;
using http_detail::Transfer;

namespace {

constexpr int kMaxRedirects = 10;

DownloadError http_error(HttpErrorKind kind, std::string description, bool connect = false) {
    return DownloadError::http(HttpError{kind, connect, std::move(description)});
}

std::string curl_text(const Transfer& t, CURLcode code) {
    if (t.error_buffer[0] != '\0') {
        return t.error_buffer;
    }
    return curl_easy_strerror(code);
}

bool is_connect_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:  // only the connection set-up has a limit
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

// The proxy address as an error text shows it: without a user name and password.
std::string shown_proxy(std::string_view proxy) {
    const auto scheme_end = proxy.find("://");
    const auto at = proxy.rfind('@');
    if (scheme_end == std::string_view::npos || at == std::string_view::npos || at < scheme_end) {
        return std::string(proxy);
    }
    return std::string(proxy.substr(0, scheme_end + 3)) + std::string(proxy.substr(at + 1));
}

// With a proxy, curl connects only to the proxy: a failed connect is the proxy's, and saying the
// download's host refused would send the person looking in the wrong place.
std::optional<std::string> proxy_connect_failure(const Transfer& t, CURLcode code) {
    if (t.proxy.empty()) {
        return std::nullopt;
    }
    const std::string proxy = shown_proxy(t.proxy);
    if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        return fmt::format("the proxy {} could not be found: {}", proxy, curl_text(t, code));
    }
    if (code != CURLE_COULDNT_CONNECT) {
        return std::nullopt;
    }
    if (t.os_errno == ECONNREFUSED) {
        return fmt::format("the proxy {} refused the connection", proxy);
    }
    return fmt::format("could not connect to the proxy {}: {}", proxy, curl_text(t, code));
}

// The error of a transfer that ended before its response head arrived.
DownloadError failure_before_head(const Transfer& t, CURLcode code) {
    // Schemes are checked before a request is made, so curl's CURLE_UNSUPPORTED_PROTOCOL here
    // means an answer that is no HTTP/1.x response ("Received HTTP/0.9 when not allowed"),
    // typically from a pooled connection that an earlier answer left bytes on: a send failure,
    // worth repeating on a fresh connection.
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FAILED_INIT:
            return http_error(HttpErrorKind::Build, "builder error: " + curl_text(t, code));
        default:
            break;
    }
    if (code == CURLE_OK) {
        return http_error(HttpErrorKind::Send, fmt::format("error sending request for url ({}): "
                                                           "connection closed before a response",
                                                           t.url));
    }
    const std::string why = proxy_connect_failure(t, code).value_or(curl_text(t, code));
    return http_error(HttpErrorKind::Send,
                      fmt::format("error sending request for url ({}): {}", t.url, why),
                      is_connect_failure(code));
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The headers a redirect carries from the first request to `hop`: those bound to a site stay
// behind when the redirect leaves its origin.
HeaderMap headers_for_redirect(const HeaderMap& headers, const Url& origin, const Url& hop) {
    HeaderMap result = headers;
    if (!same_origin(origin, hop)) {
        for (const auto& [name, _] : headers.entries()) {
            if (is_site_bound_header(name))
                result.remove(name);
        }
    }
    return result;
}

// Aborts a transfer that is dropped before it is handed to a response.
struct TransferGuard {
    std::shared_ptr<Transfer> transfer;
    ~TransferGuard() {
        if (transfer) {
            if (auto core = transfer->core.lock()) {
                core->abort(std::move(transfer));
            }
        }
    }
};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::expected<Url, std::string> proxy_url(std::string_view text);
std::string address_of(const Url& url);

// The first non-empty of the variable in lower case and in upper case, as a proxy address. Its
// scheme goes to the transfers unchecked: one they cannot use fails them rather than letting
// them go around the proxy the environment asks for.
std::string env_proxy(const char* lower_name, const char* upper_name) {
    std::string value = env(lower_name);
    if (base::ascii_trim(value).empty()) {
        value = env(upper_name);
    }
    if (base::ascii_trim(value).empty()) {
        return {};
    }
    auto url = proxy_url(base::ascii_trim(value));
    return url ? address_of(*url) : std::string();
}

// Sends the request for one hop and waits for its head: the transfer once its head (or its
// end) is in.
asio::awaitable<std::expected<std::shared_ptr<Transfer>, DownloadError>> send_hop(
    const std::shared_ptr<CurlMultiCore>& core, const ClientConfig& config, const Url& hop,
    const HeaderMap& headers, const HttpRequest& request) {
    const auto proxy = config.proxy_for(hop.scheme, hop.host);
    for (const bool fresh_connection : {request.fresh_connection, true}) {
        auto [transfer, problem] =
            http_detail::make_transfer(config, hop.text, proxy, headers, request.body_block_size,
                                       fresh_connection, request.pace);
        if (!transfer) {
            co_return std::unexpected(
                http_error(HttpErrorKind::Build, "builder error: " + problem));
        }
        transfer->core = core;
        TransferGuard guard{transfer};
        core->start(transfer);
        auto head = transfer->queue->async_wait(
            [raw = transfer.get()] { return raw->head_done || raw->finished; });
        if (!request.head_deadline) {
            co_await std::move(head);
        } else if (!co_await with_timeout(*request.head_deadline, std::move(head))) {
            if (transfer->opened_connection) {
                break;  // a new connection: the server itself does not answer
            }
            // A pooled connection that the server keeps open without answering on it. The guard
            // aborts this transfer, which closes it.
            continue;
        }
        co_return std::move(guard.transfer);
    }
    co_return std::unexpected(DownloadError::timeout());
}

}  // namespace

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : transfer_(std::move(other.transfer_))
    , status_(other.status_)
    , url_(std::move(other.url_))
    , headers_(std::move(other.headers_)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        HttpResponse old(std::move(*this));
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        url_ = std::move(other.url_);
        headers_ = std::move(other.headers_);
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    if (transfer_) {
        if (auto core = transfer_->core.lock()) {
            core->abort(std::move(transfer_));
        }
    }
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    const auto key = base::ascii_lower(name);
    for (const auto& [n, v] : headers_) {
        if (n == key) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    if (header("transfer-encoding")) {
        return std::nullopt;  // the framing decides where the body ends; a length beside it lies
    }
    const auto value = header("content-length");
    if (!value || value->starts_with('+')) {
        return std::nullopt;  // digits only
    }
    return base::parse_decimal_u64(*value);
}

bool HttpResponse::content_encoded() const {
    const auto value = header("content-encoding");
    if (!value) {
        return false;
    }
    const auto coding = base::ascii_trim(*value);
    return !coding.empty() && !base::ascii_iequals(coding, "identity");
}

HttpResponse::BodyState HttpResponse::take_body(std::vector<char>& out, std::size_t min_bytes) {
    if (!transfer_) {
        return BodyState::End;
    }
    auto& t = *transfer_;
    const std::size_t wanted = std::clamp<std::size_t>(min_bytes, 1, transfer_->body.block_size());
    bool resume = false;
    BodyState state = BodyState::Pending;
    {
        std::lock_guard lock(t.queue->mutex());
        t.wanted = 1;
        if (t.body.size() < wanted && !t.finished && !t.paused) {
            return BodyState::Pending;
        }
        if (t.body.take(out) > 0) {
            // Room again once no whole block waits: a transfer let on while one did would
            // gather more than a consumer that takes a block at a time ever catches up with.
            const bool room = t.body.size() < t.body.block_size();
            resume = t.paused && room && !t.pacing;
            t.paused = t.paused && !room;
            state = BodyState::Data;
        } else if (t.finished) {
            state = t.result == CURLE_OK ? BodyState::End : BodyState::Failed;
        }
    }
    if (resume) {
        if (auto core = t.core.lock()) {
            core->unpause(transfer_);
        }
    }
    return state;
}

asio::awaitable<void> HttpResponse::wait_body(std::size_t min_bytes) {
    if (!transfer_) {
        co_return;
    }
    auto t = transfer_;
    const std::size_t wanted = std::clamp<std::size_t>(min_bytes, 1, transfer_->body.block_size());
    co_await t->queue->async_wait([raw = t.get(), wanted] {
        raw->wanted = wanted;  // runs under the transfer's lock
        return raw->body.size() >= wanted || raw->finished || raw->paused;
    });
}

SteadyTime HttpResponse::last_arrival() const {
    if (!transfer_) {
        return steady_now();
    }
    std::lock_guard lock(transfer_->queue->mutex());
    return SteadyTime(SteadyTime::duration(transfer_->last_arrival_ns));
}

std::uint64_t HttpResponse::body_received() const {
    if (!transfer_) {
        return 0;
    }
    std::lock_guard lock(transfer_->queue->mutex());
    return transfer_->received;
}

DownloadError HttpResponse::body_error() const {
    if (!transfer_) {
        return http_error(HttpErrorKind::Body, "error reading a response body: no transfer");
    }
    CURLcode code;
    {
        std::lock_guard lock(transfer_->queue->mutex());
        code = transfer_->result;
    }
    return http_error(HttpErrorKind::Body, fmt::format("error reading a response body from url "
                                                       "({}): {}",
                                                       url_, curl_text(*transfer_, code)));
}

asio::awaitable<std::expected<std::vector<char>, DownloadError>> HttpResponse::read_to_end(
    std::uint64_t limit, DownloadError too_large) {
    std::vector<char> body;
    for (;;) {
        switch (take_body(body)) {
            case BodyState::Data:
                if (body.size() > limit) {
                    co_return std::unexpected(std::move(too_large));
                }
                break;
            case BodyState::Pending:
                co_await wait_body();
                break;
            case BodyState::End:
                co_return body;
            case BodyState::Failed:
                co_return std::unexpected(body_error());
        }
    }
}

asio::awaitable<std::expected<HttpResponse, DownloadError>> HttpClient::get(
    HttpRequest request) const {
    if (!config_) {
        co_return std::unexpected(http_error(HttpErrorKind::Build, "builder error: no client"));
    }
    auto parsed = parse_url(request.url);
    if (!parsed) {
        co_return std::unexpected(
            http_error(HttpErrorKind::Build,
                       fmt::format("builder error: {} ({})", parsed.error().message, request.url)));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        co_return std::unexpected(http_error(
            HttpErrorKind::Build,
            fmt::format("builder error: URL scheme is not allowed ({})", parsed->scheme)));
    }
    auto executor = co_await asio::this_coro::executor;
    auto core = CurlMultiCore::for_context(asio::query(executor, asio::execution::context));

    const Url origin = *parsed;
    Url hop = origin;
    for (int redirects = 0;; ++redirects) {
        const HeaderMap headers = headers_for_redirect(request.headers, origin, hop);
        auto sent = co_await send_hop(core, *config_, hop, headers, request);
        if (!sent) {
            co_return std::unexpected(std::move(sent.error()));
        }
        TransferGuard guard{std::move(*sent)};
        const auto transfer = guard.transfer;

        std::uint16_t status = 0;
        std::vector<std::pair<std::string, std::string>> response_headers;
        {
            std::lock_guard lock(transfer->queue->mutex());
            if (!transfer->head_done) {
                co_return std::unexpected(failure_before_head(*transfer, transfer->result));
            }
            status = transfer->status;
            response_headers = transfer->headers;
        }
        HttpResponse response;
        response.status_ = status;
        response.url_ = hop.text;
        response.headers_ = std::move(response_headers);

        const auto location = response.header("location");
        if (is_redirect(status) && location) {
            if (redirects >= kMaxRedirects) {
                co_return std::unexpected(http_error(
                    HttpErrorKind::Redirect,
                    fmt::format("error following redirect for url ({}): too many redirects",
                                hop.text)));
            }
            auto next = resolve_url(hop, *location);
            if (!next || (next->scheme != "http" && next->scheme != "https")) {
                co_return std::unexpected(http_error(
                    HttpErrorKind::Redirect,
                    fmt::format("error following redirect for url ({}): unusable location {:?}",
                                hop.text, std::string(*location))));
            }
            hop = std::move(*next);
            continue;  // the guard aborts this transfer
        }
        response.transfer_ = std::move(guard.transfer);
        co_return std::move(response);
    }
}

std::string HttpClient::configured_proxy() const {
    return config_ && config_->proxy ? *config_->proxy : std::string();
}

std::string HttpClient::proxy_for(std::string_view url) const {
    auto parsed = parse_url(url);
    if (!config_ || !parsed) {
        return {};
    }
    return config_->proxy_for(parsed->scheme, parsed->host);
}

namespace {

// The proxy schemes the transfers can use.
constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

// The parser's complaint about a proxy text, turned into what the person must fix: a proxy
// scheme written without the "//" after it is named as such, and the forms a proxy takes follow.
std::string proxy_text_error(std::string_view text, std::string_view complaint) {
    std::string why(complaint);
    const auto colon = text.find(':');
    auto slashes = std::string_view::npos;
    if (colon != std::string_view::npos) {
        // Slashes up to the end ("http://" and nothing after) are all the slashes there are.
        const auto after = std::min(text.find_first_not_of("/\\", colon + 1), text.size());
        slashes = after - (colon + 1);
    }
    if (colon != std::string_view::npos && slashes != 2) {
        const std::string scheme = base::ascii_lower(text.substr(0, colon));
        for (const std::string_view known : kProxySchemes) {
            if (scheme == known) {
                why = fmt::format("\"{}:\" must be followed by \"//\"", text.substr(0, colon));
            }
        }
    }
    return why + " (write it as http://host:port or socks5://host:port)";
}

std::string unsupported_scheme(std::string_view scheme) {
    return fmt::format(
        "the proxy scheme \"{}\" is not supported (write it as http://host:port "
        "or socks5://host:port)",
        scheme);
}

// The scheme a text names when it starts with one followed by a slash ("file:///x", "ftp:/h"),
// lower-cased; "host:8080" and "user:pw@host" name none.
std::optional<std::string> written_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size() ||
        (text[colon + 1] != '/' && text[colon + 1] != '\\')) {
        return std::nullopt;
    }
    const auto scheme = text.substr(0, colon);
    const bool well_formed =
        base::is_ascii_alpha(scheme.front()) && std::ranges::all_of(scheme, [](char c) {
            return base::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
        });
    if (!well_formed) {
        return std::nullopt;
    }
    return base::ascii_lower(scheme);
}

// The URL a proxy text names: an absolute URL with a host, else the text with "http://" in
// front. A text that starts with a scheme is never read as a host of that name ("file:///x" is
// not the host "file", "socks5:///x" not the host "socks5").
std::expected<Url, std::string> proxy_url(std::string_view text) {
    auto first = parse_url(text);
    std::expected<Url, UrlError> chosen = first;
    if (!first && first.error().kind == UrlErrorKind::Invalid) {
        return std::unexpected(proxy_text_error(text, first.error().message));
    }
    if (!first) {
        if (const auto scheme = written_scheme(text)) {
            if (std::ranges::find(kProxySchemes, *scheme) == kProxySchemes.end()) {
                return std::unexpected(unsupported_scheme(*scheme));
            }
            return std::unexpected(proxy_text_error(text, first.error().message));
        }
        std::string with_scheme = "http://";
        with_scheme.append(text);
        auto second = parse_url(with_scheme);
        if (!second) {
            return std::unexpected(proxy_text_error(text, first.error().message));
        }
        chosen = std::move(second);
    }
    return std::move(*chosen);
}

std::string address_of(const Url& url) {
    std::string address = url.scheme + "://";
    if (!url.user.empty() || !url.password.empty()) {
        address += url.user;
        if (!url.password.empty()) {
            address += ":" + url.password;
        }
        address += "@";
    }
    address += url.host;
    address += ':';
    address += std::to_string(url.effective_port());
    return address;
}

}  // namespace

std::expected<std::string, std::string> proxy_address(std::string_view text) {
    auto parsed = proxy_url(text);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    const Url& url = *parsed;
    // Any other scheme would be taken here and then fail every request that goes through it.
    if (std::ranges::find(kProxySchemes, url.scheme) == kProxySchemes.end()) {
        return std::unexpected(unsupported_scheme(url.scheme));
    }
    return address_of(url);
}

std::expected<HttpClient, DownloadError> build_http_client(std::optional<std::string_view> proxy,
                                                           HttpClientOptions options) {
    auto config = std::make_shared<ClientConfig>();
    const auto text = proxy ? base::ascii_trim(*proxy) : std::string_view();
    if (!text.empty()) {
        auto address = proxy_address(text);
        if (!address) {
            return std::unexpected(http_error(HttpErrorKind::Build,
                                              "builder error: invalid proxy: " + address.error()));
        }
        config->proxy = std::move(*address);
    } else {
        config->env_http_proxy = env_proxy("http_proxy", "HTTP_PROXY");
        config->env_https_proxy = env_proxy("https_proxy", "HTTPS_PROXY");
        config->env_all_proxy = env_proxy("all_proxy", "ALL_PROXY");
        std::string no_proxy = env("no_proxy");
        if (base::ascii_trim(no_proxy).empty()) {
            no_proxy = env("NO_PROXY");
        }
        std::size_t pos = 0;
        while (pos <= no_proxy.size()) {
            const auto comma = no_proxy.find(',', pos);
            auto entry = base::ascii_trim(std::string_view(no_proxy).substr(
                pos, comma == std::string::npos ? std::string::npos : comma - pos));
            while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
            if (!entry.empty()) {
                config->no_proxy.push_back(base::ascii_lower(entry));
            }
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    if (options.ca_file) {
        config->ca_file = options.ca_file->string();
    }
    HttpClient client;
    client.config_ = std::move(config);
    return client;
}

}  // namespace quillmar::core
