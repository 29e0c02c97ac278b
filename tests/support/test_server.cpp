// TestServer's public calls and the planning step: from one request (and the scripted faults
// that match it) to the exact response to send. The sending side is in test_server_io.cpp.
#include "tests/support/test_server.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tests/support/content.hpp"
#include "tests/support/http_message.hpp"
#include "tests/support/test_server_impl.hpp"

namespace quillmar::test {
namespace {

// Generated and fixed bodies carry this Last-Modified (generated ones plus a few seconds taken
// from seed and size, so changed content also changes the date).
constexpr std::chrono::system_clock::time_point kBaseDate{std::chrono::seconds(1735689600)};

// Combines every fault that applies to the path's request `number`. An `only` fault applies to
// that one request; any other fault applies from its `request` number on. Faults are visited in
// the order added, so for each optional field the last applying fault that sets it wins, flags are
// ORed, and extra headers are concatenated. E.g. {request 2, status 503} and {request 3, only,
// status 500}: request 1 gets no status, 2 gets 503, 3 gets 500 and 4 gets 503.
Fault merge_faults(const std::vector<Fault>& faults, std::uint32_t number) {
    Fault out;
    for (const Fault& f : faults) {
        const bool applies = f.only ? number == f.request : number >= f.request;
        if (!applies) {
            continue;
        }
        auto take = [](auto& into, const auto& from) {
            if (from) {
                into = from;
            }
        };
        take(out.status, f.status);
        take(out.retry_after, f.retry_after);
        take(out.close_after_bytes, f.close_after_bytes);
        take(out.stall_for, f.stall_for);
        take(out.stall_after_bytes, f.stall_after_bytes);
        take(out.throttle_bytes_per_second, f.throttle_bytes_per_second);
        take(out.throttle_after_bytes, f.throttle_after_bytes);
        take(out.content_range_shift, f.content_range_shift);
        take(out.content_range_total, f.content_range_total);
        take(out.new_seed, f.new_seed);
        take(out.new_size, f.new_size);
        take(out.extra_after_body, f.extra_after_body);
        out.ignore_range = out.ignore_range || f.ignore_range;
        out.chunked = out.chunked || f.chunked;
        out.close_delimited = out.close_delimited || f.close_delimited;
        out.never_answer = out.never_answer || f.never_answer;
        out.whole_body_as_partial = out.whole_body_as_partial || f.whole_body_as_partial;
        out.gzip = out.gzip || f.gzip;
        out.range_from_start = out.range_from_start || f.range_from_start;
        out.headers.insert(out.headers.end(), f.headers.begin(), f.headers.end());
    }
    return out;
}

// Finds `path` under one of the served folders; refuses anything that climbs out of it.
std::optional<Resource> directory_resource(const std::vector<Directory>& directories,
                                           const std::string& path) {
    // Picks the longest prefix the path lies under. A prefix that does not end in '/' matches
    // whole segments only, so "/d" covers "/d" and "/d/x" but not "/dx".
    const Directory* best = nullptr;
    for (const Directory& d : directories) {
        const bool under = path.starts_with(d.prefix) &&
                           (d.prefix.ends_with('/') || path.size() == d.prefix.size() ||
                            path[d.prefix.size()] == '/');
        if (under && (!best || d.prefix.size() > best->prefix.size())) {
            best = &d;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    // Leading slashes are stripped so that `folder / rel` stays relative; an absolute right side
    // would replace the folder.
    std::string relative = path.substr(best->prefix.size());
    while (relative.starts_with('/')) {
        relative.erase(0, 1);
    }
    const std::filesystem::path rel(relative);
    for (const auto& part : rel) {
        // A ".." segment makes the path unknown, so the request is answered 404.
        if (part == "..") {
            return std::nullopt;
        }
    }
    Resource r;
    r.kind = Resource::Kind::file;
    r.file = best->folder / rel;
    // The type comes from the remainder's extension. Whether the file exists and is regular is
    // checked later, in plan().
    r.options.content_type = http::content_type_for(relative);
    return r;
}

// Replaces the planned body with its gzip form, sent as a fixed text.
void compress_body(Plan& plan) {
    // Takes exactly the planned slice [offset, offset + length) from its source, so a range plan
    // compresses only its range. Afterwards the plan sends the whole new text from offset 0.
    std::string raw;
    switch (plan.body_kind) {
        case Plan::BodyKind::generated:
            raw = content_string(plan.seed, plan.offset, plan.length);
            break;
        case Plan::BodyKind::file:
            raw = read_file(plan.file).substr(plan.offset, plan.length);
            break;
        case Plan::BodyKind::text:
            raw = plan.text.substr(plan.offset, plan.length);
            break;
        case Plan::BodyKind::none:
            // A plan with no body is left unchanged.
            return;
    }
    plan.body_kind = Plan::BodyKind::text;
    plan.text = gzip_stored(raw);
    plan.offset = 0;
    plan.length = plan.text.size();
}

std::string short_body(int status) {
    // E.g. 503 gives "503", a space, the reason phrase and a newline.
    return fmt::format("{} {}\n", status, http::reason_phrase(status));
}

}  // namespace

// Creates an empty state on first use, so faults and counts can exist for a path before anything
// is served there. Every caller shown holds mutex.
PathState& TestServer::Impl::path_state(std::string_view path) {
    auto it = paths.find(path);
    if (it == paths.end()) {
        it = paths.emplace(std::string(path), PathState{}).first;
    }
    return it->second;
}

// Turns one parsed request into the exact response head and a description of the body, recording
// the request and raising the in-flight counts under mutex. state_out receives the path's state,
// whose in_flight this call has raised. Cases are chosen in order: never_answer, scripted status,
// missing resource (404), redirect, then the resource with range handling.
Plan TestServer::Impl::plan(http::RequestHead head, std::string body, std::uint64_t connection_id,
                            PathState*& state_out) {
    std::string raw = head.target;
    if (raw.starts_with("http://") || raw.starts_with("https://")) {
        // Absolute form, as sent to proxies: keep the path.
        const auto slash = raw.find('/', raw.find("//") + 2);
        raw = slash == std::string::npos ? "/" : raw.substr(slash);
    }
    std::string query;
    if (const auto q = raw.find('?'); q != std::string::npos) {
        query = raw.substr(q + 1);
        raw.resize(q);
    }
    // The query is kept undecoded. A malformed escape keeps the raw text as the path, so "/a%zz"
    // is looked up as written.
    const std::string path = http::percent_decode(raw).value_or(raw);
    const auto connection = http::find_header(head.headers, "Connection").value_or("");
    // HTTP/1.0 stays open only when the client asks for keep-alive; other versions stay open
    // unless it asks for close.
    bool keep_alive = head.version == "HTTP/1.0" ? http::has_token(connection, "keep-alive")
                                                 : !http::has_token(connection, "close");
    const bool head_only = head.method == "HEAD";

    // The rest of planning runs under mutex, including reading the path's resource and faults, so
    // each request sees one consistent setup.
    std::lock_guard lock(mutex);
    PathState& state = path_state(path);
    state_out = &state;
    // Request numbers start at 1 for each path and count every request, including HEAD and faulted
    // ones. Faults are matched against this number.
    const std::uint32_t number = ++state.requests;
    ++state.in_flight;
    state.peak_in_flight = std::max(state.peak_in_flight, state.in_flight);
    ++in_flight;
    peak_in_flight = std::max(peak_in_flight, in_flight);

    RecordedRequest record;
    record.index = next_index++;
    record.connection_id = connection_id;
    record.number_for_path = number;
    record.method = head.method;
    record.target = head.target;
    record.path = path;
    record.query = query;
    record.version = head.version;
    record.range = http::find_header(head.headers, "Range");
    record.headers = head.headers;
    record.body = std::move(body);
    record.arrived = std::chrono::steady_clock::now();
    records.push_back(std::move(record));
    // Wakes wait_for_requests, which rechecks its count under the same mutex.
    arrived.notify_all();

    const Fault fault = merge_faults(state.faults, number);
    Plan plan;
    // The request is still recorded and counted in flight, but no response is planned.
    if (fault.never_answer) {
        plan.never_answer = true;
        return plan;
    }
    // A resource put on the exact path wins over the served folders.
    std::optional<Resource> resource = state.resource;
    if (!resource) {
        resource = directory_resource(directories, path);
    }

    int status = 200;
    Headers headers;
    headers.emplace_back("Date", http::http_date(std::chrono::system_clock::now()));
    headers.emplace_back("Server", "quillmar-test");
    auto text_body = [&](int code, std::string text, std::string type) {
        status = code;
        plan.body_kind = Plan::BodyKind::text;
        plan.length = text.size();
        plan.text = std::move(text);
        headers.emplace_back("Content-Type", std::move(type));
    };

    struct stat file_info {};
    // A file resource whose file is missing or not a regular file is treated as absent. It is
    // answered 404 unless a scripted status applies. file_info is reused below for the size and
    // mtime.
    if (resource && resource->kind == Resource::Kind::file &&
        (::stat(resource->file.c_str(), &file_info) != 0 || !S_ISREG(file_info.st_mode))) {
        resource.reset();
    }

    // A scripted status replaces the resource's answer entirely, even when the resource exists.
    // Retry-After is sent only with a scripted status.
    if (fault.status) {
        text_body(*fault.status, short_body(*fault.status), "text/plain; charset=utf-8");
        if (fault.retry_after) {
            headers.emplace_back("Retry-After", *fault.retry_after);
        }
    } else if (!resource) {
        text_body(404, short_body(404), "text/plain; charset=utf-8");
    } else if (resource->kind == Resource::Kind::redirect) {
        // A redirect keeps its location in body; it goes into both the text and the Location
        // header.
        text_body(resource->redirect_status, "Redirecting to " + resource->body + "\n",
                  "text/plain; charset=utf-8");
        headers.emplace_back("Location", resource->body);
    } else {
        const ResourceOptions& options = resource->options;
        std::uint64_t size = 0;
        std::string etag;
        std::string last_modified;
        switch (resource->kind) {
            case Resource::Kind::generated: {
                plan.body_kind = Plan::BodyKind::generated;
                plan.seed = fault.new_seed.value_or(resource->seed);
                size = fault.new_size.value_or(resource->size);
                // Both validators derive from seed and size, so a new_seed or new_size fault
                // changes both. E.g. seed 1 and size 16 give the ETag "g-1-10", in quotes.
                etag = fmt::format("\"g-{:x}-{:x}\"", plan.seed, size);
                last_modified = http::http_date(
                    kBaseDate + std::chrono::seconds((plan.seed * 1000003 + size) % 1000000));
                break;
            }
            case Resource::Kind::body:
                plan.body_kind = Plan::BodyKind::text;
                plan.text = resource->body;
                size = plan.text.size();
                // The first 16 characters of sha256_hex of the text, so identical bodies share a
                // tag.
                etag = "\"b-" + sha256_hex(plan.text).substr(0, 16) + "\"";
                last_modified = http::http_date(kBaseDate);
                break;
            case Resource::Kind::file: {
                plan.body_kind = Plan::BodyKind::file;
                plan.file = resource->file;
                size = static_cast<std::uint64_t>(file_info.st_size);
                const auto mtime_ns =
                    static_cast<std::uint64_t>(file_info.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<std::uint64_t>(file_info.st_mtim.tv_nsec);
                // The ETag uses the size and the mtime in nanoseconds, so rewriting a file changes
                // it even within the same second. Last-Modified has whole seconds only.
                etag = fmt::format("\"f-{:x}-{:x}\"", size, mtime_ns);
                last_modified = http::http_date(std::chrono::system_clock::time_point(
                    std::chrono::seconds(file_info.st_mtim.tv_sec)));
                break;
            }
            case Resource::Kind::redirect:
                break;
        }
        // Explicit options override the derived validators. The If-Range check below compares
        // against these final values.
        etag = options.etag.value_or(etag);
        last_modified = options.last_modified.value_or(last_modified);

        http::RangeDecision range;
        if (options.accept_ranges && !fault.ignore_range) {
            if (const auto value = http::find_header(head.headers, "Range")) {
                const auto if_range = http::find_header(head.headers, "If-Range");
                // A weak ETag never matches: ranges need byte-identical content.
                const bool validator_ok = !if_range ||
                                          (*if_range == etag && !etag.starts_with("W/")) ||
                                          *if_range == last_modified;
                if (validator_ok) {
                    range = http::decide_range(*value, size);
                }
            }
        }
        // content_range_total changes only the total reported in Content-Range, for both 416 and
        // 206, never what is sent.
        const std::uint64_t reported_total = fault.content_range_total.value_or(size);
        using Kind = http::RangeDecision::Kind;
        if (range.kind == Kind::unsatisfiable) {
            text_body(416, short_body(416), "text/plain; charset=utf-8");
            headers.emplace_back("Content-Range", fmt::format("bytes */{}", reported_total));
        } else {
            headers.emplace_back("Content-Type", options.content_type);
            // whole_body_as_partial sends status 206 with the whole body and no Content-Range
            // header.
            if (range.kind == Kind::partial && fault.whole_body_as_partial) {
                status = 206;
                plan.offset = 0;
                plan.length = size;
            } else if (range.kind == Kind::partial) {
                status = 206;
                // range_from_start keeps the range's length but takes its bytes from offset 0.
                // content_range_shift changes only the reported numbers: bytes=100-199 with shift
                // 5 sends bytes 100..199 labelled "105-204/total".
                plan.offset = fault.range_from_start ? 0 : range.first;
                plan.length = range.last - range.first + 1;
                const std::int64_t shift = fault.content_range_shift.value_or(0);
                headers.emplace_back(
                    "Content-Range",
                    fmt::format("bytes {}-{}/{}", static_cast<std::int64_t>(range.first) + shift,
                                static_cast<std::int64_t>(range.last) + shift, reported_total));
            } else {
                // Used for full answers and for ranges that decide_range ignores: the whole
                // resource with status 200.
                plan.offset = 0;
                plan.length = size;
            }
        }
        // Compression runs after the range is chosen. A 206 therefore carries the compressed slice
        // while Content-Range still names uncompressed bytes. HEAD skips compression, so its
        // Content-Length is the uncompressed length.
        if (fault.gzip && !head_only && plan.body_kind != Plan::BodyKind::none) {
            compress_body(plan);
            headers.emplace_back("Content-Encoding", "gzip");
        }
        if (options.accept_ranges) {
            headers.emplace_back("Accept-Ranges", "bytes");
        }
        headers.emplace_back("ETag", etag);
        headers.emplace_back("Last-Modified", last_modified);
        if (options.content_disposition) {
            headers.emplace_back("Content-Disposition", *options.content_disposition);
        }
    }

    plan.chunked = fault.chunked;
    // Only one framing is used. Close-delimited sends no length header and ends keep-alive;
    // chunked adds Transfer-Encoding. Otherwise Content-Length is the planned length, set before
    // the HEAD branch below zeroes it.
    if (fault.close_delimited) {
        keep_alive = false;
    } else if (plan.chunked) {
        headers.emplace_back("Transfer-Encoding", "chunked");
    } else {
        headers.emplace_back("Content-Length", std::to_string(plan.length));
    }
    // Resource headers, then fault headers, replace same-named headers built above, and an empty
    // value removes them. A fault can thus override any header, even Content-Length or ETag.
    if (resource) {
        for (const auto& [name, value] : resource->options.headers) {
            http::set_header(headers, name, value);
        }
    }
    for (const auto& [name, value] : fault.headers) {
        http::set_header(headers, name, value);
    }
    // A "Connection: close" put in by those headers also ends keep-alive.
    if (http::has_token(http::find_header(headers, "Connection").value_or(""), "close")) {
        keep_alive = false;
    }
    if (fault.close_after_bytes) {
        keep_alive = false;  // the connection ends after those bytes anyway
    }
    // Connection is added only when no header set it: "close" when not keeping alive, "keep-alive"
    // for HTTP/1.0, and nothing for a persistent HTTP/1.1 connection.
    if (!http::find_header(headers, "Connection")) {
        if (!keep_alive) {
            headers.emplace_back("Connection", "close");
        } else if (head.version == "HTTP/1.0") {
            headers.emplace_back("Connection", "keep-alive");
        }
    }
    plan.keep_alive = keep_alive;

    // The status line always says HTTP/1.1, whatever version the request used.
    plan.head = fmt::format("HTTP/1.1 {} {}\r\n", status, http::reason_phrase(status));
    for (const auto& [name, value] : headers) {
        plan.head += name;
        plan.head += ": ";
        plan.head += value;
        plan.head += "\r\n";
    }
    plan.head += "\r\n";

    // HEAD keeps the head planned for GET, length headers included, and drops the body and
    // chunking.
    if (head_only) {
        plan.body_kind = Plan::BodyKind::none;
        plan.length = 0;
        plan.chunked = false;
    }
    plan.close_after = fault.close_after_bytes;
    plan.stall_for = fault.stall_for;
    plan.stall_after = fault.stall_after_bytes;
    plan.throttle = fault.throttle_bytes_per_second;
    // A throttle with no start offset begins at byte 0.
    plan.throttle_after = fault.throttle_after_bytes.value_or(0);
    plan.extra_after_body = fault.extra_after_body;
    return plan;
}

// --- public calls --------------------------------------------------------------------------

TestServer::TestServer() : TestServer(TestServerOptions{}) {}
TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
TestServer::~TestServer() = default;

std::uint16_t TestServer::port() const {
    return impl_->port;
}
std::string TestServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}", impl_->port);
}
std::string TestServer::url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
}

// Putting a resource also clears the path's faults, so faults must be added after serve_*,
// redirect or remove.
void TestServer::Impl::put(std::string_view path, Resource resource) {
    std::lock_guard lock(mutex);
    PathState& state = path_state(path);
    state.resource = std::move(resource);
    state.faults.clear();
}

void TestServer::serve_generated(std::string path, std::uint64_t size, std::uint64_t seed,
                                 ResourceOptions options) {
    Resource r;
    r.kind = Resource::Kind::generated;
    r.size = size;
    r.seed = seed;
    r.options = std::move(options);
    impl_->put(path, std::move(r));
}

void TestServer::serve_body(std::string path, std::string body, std::string content_type,
                            ResourceOptions options) {
    Resource r;
    r.kind = Resource::Kind::body;
    r.body = std::move(body);
    r.options = std::move(options);
    r.options.content_type = std::move(content_type);
    impl_->put(path, std::move(r));
}

void TestServer::serve_file(std::string path, std::filesystem::path file, ResourceOptions options) {
    Resource r;
    r.kind = Resource::Kind::file;
    r.file = std::move(file);
    r.options = std::move(options);
    impl_->put(path, std::move(r));
}

// Folders are searched only for paths with no resource of their own. Adding a prefix twice keeps
// both entries, and for equally long prefixes the earlier one wins.
void TestServer::serve_directory(std::string path_prefix, std::filesystem::path folder) {
    std::lock_guard lock(impl_->mutex);
    impl_->directories.push_back({std::move(path_prefix), std::move(folder)});
}

void TestServer::redirect(std::string path, int status, std::string location,
                          Headers extra_headers) {
    Resource r;
    r.kind = Resource::Kind::redirect;
    r.redirect_status = status;
    // The location is stored in body, where plan() reads it for the text and the Location header.
    r.body = std::move(location);
    r.options.headers = std::move(extra_headers);
    impl_->put(path, std::move(r));
}

// The state itself stays, so the path's request numbers continue rather than restart at 1.
void TestServer::remove(std::string_view path) {
    std::lock_guard lock(impl_->mutex);
    PathState& state = impl_->path_state(path);
    state.resource.reset();
    state.faults.clear();
}

void TestServer::add_fault(std::string_view path, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->path_state(path).faults.push_back(std::move(fault));
}

void TestServer::status_sequence(std::string_view path, std::vector<int> statuses,
                                 std::optional<std::string> retry_after) {
    std::lock_guard lock(impl_->mutex);
    PathState& state = impl_->path_state(path);
    // Faults target the path's absolute request numbers 1..n, which put() and remove() do not
    // reset, so call this before the path gets requests. E.g. {503, 503} answers requests 1 and 2
    // with 503 and later ones normally. The faults are added to any that exist.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        Fault f;
        f.request = static_cast<std::uint32_t>(i + 1);
        f.only = true;
        f.status = statuses[i];
        f.retry_after = retry_after;
        state.faults.push_back(std::move(f));
    }
}

void TestServer::hold_new_connections(bool on) {
    impl_->hold_connections = on;
}

void TestServer::clear_faults(std::string_view path) {
    std::lock_guard lock(impl_->mutex);
    impl_->path_state(path).faults.clear();
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the records can be read while the server keeps serving.
    return impl_->records;
}

std::vector<RecordedRequest> TestServer::requests_for(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->records) {
        // Matches the decoded path without its query, as plan() recorded it.
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

std::size_t TestServer::request_count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                  [&](const auto& r) { return r.path == path; }));
}

bool TestServer::wait_for_requests(std::string_view path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // True once `count` requests for the path are recorded, including requests still being
    // answered; false on timeout. Records erased by reset_records no longer count.
    return impl_->arrived.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(impl_->records.begin(), impl_->records.end(),
                                 [&](const auto& r) { return r.path == path; })) >= count;
    });
}

std::size_t TestServer::concurrent_requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    // An unknown path reports 0 without creating a state.
    const auto it = impl_->paths.find(path);
    return it == impl_->paths.end() ? 0 : it->second.in_flight;
}

std::size_t TestServer::peak_concurrent_requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->paths.find(path);
    return it == impl_->paths.end() ? 0 : it->second.peak_in_flight;
}

std::size_t TestServer::concurrent_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->in_flight;
}

std::size_t TestServer::peak_concurrent_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak_in_flight;
}

std::size_t TestServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_connections;
}

std::size_t TestServer::peak_open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak_open_connections;
}

std::size_t TestServer::accepted_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

void TestServer::reset_records() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
    // Peaks restart from the current counts rather than from 0, so requests and connections still
    // open stay counted. Per-path request numbers, faults and the accepted count are kept.
    impl_->peak_in_flight = impl_->in_flight;
    impl_->peak_open_connections = impl_->open_connections;
    for (auto& [path, state] : impl_->paths) {
        state.peak_in_flight = state.in_flight;
    }
}

std::uint64_t TestServer::body_bytes_sent() const {
    // Read from an atomic counter without taking the mutex.
    return impl_->body_bytes.load();
}

std::vector<SentPiece> TestServer::sent_pieces() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

std::uint64_t TestServer::bytes_sent_between(std::chrono::steady_clock::time_point from,
                                             std::chrono::steady_clock::time_point to) const {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t total = 0;
    for (const auto& piece : impl_->sent) {
        // A half-open window [from, to): a piece stamped exactly at `to` belongs to the next
        // window.
        if (piece.at >= from && piece.at < to) {
            total += piece.bytes;
        }
    }
    return total;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return http::find_header(headers, name);
}

}  // namespace quillmar::test
