#pragma once
// The UI's errors of an engine call, as values: every wrapper returns std::expected<T, ApiError>
// (or a future or stream of such). Plain values: any thread.

#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace quillmar::ui {

enum class ApiErrorKind {
    engine,       // EngineError: the engine's error text (message and cause chain)
    panic,        // EnginePanic: a panic caught inside the engine, or an exception while calling
    state,        // the binding is not initialised, initialised twice, or out of sync
    library,      // the engine library could not be loaded or lacks an export
    range,        // a reply ended early, or holds a negative length or an unknown enum index
    format,       // a reply holds malformed UTF-8
    unsupported,  // a reply whose first byte is no ReplyAction
    untyped,      // an error reply to a function that has no error type; `raw` holds it
    closeStream,  // the end of a stream; never reaches a caller as an error
};

struct ApiError {
    ApiErrorKind kind = ApiErrorKind::engine;
    QString message;
    std::vector<std::uint8_t> raw;
    // For a refused settings update: the setting the engine refused (its snake-case field name).
    std::optional<QString> setting;

    // The text form: the error type's name and the message in parentheses, as in
    // "EngineError(no download 7)"; an unsupported reply is its message alone.
    QString text() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> apiError(ApiErrorKind kind, QString message) {
    return std::unexpected(ApiError{kind, std::move(message), {}});
}

// What a person is shown for a failed action: for an engine error the first line of its text
// (the whole text when it has one line), for any other error its text form.
QString errorText(const ApiError& error);

// The handler of errors that no caller awaits (the unawaited reply of a stream call). The
// default writes a warning; returns the previous handler.
using UncaughtErrorHandler = void (*)(const ApiError& error);
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaught(const ApiError& error);

}  // namespace quillmar::ui
