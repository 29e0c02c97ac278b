/*
 * Turns download failures into text and a retry class. A DownloadError holds a kind, a payload
 * variant (HttpError, status code, IoError, text or nothing), an optional part label and a whole
 * flag. The factories pair each kind with its payload, and the accessors read the payload by type,
 * falling back to 0 or an empty string. to_string builds the message a user sees, prefixed by the
 * part label. debug_string gives a compact form with kind names, and is_transient sorts failures
 * into passing and lasting ones.
 */
#include "core/errors/download_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quillmar::core {

// Names HTTP error kinds for debug_string. A value matching no enumerator, such as an integer cast
// to the enum, falls through to "Send".
std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Build:
            return "Build";
        case HttpErrorKind::Send:
            return "Send";
        case HttpErrorKind::Redirect:
            return "Redirect";
        case HttpErrorKind::Status:
            return "Status";
        case HttpErrorKind::Body:
            return "Body";
        case HttpErrorKind::Decode:
            return "Decode";
        case HttpErrorKind::Upgrade:
            return "Upgrade";
    }
    return "Send";
}

// Names the error kinds, which debug_string uses as prefixes. Values outside the enum read as
// "Internal".
std::string_view to_string(DownloadError::Kind kind) {
    using K = DownloadError::Kind;
    switch (kind) {
        case K::Http:
            return "Http";
        case K::Status:
            return "Status";
        case K::Io:
            return "Io";
        case K::State:
            return "State";
        case K::RemoteChanged:
            return "RemoteChanged";
        case K::RangeNotHonored:
            return "RangeNotHonored";
        case K::Incomplete:
            return "Incomplete";
        case K::Timeout:
            return "Timeout";
        case K::InvalidHeader:
            return "InvalidHeader";
        case K::Hls:
            return "Hls";
        case K::Internal:
            return "Internal";
        case K::Tool:
            return "Tool";
    }
    return "Internal";
}

// Builds an IoError from an errno value, keeping the code so that text() can show it.
IoError IoError::from_errno(int code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in `buffer`.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    // The message is copied into the IoError here, before `buffer` goes out of scope, since it may
    // point into that local array.
    return IoError{message, code, {}};
}

// Only the system and generic categories carry errno values, so only they get an OS code and the
// strerror text. Other categories keep their own message and no code.
IoError IoError::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return IoError{ec.message(), std::nullopt, {}};
}

// Context grows outward. Wrapping a context of "writing /p" with "saving" gives "saving: writing
// /p"; with no context yet, the outer text is used alone.
IoError IoError::with_context(std::string_view outer) const {
    return IoError{message, os_code,
                   context.empty() ? std::string(outer) : fmt::format("{}: {}", outer, context)};
}

// For example, message "Is a directory", code 21 and context "writing /p" give "Is a directory (os
// error 21) while writing /p".
std::string IoError::text() const {
    std::string text = os_code ? fmt::format("{} (os error {})", message, *os_code) : message;
    if (!context.empty()) {
        text += " while " + context;
    }
    return text;
}

// Each factory pairs its kind with the payload type its accessors look for. Kinds with no details
// carry an empty payload.
DownloadError DownloadError::http(HttpError error) {
    return {Kind::Http, std::move(error)};
}
DownloadError DownloadError::status(std::uint16_t code) {
    return {Kind::Status, code};
}
DownloadError DownloadError::io(IoError error) {
    return {Kind::Io, std::move(error)};
}
DownloadError DownloadError::state(std::string description) {
    return {Kind::State, std::move(description)};
}
DownloadError DownloadError::remote_changed() {
    return {Kind::RemoteChanged, {}};
}
DownloadError DownloadError::range_not_honored() {
    return {Kind::RangeNotHonored, {}};
}
DownloadError DownloadError::incomplete() {
    return {Kind::Incomplete, {}};
}
DownloadError DownloadError::timeout() {
    return {Kind::Timeout, {}};
}
DownloadError DownloadError::invalid_header(std::string name) {
    return {Kind::InvalidHeader, std::move(name)};
}
DownloadError DownloadError::hls(std::string text) {
    return {Kind::Hls, std::move(text)};
}
DownloadError DownloadError::internal(std::string text) {
    return {Kind::Internal, std::move(text)};
}
DownloadError DownloadError::tool(std::string text) {
    return {Kind::Tool, std::move(text)};
}

// Returns 0 for any error whose payload is not a status code.
std::uint16_t DownloadError::status_code() const {
    const auto* code = std::get_if<std::uint16_t>(&payload_);
    return code ? *code : 0;
}

// The function-local static gives a reference that stays valid after the call when the payload is
// not text.
const std::string& DownloadError::text_payload() const {
    static const std::string empty;
    const auto* text = std::get_if<std::string>(&payload_);
    return text ? *text : empty;
}

// Only the first label sticks, and none is added after said_whole. An error wrapped at several
// levels therefore keeps the label from the first wrap. Being rvalue-qualified, it is called on
// temporaries or moved errors.
DownloadError DownloadError::in_part(std::string part) && {
    if (part_.empty() && !whole_) {
        part_ = std::move(part);
    }
    return std::move(*this);
}

// Marks the error as concerning the whole download, so that later in_part calls add no label.
DownloadError DownloadError::said_whole() && {
    whole_ = true;
    return std::move(*this);
}

std::string DownloadError::to_string() const {
    // Renders a copy built from kind and payload alone, so the label appears once, as in "segment
    // 2: timed out waiting for data".
    if (!part_.empty()) {
        return part_ + ": " + DownloadError(kind_, payload_).to_string();
    }
    switch (kind_) {
        case Kind::Http:
            return "network error: " + http_error()->description;
        case Kind::Status: {
            const auto code = status_code();
            // An unlisted code has an empty phrase and reads as "server responded with HTTP 599
            // <unknown status code>".
            const auto phrase = http_reason_phrase(code);
            return fmt::format("server responded with HTTP {} {}", code,
                               phrase.empty() ? std::string_view("<unknown status code>") : phrase);
        }
        case Kind::Io:
            return "file I/O error: " + io_error()->text();
        case Kind::State:
            return "state file is corrupt: " + text_payload();
        case Kind::RemoteChanged:
            return "the remote file changed since this download started; restart it";
        case Kind::RangeNotHonored:
            return "server ignored the byte-range request";
        case Kind::Incomplete:
            return "connection closed before the segment finished";
        case Kind::Timeout:
            return "timed out waiting for data";
        case Kind::InvalidHeader:
            return "invalid header: " + text_payload();
        case Kind::Hls:
            return text_payload();
        case Kind::Internal:
            return "internal error: " + text_payload();
        case Kind::Tool:
            return text_payload();
    }
    // Reached only for values outside the enum.
    return text_payload();
}

// fmt's {:?} prints strings quoted and escaped. Kinds without a payload print just their name,
// through the default branch.
std::string DownloadError::debug_string() const {
    const auto name = quillmar::core::to_string(kind_);
    switch (kind_) {
        case Kind::Http: {
            const auto* e = http_error();
            return fmt::format("Http({}{}, {:?})", quillmar::core::to_string(e->kind),
                               e->connect ? " connect" : "", e->description);
        }
        case Kind::Status:
            return fmt::format("Status({})", status_code());
        case Kind::Io: {
            const auto* e = io_error();
            return e->os_code ? fmt::format("Io(os {}, {:?})", *e->os_code, e->message)
                              : fmt::format("Io({:?})", e->message);
        }
        case Kind::State:
        case Kind::InvalidHeader:
        case Kind::Hls:
        case Kind::Internal:
        case Kind::Tool:
            return fmt::format("{}({:?})", name, text_payload());
        default:
            return std::string(name);
    }
}

// Incomplete, Timeout, any 5xx, 408 and 429 count as transient. An HTTP error counts too, unless
// it arose building the request or following redirects. Every other kind, including Io and State,
// does not.
bool DownloadError::is_transient() const {
    switch (kind_) {
        case Kind::Incomplete:
        case Kind::Timeout:
            return true;
        case Kind::Status: {
            const auto code = status_code();
            // The range test keeps codes such as 600 out of the 5xx class.
            return (code >= 500 && code <= 599) || code == 408 || code == 429;
        }
        case Kind::Http: {
            const auto k = http_error()->kind;
            return k != HttpErrorKind::Build && k != HttpErrorKind::Redirect;
        }
        default:
            return false;
    }
}

// Compares the kind and the rendered text. Payload details absent from to_string, such as the HTTP
// error kind or connect flag, do not affect equality, while differing part labels do.
bool operator==(const DownloadError& a, const DownloadError& b) {
    return a.kind() == b.kind() && a.to_string() == b.to_string();
}

// Returns an empty view for codes not listed, which to_string then reports as unknown.
std::string_view http_reason_phrase(std::uint16_t code) {
    // The registered phrases; kept fixed so stored error texts stay stable.
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

}  // namespace quillmar::core
