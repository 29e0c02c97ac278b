#pragma once
// The records of the local pipe protocol: one Request from a client, one Response back.
//
// Plain values, moved between threads freely.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quillmar::ipc {

// A download handed over by the browser. Members in wire order.
struct DownloadRequest {
    std::string url;
    std::optional<std::string> file_name;
    std::optional<std::string> referrer;    // becomes the Referer header
    std::optional<std::string> cookies;     // the Cookie header value
    std::optional<std::string> user_agent;  // the User-Agent header value
    std::optional<std::uint64_t> size;
    std::optional<std::string> mime;
    std::optional<std::string> source;  // where in the browser the request arose

    bool operator==(const DownloadRequest&) const = default;
};

enum class RequestType { ping, show, download };

// Tagged by "type" on the wire: "ping", "show", or "download" with a DownloadRequest.
struct Request {
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    struct Show {
        bool operator==(const Show&) const = default;
    };

    std::variant<Ping, Show, DownloadRequest> data;

    static Request ping() { return {Ping{}}; }
    static Request show() { return {Show{}}; }
    static Request download(DownloadRequest request) { return {std::move(request)}; }

    RequestType type() const { return static_cast<RequestType>(data.index()); }
    // The download's data, or null for ping and show.
    const DownloadRequest* download_request() const { return std::get_if<DownloadRequest>(&data); }

    bool operator==(const Request&) const = default;
};

// The wire text of a request type: "ping", "show", "download".
const char* request_type_name(RequestType type);

struct Response {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> app_version;
    bool use_browser = false;  // the browser is to download the file itself

    bool operator==(const Response&) const = default;
};

}  // namespace quillmar::ipc
