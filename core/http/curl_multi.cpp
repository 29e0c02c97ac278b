#include "core/http/curl_multi.hpp"

#include <poll.h>
#include <unistd.h>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace quillmar::core::http_detail {

namespace {

// The pause takes effect after the curl call that filled the body, so the body absorbs that
// call's whole burst. Only beyond this does the write callback refuse data, which makes curl
// keep a copy of its own.
constexpr std::size_t kHardLimit = kPauseThreshold + 101 * kCurlBufferSize;
// Emptied blocks kept for reuse per transfer.
constexpr std::size_t kMaxFreeBlocks = 2;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Parses "HTTP/1.1 206 Partial Content"; 0 when the line is not a status line.
std::uint16_t parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) {
        return 0;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space + 4 > line.size()) {
        return 0;
    }
    std::uint16_t code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = static_cast<std::uint16_t>(code * 10 + (line[i] - '0'));
    }
    return code;
}

size_t header_callback(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (const auto status = parse_status_line(line)) {
        t->parsing_status = status;
        t->parsing_headers.clear();
        return len;
    }
    const auto content = trim_ows(line);
    if (content.empty()) {
        // End of a head. Interim answers (1xx) are followed by the real one.
        if (t->parsing_status >= 200 || t->parsing_status == 0) {
            {
                std::lock_guard lock(t->queue->mutex());
                t->head_done = true;
                t->last_arrival_ns = core::steady_now().time_since_epoch().count();
                t->status = t->parsing_status;
                t->headers = std::move(t->parsing_headers);
            }
            t->queue->notify_all();
        }
        t->parsing_headers.clear();
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->parsing_headers.empty()) {
        // Folded continuation of the previous header.
        auto& value = t->parsing_headers.back().second;
        value.push_back(' ');
        value.append(content);
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return len;
    }
    t->parsing_headers.emplace_back(lower(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
    return len;
}

size_t write_callback(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * count;
    const auto now = core::steady_now().time_since_epoch().count();
    bool wake = false;
    {
        std::lock_guard lock(t->queue->mutex());
        if (t->body.size() + len > kHardLimit) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl keeps the data and hands it over again later
        }
        const bool was_ready = t->body.size() >= t->wanted;
        t->body.append(data, len);
        t->last_arrival_ns = now;
        wake = !was_ready && t->body.size() >= t->wanted;
        if (t->body.size() >= kPauseThreshold) {
            t->pause_requested = true;
        }
    }
    if (wake) {
        t->queue->notify_all();
    }
    return len;
}

struct CurlMultiService : asio::execution_context::service {
    using key_type = CurlMultiService;
    static inline asio::execution_context::id id;

    explicit CurlMultiService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx) {
        // Requests run on the engine runtime, whose execution context is an io_context.
        core = std::make_shared<CurlMultiCore>(static_cast<asio::io_context&>(ctx));
    }

    void shutdown() override { core->shutdown_now(); }

    std::shared_ptr<CurlMultiCore> core;
};

}  // namespace

void BodyQueue::append(const char* data, std::size_t len) {
    if (blocks_.empty() || blocks_.back().size() + len > kBlockSize) {
        if (!free_.empty()) {
            blocks_.push_back(std::move(free_.back()));
            free_.pop_back();
        } else {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlockSize, len));
        }
    }
    auto& block = blocks_.back();
    block.insert(block.end(), data, data + len);
    size_ += len;
}

std::size_t BodyQueue::take(std::vector<char>& out) {
    if (blocks_.empty()) {
        return 0;
    }
    auto& front = blocks_.front();
    const std::size_t n = front.size();
    if (out.empty()) {
        if (out.capacity() >= kBlockSize && free_.size() < kMaxFreeBlocks) {
            free_.push_back(std::move(out));
        }
        out = std::move(front);
    } else {
        out.insert(out.end(), front.begin(), front.end());
        front.clear();
        if (free_.size() < kMaxFreeBlocks) {
            free_.push_back(std::move(front));
        }
    }
    blocks_.pop_front();
    size_ -= n;
    return n;
}

std::string ClientConfig::proxy_for(std::string_view scheme, std::string_view host) const {
    if (proxy) {
        return *proxy;
    }
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    for (const auto& entry : no_proxy) {
        if (entry == "*" || bare == entry ||
            (bare.size() > entry.size() && bare.ends_with(entry) &&
             bare[bare.size() - entry.size() - 1] == '.')) {
            return {};
        }
    }
    const std::string& specific = scheme == "https" ? env_https_proxy : env_http_proxy;
    return specific.empty() ? env_all_proxy : specific;
}

Transfer::~Transfer() {
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    if (header_list != nullptr) {
        curl_slist_free_all(header_list);
    }
}

std::pair<std::shared_ptr<Transfer>, std::string> make_transfer(const ClientConfig& config,
                                                                const std::string& url,
                                                                const std::string& proxy,
                                                                const HeaderMap& headers) {
    global_init();
    auto t = std::make_shared<Transfer>();
    t->url = url;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        return {nullptr, "could not create a transfer"};
    }
    for (const auto& [name, value] : headers.entries()) {
        // "Name;" sends an empty value; "Name:" would only suppress curl's own header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        auto* grown = curl_slist_append(t->header_list, line.c_str());
        if (grown == nullptr) {
            return {nullptr, "out of memory"};
        }
        t->header_list = grown;
    }
    CURL* e = t->easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT,
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/143.0.0.0 Safari/537.36");
    set(CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 15L);
    set(CURLOPT_TCP_KEEPINTVL, 15L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    set(CURLOPT_BUFFERSIZE, kCurlBufferSize);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_PROXY, proxy.c_str());  // always explicit: curl must not read the environment
    set(CURLOPT_NOPROXY, "");
    if (config.ca_file) {
        set(CURLOPT_CAINFO, config.ca_file->c_str());
        set(CURLOPT_PROXY_CAINFO, config.ca_file->c_str());
    }
    set(CURLOPT_HTTPHEADER, t->header_list);
    set(CURLOPT_ERRORBUFFER, t->error_buffer);
    set(CURLOPT_HEADERFUNCTION, &header_callback);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &write_callback);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_PRIVATE, t.get());
    if (rc != CURLE_OK) {
        return {nullptr, curl_easy_strerror(rc)};
    }
    return {std::move(t), {}};
}

// One socket that curl asked us to watch. The descriptor wraps a dup() of curl's socket, so
// closing it never closes curl's.
struct CurlMultiCore::SocketWatch {
    SocketWatch(asio::io_context& io, curl_socket_t s) : fd(s), descriptor(io) {
        const int copy = ::dup(s);
        if (copy >= 0) {
            descriptor.assign(copy);
        }
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

CurlMultiCore::CurlMultiCore(asio::io_context& io)
    : io_(io), strand_(asio::make_strand(io)), timer_(std::in_place, strand_) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiCore::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiCore::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Idle connections are kept per host without a small cap.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
}

CurlMultiCore::~CurlMultiCore() {
    shutdown_now();
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
}

std::shared_ptr<CurlMultiCore> CurlMultiCore::for_context(asio::execution_context& ctx) {
    return asio::use_service<CurlMultiService>(ctx).core;
}

void CurlMultiCore::shutdown_now() {
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    for (auto& [easy, transfer] : active_) {
        curl_multi_remove_handle(multi_, easy);
        transfer->in_multi = false;
    }
    active_.clear();
    for (auto& [fd, watch] : sockets_) {
        watch->closed = true;
        std::error_code ignored;
        watch->descriptor.close(ignored);
    }
    sockets_.clear();
    timer_.reset();
}

void CurlMultiCore::start(std::shared_ptr<Transfer> transfer) {
    asio::dispatch(strand_, [self = shared_from_this(), t = std::move(transfer)]() mutable {
        if (self->shut_down_ || t->aborted) {
            return;
        }
        self->active_.emplace(t->easy, t);
        t->in_multi = true;
        const auto rc = curl_multi_add_handle(self->multi_, t->easy);
        if (rc != CURLM_OK) {
            self->active_.erase(t->easy);
            t->in_multi = false;
            self->finish(t, CURLE_FAILED_INIT);
        }
    });
}

void CurlMultiCore::abort(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        t->aborted = true;
        if (t->in_multi) {
            curl_multi_remove_handle(self->multi_, t->easy);
            t->in_multi = false;
            self->active_.erase(t->easy);
        }
    });
}

void CurlMultiCore::unpause(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        if (t->in_multi && !self->shut_down_) {
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            self->check_completions();
            self->apply_pauses();
        }
    });
}

int CurlMultiCore::socket_callback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<CurlMultiCore*>(userp);
    auto it = self->sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it != self->sockets_.end()) {
            it->second->closed = true;
            std::error_code ignored;
            it->second->descriptor.close(ignored);  // closes our dup only
            self->sockets_.erase(it);
        }
        return 0;
    }
    if (it == self->sockets_.end()) {
        auto watch = std::make_shared<SocketWatch>(self->io_, s);
        it = self->sockets_.emplace(s, std::move(watch)).first;
    }
    it->second->what = what;
    // Arming happens after curl returns; here we may be inside any curl call.
    asio::post(self->strand_, [core = self->shared_from_this(), watch = it->second] {
        if (!watch->closed) {
            core->arm(watch);
        }
    });
    return 0;
}

int CurlMultiCore::timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlMultiCore*>(userp);
    if (!self->timer_) {
        return 0;
    }
    if (timeout_ms < 0) {
        self->timer_->cancel();
        return 0;
    }
    self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_->async_wait([core = self->weak_from_this()](std::error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = core.lock()) {
            self->on_timeout();
        }
    });
    return 0;
}

void CurlMultiCore::arm(const std::shared_ptr<SocketWatch>& watch) {
    if (watch->closed || !watch->descriptor.is_open()) {
        return;
    }
    const bool want_read = (watch->what & CURL_POLL_IN) != 0;
    const bool want_write = (watch->what & CURL_POLL_OUT) != 0;
    if (want_read && !watch->reading) {
        watch->reading = true;
        watch->descriptor.async_wait(
            asio::posix::stream_descriptor::wait_read,
            asio::bind_executor(strand_, [self = shared_from_this(), watch](std::error_code ec) {
                watch->reading = false;
                if (!ec && !watch->closed) {
                    self->on_socket_event(watch->fd, CURL_CSELECT_IN);
                }
            }));
    }
    if (want_write && !watch->writing) {
        watch->writing = true;
        watch->descriptor.async_wait(
            asio::posix::stream_descriptor::wait_write,
            asio::bind_executor(strand_, [self = shared_from_this(), watch](std::error_code ec) {
                watch->writing = false;
                if (!ec && !watch->closed) {
                    self->on_socket_event(watch->fd, CURL_CSELECT_OUT);
                }
            }));
    }
    // Asio's waits are edge-triggered: readiness that is already there (data curl left in the
    // socket, a socket that stays writable) raises no new edge. Look now, and act at once.
    if (want_read || want_write) {
        pollfd p{watch->fd,
                 static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 0) > 0) {
            int event = 0;
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                event |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT)
                event |= CURL_CSELECT_OUT;
            if (p.revents & POLLERR)
                event |= CURL_CSELECT_ERR;
            if (event != 0) {
                asio::post(strand_, [self = shared_from_this(), watch, event] {
                    if (!watch->closed) {
                        self->on_socket_event(watch->fd, event);
                    }
                });
            }
        }
    }
}

void CurlMultiCore::apply_pauses() {
    for (auto& [easy, t] : active_) {
        if (!t->pause_requested) {
            continue;
        }
        t->pause_requested = false;
        bool pause = false;
        {
            std::lock_guard lock(t->queue->mutex());
            if (!t->paused && t->body.size() >= kPauseThreshold) {
                t->paused = true;
                pause = true;
            }
        }
        if (pause) {
            curl_easy_pause(easy, CURLPAUSE_RECV);
        }
    }
}

void CurlMultiCore::on_socket_event(curl_socket_t s, int event) {
    if (shut_down_) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, s, event, &running);
    check_completions();
    apply_pauses();
    if (auto it = sockets_.find(s); it != sockets_.end()) {
        arm(it->second);
    }
}

void CurlMultiCore::on_timeout() {
    if (shut_down_) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    check_completions();
    apply_pauses();
}

void CurlMultiCore::check_completions() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) {
            curl_multi_remove_handle(multi_, easy);
            continue;
        }
        auto transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        transfer->in_multi = false;
        finish(transfer, code);
    }
}

void CurlMultiCore::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
    {
        std::lock_guard lock(transfer->queue->mutex());
        transfer->finished = true;
        transfer->result = code;
        transfer->paused = false;
    }
    transfer->queue->notify_all();
}

}  // namespace quillmar::core::http_detail
