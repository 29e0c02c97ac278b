#pragma once
// The download core's error kinds and their fixed texts, shared by the segmented and the HLS
// downloads, the HTTP client and the engine. `is_transient` is the one rule that decides whether
// a failure is worth repeating (segment workers, HLS requests, the engine's automatic retry).
//
// Values only: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quillmar::core {

// The stage at which an HTTP request failed. Build and Redirect failures are permanent; every
// other stage is worth another try.
enum class HttpErrorKind : std::uint8_t { Build, Send, Redirect, Status, Body, Decode, Upgrade };

std::string_view to_string(HttpErrorKind kind);

// An error of the HTTP client: its stage and its own description.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Send;
    // True when the failure happened while the connection was being set up (name not resolved,
    // refused, unreachable, proxy hand-shake, connection set-up limit). Segment workers give up
    // a surplus connection on such failures instead of retrying it.
    bool connect = false;
    std::string description;
};

// An I/O error: the system's message and, for errors of the operating system, its code, with
// what was being done when it happened.
struct IoError {
    std::string message;
    std::optional<int> os_code;
    // "writing /x/y.bin.qmpart"; empty when not known.
    std::string context;

    // The message of `errno`-style code `code` (strerror) with that code attached.
    static IoError from_errno(int code);
    static IoError from_error_code(const std::error_code& ec);
    // The same error with what was being done (an outer context goes in front of an inner one).
    IoError with_context(std::string_view context) const;
    // "<message> (os error N) while <context>": the cause first, so that a line cut short (a
    // row of the list, a pane of three lines) still says what went wrong before the long path.
    std::string text() const;
};

class DownloadError {
  public:
    // In discriminant order; the numbers are part of the wire form elsewhere.
    enum class Kind : std::uint16_t {
        Http = 0,
        Status = 1,
        Io = 2,
        State = 3,
        RemoteChanged = 4,
        RangeNotHonored = 5,
        Incomplete = 6,
        Timeout = 7,
        InvalidHeader = 8,
        Hls = 9,
        Internal = 10,
        Tool = 11,
    };

    static DownloadError http(HttpError error);
    static DownloadError status(std::uint16_t code);
    static DownloadError io(IoError error);
    static DownloadError io_errno(int code) { return io(IoError::from_errno(code)); }
    static DownloadError io_code(const std::error_code& ec) {
        return io(IoError::from_error_code(ec));
    }
    // With what was being done, naming the file: "writing /x/y.bin.qmpart".
    static DownloadError io_code(const std::error_code& ec, std::string_view context) {
        return io(IoError::from_error_code(ec).with_context(context));
    }
    // `description` is the JSON reader's description, ending in " at line L column C" when it
    // has a position.
    static DownloadError state(std::string description);
    static DownloadError remote_changed();
    static DownloadError range_not_honored();
    static DownloadError incomplete();
    static DownloadError timeout();
    static DownloadError invalid_header(std::string name);
    static DownloadError hls(std::string text);
    static DownloadError internal(std::string text);
    static DownloadError tool(std::string text);

    // The same error as met by one part of a download's work ("key", "segment 3"): its display
    // form begins with "<part>: ". The kind, and with it every decision taken on the error,
    // stays. A part already named stays too: the innermost part is the one that failed.
    DownloadError in_part(std::string part) &&;
    // The same error as a sentence of its own, whatever part of the work met it: in_part names
    // no part before it ("the decryption key is 17 bytes, not 16").
    DownloadError said_whole() &&;
    // The part named by in_part; empty when none.
    const std::string& part() const { return part_; }

    Kind kind() const { return kind_; }
    // Present for Http only.
    const HttpError* http_error() const { return std::get_if<HttpError>(&payload_); }
    // The status code of a Status error, 0 otherwise.
    std::uint16_t status_code() const;
    // Present for Io only.
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    // The carried text of State, InvalidHeader, Hls, Internal and Tool; empty otherwise.
    const std::string& text_payload() const;

    // The display form: what the person sees and what is stored as the download's error.
    std::string to_string() const;
    // The debugging form; begins with the variant name ("Status(503)", "Http(Send, ...)").
    std::string debug_string() const;

    // Incomplete and Timeout; Status 408, 429, 500-599; Http unless of the build or redirect kind.
    bool is_transient() const;

    friend bool operator==(const DownloadError& a, const DownloadError& b);

  private:
    DownloadError(
        Kind kind,
        std::variant<std::monostate, HttpError, std::uint16_t, IoError, std::string> payload)
        : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    // Beside the kind, not at the end: std::expected of g++ 12 keeps its flag in a value's tail
    // padding, which constructing the value then overwrites.
    bool whole_ = false;
    std::variant<std::monostate, HttpError, std::uint16_t, IoError, std::string> payload_;
    std::string part_;
};

std::string_view to_string(DownloadError::Kind kind);

// The standard reason phrase of an HTTP status code, empty when it has none.
std::string_view http_reason_phrase(std::uint16_t code);

}  // namespace quillmar::core
