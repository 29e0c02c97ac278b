#include "core/http/curl_multi.hpp"

#include "base/ascii.hpp"
#include "core/http/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace quillmar::core {

void init_http_library() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void recycle_body_buffer(std::vector<char>&& buffer) {
    http_detail::BodyQueue::release_block(std::move(buffer));
}

}  // namespace quillmar::core

namespace quillmar::core::http_detail {

namespace {

// Bytes of empty blocks kept for reuse by all transfers together. They cost resident memory,
// but a block given back to the heap and taken anew costs more: blocks are freed and taken on
// different threads, whose heaps are apart, so the new one often lands on fresh pages. The pool
// keeps what the running transfers may give back and ask for again at once (two blocks each:
// the one written out, the one the rest of a read goes on into), within these bounds, and
// shrinks to the lower one as they end.
constexpr std::size_t kPooledBytes = 2 << 20;
constexpr std::size_t kMostPooledBytes = 8 << 20;

struct BlockPool {
    std::mutex mutex;
    std::vector<std::vector<char>> blocks;
    std::size_t bytes = 0;
    std::size_t wanted = 0;  // two blocks per body queue alive

    std::size_t limit() const { return std::clamp(wanted, kPooledBytes, kMostPooledBytes); }
    // Drops the oldest blocks beyond the limit; they are freed once `dropped` goes.
    void trim(std::vector<std::vector<char>>& dropped) {
        while (bytes > limit()) {
            bytes -= blocks.front().capacity();
            dropped.push_back(std::move(blocks.front()));
            blocks.erase(blocks.begin());
        }
    }
};

BlockPool& block_pool() {
    static auto* pool = new BlockPool;  // never destroyed: transfers may end during exit
    return *pool;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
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

std::atomic<int> g_failing_watches{0};
std::atomic<std::uint64_t> g_taken{0};
std::atomic<std::size_t> g_watches{0};
std::atomic<long> g_connect_timeout_ms{0};

// Takes one of the failures a test asked for.
bool watch_fails_for_tests() {
    int left = g_failing_watches.load();
    while (left > 0) {
        if (g_failing_watches.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

// Curl calls these from inside its own calls: an exception must not cross it. Answering fewer
// bytes than given makes curl fail the transfer with a write error.
size_t header_callback(char* data, size_t size, size_t count, void* userp) noexcept try {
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
    t->parsing_headers.emplace_back(base::ascii_lower(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
    return len;
} catch (...) {
    return 0;
}

// How often a paced transfer's window is looked at: often enough that a new part of a limit,
// a lifted one or a window too small for the path is met within a moment.
constexpr Duration kWindowLook = std::chrono::milliseconds(50);

// Inside the write callback of a paced transfer (on the strand).
void look_at_window(Transfer& t, bool held) {
    const auto now = core::steady_now();
    if (held) {
        t.held_at = now;
    }
    if (now - t.window_looked_at < kWindowLook) {
        return;
    }
    t.window_looked_at = now;
    // Curl names a transfer's socket only once it is done: the one it last watched for it.
    if (t.socket == CURL_SOCKET_BAD) {
        return;
    }
    if (auto core = t.core.lock()) {
        core->size_receive_buffer(t, t.socket);
    }
}

size_t write_callback(char* data, size_t size, size_t count, void* userp) noexcept try {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * count;
    const auto now = core::steady_now().time_since_epoch().count();
    bool wake = false;
    bool refuse = false;
    bool pause = false;
    {
        std::lock_guard lock(t->queue->mutex());
        if (t->body.size() + len >
            t->body.block_size() + static_cast<std::size_t>(kCurlBufferSize)) {
            // More than one read past a full block: curl went on after the pause below. It
            // keeps this piece (and the rest of its buffer) until take_body resumes the
            // transfer.
            t->paused = true;
            refuse = true;
            wake = t->body.size() < t->wanted;
        } else {
            const bool was_ready = t->body.size() >= t->wanted;
            t->body.append(data, len);
            t->received += len;
            g_taken.fetch_add(len, std::memory_order_relaxed);
            t->last_arrival_ns = now;
            wake = !was_ready && t->body.size() >= t->wanted;
            pause = !t->paused && t->body.size() >= t->body.block_size();
            t->paused = t->paused || pause;
        }
    }
    // Charged as it comes off the socket: the pace then decides before the next read.
    std::optional<BodyPace::Wait> held;
    if (!refuse && t->pace) {
        held = t->pace->charge(len);
        if (held) {
            std::lock_guard lock(t->queue->mutex());
            t->pacing = true;
        }
    }
    if (pause || held) {
        // Paused here, between two pieces, the transfer still takes the rest of the read curl
        // is handing over, and reads no more. Refusing a piece instead would make curl copy the
        // rest of its buffer aside and hand it over again later: a second copy of most of the
        // body. Both directions: pausing only the receiving side makes curl look at the socket
        // once more at once and keep what it reads.
        (void)curl_easy_pause(t->easy, CURLPAUSE_ALL);
    }
    if (held) {
        if (auto core = t->core.lock()) {
            core->hold_for_pace(t->easy, std::move(*held));
        }
    }
    if (t->pace) {
        look_at_window(*t, held.has_value());
    }
    if (wake) {
        t->queue->notify_all();
    }
    return refuse ? CURL_WRITEFUNC_PAUSE : len;
} catch (...) {
    return 0;
}

int sockopt_callback(void* userp, curl_socket_t, curlsocktype) noexcept {
    auto* t = static_cast<Transfer*>(userp);
    t->opened_connection = true;
    // Nothing is sized before the connection opens: a buffer set then also sets the window
    // scale the connection offers, and a small one leaves it none, so the window could never
    // pass 64 KiB. The first sizing comes once the connect is under way (socket_callback),
    // before any body arrives.
    return CURL_SOCKOPT_OK;
}

// The multi handle of one io_context. The runtime runs each io_context on one thread, so a
// transfer, the task that consumes its body and its socket events all stay on that thread.
struct CurlMultiService : asio::execution_context::service {
    using key_type = CurlMultiService;
    static inline asio::execution_context::id id;

    explicit CurlMultiService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx)
        // Requests run on the engine runtime, whose execution contexts are io_contexts.
        , core(std::make_shared<CurlMultiCore>(static_cast<asio::io_context&>(ctx))) {}

    void shutdown() override { core->shutdown_now(); }

    std::shared_ptr<CurlMultiCore> core;
};

}  // namespace

std::vector<char> BodyQueue::acquire_block(std::size_t size) {
    auto& pool = block_pool();
    {
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.blocks.rbegin(); it != pool.blocks.rend(); ++it) {
            if (it->capacity() == size) {
                auto block = std::move(*it);
                pool.blocks.erase(std::next(it).base());
                pool.bytes -= size;
                return block;
            }
        }
    }
    std::vector<char> block;
    block.reserve(size);
    return block;
}

void BodyQueue::release_block(std::vector<char>&& block) {
    // Only whole blocks of the usual sizes: a small buffer would take a place for nothing.
    const std::size_t size = block.capacity();
    if (size < kBodyBlockSize || size > kPooledBytes) {
        return;
    }
    block.clear();
    auto& pool = block_pool();
    std::vector<std::vector<char>> dropped;
    std::lock_guard lock(pool.mutex);
    // The newest blocks stay: they have the sizes the transfers of the moment ask for.
    pool.blocks.push_back(std::move(block));
    pool.bytes += size;
    pool.trim(dropped);
}

BodyQueue::BodyQueue(std::size_t block_size) : block_size_(block_size) {
    auto& pool = block_pool();
    std::lock_guard lock(pool.mutex);
    pool.wanted += 2 * block_size_;
}

BodyQueue::~BodyQueue() {
    for (auto& block : blocks_) {
        release_block(std::move(block));
    }
    auto& pool = block_pool();
    std::vector<std::vector<char>> dropped;
    std::lock_guard lock(pool.mutex);
    pool.wanted -= 2 * block_size_;
    pool.trim(dropped);
}

std::size_t BodyQueue::pooled_bytes() {
    auto& pool = block_pool();
    std::lock_guard lock(pool.mutex);
    return pool.bytes;
}

void BodyQueue::append(const char* data, std::size_t len) {
    while (len > 0) {
        // A piece that does not fit goes whole into the next block, so a block ends where one
        // of curl's pieces does (up to 16 KiB short). Blocks filled to the byte made every write
        // a whole aligned block, which the page cache serves with folios of the block's size;
        // on a virtual machine that hands free memory back to its host those were slow to fill
        // and doubled the processor time of some downloads.
        if (blocks_.empty() || blocks_.back().size() == block_size_ ||
            (len <= block_size_ && blocks_.back().size() + len > block_size_)) {
            blocks_.push_back(acquire_block(block_size_));
        }
        auto& block = blocks_.back();
        const std::size_t n = std::min(len, block_size_ - block.size());
        block.insert(block.end(), data, data + n);
        data += n;
        len -= n;
        size_ += n;
    }
}

std::size_t BodyQueue::take(std::vector<char>& out) {
    if (blocks_.empty()) {
        return 0;
    }
    auto& front = blocks_.front();
    const std::size_t n = front.size();
    if (out.empty()) {
        release_block(std::move(out));
        out = std::move(front);
    } else {
        out.insert(out.end(), front.begin(), front.end());
        release_block(std::move(front));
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

std::pair<std::shared_ptr<Transfer>, std::string> make_transfer(
    const ClientConfig& config, const std::string& url, const std::string& proxy,
    const HeaderMap& headers, std::size_t body_block_size, bool fresh_connection,
    std::shared_ptr<BodyPace> pace) {
    init_http_library();
    auto t = std::make_shared<Transfer>(body_block_size);
    t->url = url;
    t->proxy = proxy;
    t->pace = std::move(pace);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        return {nullptr, "could not create a transfer"};
    }
    for (const auto& [name, value] : headers.entries()) {
        if (name == "accept-encoding") {
            continue;  // replaced below
        }
        // "Name;" sends an empty value; "Name:" would only suppress curl's own header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        auto* grown = curl_slist_append(t->header_list, line.c_str());
        if (grown == nullptr) {
            return {nullptr, "out of memory"};
        }
        t->header_list = grown;
    }
    // Bodies are passed on as received and never decoded: ask for them as they are, whatever a
    // browser's stored headers asked for. A ranged answer in a content coding is refused.
    if (auto* grown = curl_slist_append(t->header_list, "Accept-Encoding: identity")) {
        t->header_list = grown;
    } else {
        return {nullptr, "out of memory"};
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
    const long connect_limit = g_connect_timeout_ms.load();
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit > 0 ? connect_limit : 15000L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 15L);
    set(CURLOPT_TCP_KEEPINTVL, 15L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    // Under a rate every read may go past what the pace allows, so reads are small then.
    const std::uint64_t rate = t->pace ? t->pace->rate() : 0;
    set(CURLOPT_BUFFERSIZE, rate == 0 ? kCurlBufferSize : limited_buffer_size(rate));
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
    set(CURLOPT_SOCKOPTFUNCTION, &sockopt_callback);
    set(CURLOPT_SOCKOPTDATA, t.get());
    if (fresh_connection) {
        set(CURLOPT_FRESH_CONNECT, 1L);
    }
    if (rc != CURLE_OK) {
        return {nullptr, curl_easy_strerror(rc)};
    }
    return {std::move(t), {}};
}

long limited_buffer_size(std::uint64_t rate) {
    return static_cast<long>(std::clamp<std::uint64_t>(rate / 16, 1024, 64 * 1024));
}

int receive_window(std::uint64_t connection_rate, std::uint64_t limit_rate, Duration rtt,
                   unsigned growth, bool first_second) {
    if (connection_rate == 0) {
        return 0;
    }
    const double rate = static_cast<double>(connection_rate);
    const double base = rate * (std::chrono::duration<double>(rtt).count() + 1.0 / 16);
    const double most = std::max(base, rate);
    double size = std::min(std::ldexp(base, static_cast<int>(std::min(growth, 30U))), most);
    if (first_second) {
        size = std::min(
            size, 131072.0 * rate / static_cast<double>(std::max(limit_rate, connection_rate)));
    }
    return static_cast<int>(std::clamp(size, 1024.0, static_cast<double>(kUnlimitedReceiveBuffer)));
}

std::uint64_t body_bytes_taken() {
    return g_taken.load(std::memory_order_relaxed);
}

void fail_socket_watches_for_tests(int count) {
    g_failing_watches.store(count);
}

void set_connect_timeout_for_tests(std::chrono::milliseconds limit) {
    g_connect_timeout_ms.store(static_cast<long>(limit.count()));
}

std::size_t socket_watches() {
    return g_watches.load(std::memory_order_relaxed);
}

// One socket that curl asked us to watch. The descriptor wraps a dup() of curl's socket, so
// closing it never closes curl's. Without a descriptor (dup failed) nothing watches it. The copy
// keeps the socket alive, so its identity (device and inode) is never another socket's while the
// watch lives: a number that names another socket, or none, means curl closed this one.
struct CurlMultiCore::SocketWatch {
    SocketWatch(asio::io_context& io, curl_socket_t s) : fd(s), descriptor(io) {
        struct stat st {};
        const int copy = watch_fails_for_tests() || ::fstat(s, &st) != 0 ? -1 : ::dup(s);
        if (copy >= 0) {
            std::error_code ec;
            descriptor.assign(copy, ec);
            if (ec) {
                ::close(copy);
            }
            device = st.st_dev;
            inode = st.st_ino;
        }
        g_watches.fetch_add(1, std::memory_order_relaxed);
    }
    ~SocketWatch() { g_watches.fetch_sub(1, std::memory_order_relaxed); }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // Whether curl's descriptor still names the socket this watch was made for.
    bool socket_alive() const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }

    // A socket sized under a limit.
    struct ReceiveWindow {
        int size = 0;         // the window asked
        unsigned growth = 0;  // times grown
        SteadyTime opened{};  // when first sized
        SteadyTime grown{};   // when last grown
    };

    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    dev_t device = 0;
    ino_t inode = 0;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
    std::optional<ReceiveWindow> window;  // none: the system's own buffer
};

CurlMultiCore::CurlMultiCore(asio::io_context& io)
    : io_(io), strand_(asio::make_strand(io)), timer_(std::in_place, strand_) {
    init_http_library();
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
        stop_pace_hold(*transfer);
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
        // Connections this transfer opens stay in this multi handle's pool. Curl closes most of
        // their sockets through us, which ends their watches at once; the others' watches end
        // when a transfer ends (drop_closed_watches) or their number comes back.
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMultiCore::close_callback);
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, self.get());
        const auto rc = curl_multi_add_handle(self->multi_, t->easy);
        if (rc != CURLM_OK) {
            self->active_.erase(t->easy);
            t->in_multi = false;
            self->finish(t, CURLE_FAILED_INIT);
        }
        self->after_curl();
    });
}

void CurlMultiCore::abort(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        t->aborted = true;
        stop_pace_hold(*t);
        if (t->in_multi) {
            curl_multi_remove_handle(self->multi_, t->easy);
            t->in_multi = false;
            self->active_.erase(t->easy);
            self->after_curl();
        }
    });
}

void CurlMultiCore::unpause(std::shared_ptr<Transfer> transfer) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        {
            // The rest of a read that went on after the pause may have met the pace meanwhile:
            // its timer resumes the transfer then.
            std::lock_guard lock(t->queue->mutex());
            if (t->pacing) {
                return;
            }
        }
        if (t->in_multi && !self->shut_down_) {
            // Hands curl's kept piece to the write callback at once and asks (through the timer
            // callback) to run the transfer now, which after_curl does: it reads on whatever
            // waits in the socket, so the socket's return needs no look of its own.
            self->resuming_ = true;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            self->resuming_ = false;
            self->after_curl();
        }
    });
}

void CurlMultiCore::hold_for_pace(CURL* easy, BodyPace::Wait wait) {
    const auto it = active_.find(easy);
    if (it == active_.end() || shut_down_) {
        return;
    }
    const auto& t = it->second;
    if (!t->pace_timer) {
        t->pace_timer.emplace(strand_);
    }
    // A later charge of the same read replaces the wait (and the one queued ends unheard).
    t->pace_timer->expires_after(real_duration(wait.wait));
    t->pace_timer->async_wait([core = weak_from_this(), t](std::error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = core.lock()) {
            self->end_pace_hold(t);
        }
    });
    // A new rate ends the wait at once: a lifted limit must not leave the transfer asleep.
    t->pace_changes.clear();
    for (const auto& change : wait.changes) {
        t->pace_changes.push_back(
            change.on_cancel([core = weak_from_this(), weak = std::weak_ptr<Transfer>(t)] {
                if (auto self = core.lock()) {
                    asio::post(self->strand_, [self, weak] {
                        if (auto transfer = weak.lock()) {
                            self->end_pace_hold(transfer);
                        }
                    });
                }
            }));
    }
}

void CurlMultiCore::stop_pace_hold(Transfer& transfer) {
    if (transfer.pace_timer) {
        transfer.pace_timer->cancel();
    }
    transfer.pace_changes.clear();
}

void CurlMultiCore::end_pace_hold(const std::shared_ptr<Transfer>& transfer) {
    stop_pace_hold(*transfer);
    bool resume = false;
    {
        std::lock_guard lock(transfer->queue->mutex());
        if (!transfer->pacing) {
            return;
        }
        transfer->pacing = false;
        resume = !transfer->paused && !transfer->finished;
    }
    if (resume && transfer->in_multi && !shut_down_) {
        resuming_ = true;
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        resuming_ = false;
        after_curl();
    }
}

int CurlMultiCore::socket_callback(CURL* easy, curl_socket_t s, int what, void* userp,
                                   void*) noexcept {
    auto* self = static_cast<CurlMultiCore*>(userp);
    try {
        auto it = self->sockets_.find(s);
        if (what == CURL_POLL_REMOVE) {
            // Curl no longer cares (a paused transfer, an idle connection), but the socket lives
            // on: the watch stays registered for the next time curl wants it, and goes when curl
            // closes the socket. A wait still queued ends in one event that is ignored.
            if (it != self->sockets_.end()) {
                it->second->what = 0;
            }
            return 0;
        }
        if (it != self->sockets_.end() && !it->second->socket_alive()) {
            // Curl closed the socket this number named without telling, and this is a new
            // one: the old watch would watch the old socket (kept alive by its copy) instead.
            self->drop_watch(it);
            it = self->sockets_.end();
        }
        if (it == self->sockets_.end()) {
            auto watch = std::make_shared<SocketWatch>(self->io_, s);
            if (!watch->descriptor.is_open()) {
                // An unwatched socket would leave its transfer waiting for ever.
                self->fail_later(easy, "cannot watch the connection's socket (out of descriptors)");
                return 0;
            }
            it = self->sockets_.emplace(s, std::move(watch)).first;
        }
        // The transfer's pace resumes it many times a second, so a new part of a limit (another
        // connection, a lowered rate) reaches its socket within a moment.
        if (auto t = self->active_.find(easy); t != self->active_.end()) {
            t->second->socket = s;
            self->size_receive_buffer(*t->second, s);
        }
        const auto& watch = it->second;
        const int added = what & ~watch->what;
        watch->what = what;
        // Arming only queues Asio waits, so it may happen here, inside a curl call. A direction
        // newly wanted may already be ready: that edge passed while nobody waited for it.
        self->arm(watch, self->resuming_ ? 0 : added);
    } catch (...) {
        self->fail_later(easy, "cannot watch the connection's socket (out of memory)");
    }
    return 0;
}

namespace {

// The connection's smoothed round trip as the kernel measures it; zero before it knows one.
Duration round_trip(curl_socket_t s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        return Duration::zero();
    }
    return std::chrono::microseconds(info.tcpi_rtt);
}

// The buffer alone does not open the window of a live socket: the kernel fixed the window's
// clamp from the buffer it had when the connection opened. Both are set.
void set_receive_window(curl_socket_t s, int buffer, int clamp) {
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    (void)::setsockopt(s, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
}

// A window is grown after the connection's first second (which keeps what the kernel takes
// beyond a limit's first second small) when the pace did not hold the transfer back for this
// long and a round trip (a grown window shows a round trip later): the window, not the limit,
// set its rate meanwhile.
constexpr Duration kFirstSecond = std::chrono::seconds(1);
constexpr Duration kUnheld = std::chrono::milliseconds(100);
constexpr unsigned kMostGrowth = 8;

}  // namespace

void CurlMultiCore::size_receive_buffer(Transfer& transfer, curl_socket_t s) {
    const auto watched = sockets_.find(s);
    if (watched == sockets_.end()) {
        return;
    }
    auto& window = watched->second->window;
    const std::uint64_t rate = transfer.pace ? transfer.pace->connection_rate() : 0;
    if (rate == 0) {
        if (!window) {
            return;  // never sized: the system's own buffer
        }
        window.reset();
        // A set buffer never grows again: a generous one for the rest of this request, and a
        // new connection (tuned by the kernel) for the next.
        set_receive_window(s, kUnlimitedReceiveBuffer, 2 * kUnlimitedReceiveBuffer);
        curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, 1L);
        return;
    }
    const auto now = steady_now();
    if (!window) {
        window.emplace(SocketWatch::ReceiveWindow{0, 0, now, now});
    }
    const Duration rtt = round_trip(s);
    // The first second counts from the first body byte, a round trip after the request.
    const bool first_second = now - window->opened < kFirstSecond + 2 * rtt;
    if (window->size != 0 && window->growth < kMostGrowth && !first_second &&
        now - std::max(window->grown, transfer.held_at) >= kUnheld + rtt) {
        ++window->growth;
        window->grown = now;
    }
    const int size = receive_window(rate, transfer.pace->rate(), rtt, window->growth, first_second);
    if (size == window->size) {
        return;
    }
    window->size = size;
    // A live socket keeps the window it offered, and offers the new one from now on.
    set_receive_window(s, size, size);
}

int CurlMultiCore::close_callback(void* clientp, curl_socket_t s) noexcept {
    auto* self = static_cast<CurlMultiCore*>(clientp);
    if (auto it = self->sockets_.find(s); it != self->sockets_.end()) {
        self->drop_watch(it);
    }
    return ::close(s);
}

void CurlMultiCore::drop_watch(
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>>::iterator it) {
    it->second->closed = true;
    std::error_code ignored;
    it->second->descriptor.close(ignored);  // our dup: its waits end unheard
    sockets_.erase(it);
}

void CurlMultiCore::drop_closed_watches() {
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        if (it->second->socket_alive()) {
            ++it;
        } else {
            drop_watch(it++);
        }
    }
}

void CurlMultiCore::fail_later(CURL* easy, const char* why) noexcept {
    if (easy == nullptr) {
        return;
    }
    try {
        failing_.emplace_back(easy, why);
    } catch (...) {
        // Not even that much memory: the transfer is left to curl's own time limits.
    }
}

void CurlMultiCore::fail_pending() {
    auto failing = std::move(failing_);
    failing_.clear();
    for (const auto& [easy, why] : failing) {
        end_transfer(easy, CURLE_COULDNT_CONNECT, why);
    }
}

int CurlMultiCore::timer_callback(CURLM*, long timeout_ms, void* userp) noexcept {
    // Only noted here: after_curl arms it once curl has returned, so several changes during one
    // call cost one timer update, and "now" (0) runs at once without a timer.
    auto* self = static_cast<CurlMultiCore*>(userp);
    self->timer_wanted_ = timeout_ms;
    self->timer_changed_ = true;
    return 0;
}

void CurlMultiCore::arm_timer(long timeout_ms) {
    if (!timer_) {
        return;
    }
    if (timeout_ms < 0) {
        timer_->cancel();
        return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([core = weak_from_this()](std::error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = core.lock()) {
            self->on_timeout();
        }
    });
}

void CurlMultiCore::after_curl() {
    // A few rounds of "run now" are done here; beyond that the timer takes over, so a curl that
    // keeps asking cannot hold the strand.
    for (int round = 0;; ++round) {
        fail_pending();
        check_completions();
        if (!timer_changed_ || shut_down_) {
            return;
        }
        timer_changed_ = false;
        if (timer_wanted_ == 0 && round < 4) {
            int running = 0;
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            continue;
        }
        arm_timer(timer_wanted_);
        return;
    }
}

void CurlMultiCore::arm(const std::shared_ptr<SocketWatch>& watch, int check) {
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
                    self->on_socket_event(watch, CURL_CSELECT_IN);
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
                    self->on_socket_event(watch, CURL_CSELECT_OUT);
                }
            }));
    }
    // Asio's waits are edge-triggered: readiness that came before the wait was queued (a
    // socket connected at once, a response already there) raises no new edge. Look now.
    const bool look_read = want_read && (check & CURL_POLL_IN) != 0;
    const bool look_write = want_write && (check & CURL_POLL_OUT) != 0;
    if (!look_read && !look_write) {
        return;
    }
    pollfd p{watch->fd, static_cast<short>((look_read ? POLLIN : 0) | (look_write ? POLLOUT : 0)),
             0};
    if (::poll(&p, 1, 0) <= 0) {
        return;
    }
    int event = 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR))
        event |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT)
        event |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR)
        event |= CURL_CSELECT_ERR;
    if (event != 0) {
        // Posted: the caller may be inside a curl call.
        asio::post(strand_, [self = shared_from_this(), watch, event] {
            if (!watch->closed) {
                self->on_socket_event(watch, event);
            }
        });
    }
}

void CurlMultiCore::on_socket_event(const std::shared_ptr<SocketWatch>& watch, int event) {
    if (shut_down_) {
        return;
    }
    // Queue the next wait before curl reads: an edge from data arriving during the read then
    // completes it, and curl reads until the socket is empty, so nothing is left behind
    // unnoticed. (A transfer that stops early, paused or after its read limit, is taken up
    // again by curl's own timer.)
    if (watch->what == 0) {
        return;  // curl stopped watching this socket after the wait was queued
    }
    arm(watch, 0);
    int running = 0;
    curl_multi_socket_action(multi_, watch->fd, event, &running);
    after_curl();
}

void CurlMultiCore::on_timeout() {
    if (shut_down_) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    after_curl();
}

void CurlMultiCore::check_completions() {
    int left = 0;
    bool ended = false;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        if (!end_transfer(easy, msg->data.result, nullptr)) {
            curl_multi_remove_handle(multi_, easy);
        }
        ended = true;
    }
    if (ended) {
        // A socket curl closed without telling (a connect that timed out, say) is closed by
        // the time its transfer ends: its copy would keep it open, connecting, for ever.
        drop_closed_watches();
    }
}

bool CurlMultiCore::end_transfer(CURL* easy, CURLcode code, const char* why) {
    auto it = active_.find(easy);
    if (it == active_.end()) {
        return false;
    }
    auto transfer = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    transfer->in_multi = false;
    if (why != nullptr) {
        std::snprintf(transfer->error_buffer, sizeof transfer->error_buffer, "%s", why);
    }
    finish(transfer, code);
    return true;
}

void CurlMultiCore::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
    stop_pace_hold(*transfer);
    long os_errno = 0;
    if (code != CURLE_OK) {
        curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &os_errno);
    }
    {
        std::lock_guard lock(transfer->queue->mutex());
        transfer->finished = true;
        transfer->result = code;
        transfer->os_errno = os_errno;
        transfer->paused = false;
    }
    transfer->queue->notify_all();
}

}  // namespace quillmar::core::http_detail
