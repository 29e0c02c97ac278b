/*
 * Turns ApiError values into text and holds the process-wide handler for errors nobody awaits.
 * text() wraps the message in the kind's type name, and errorText shortens engine errors to their
 * first line. The handler lives in an atomic function pointer that starts as a Qt warning;
 * setUncaughtErrorHandler swaps it and reportUncaught calls whichever handler is current.
 */
#include "app/src/api/api_error.hpp"

#include <QtGlobal>

#include <atomic>

namespace quillmar::ui {
namespace {

// The final return covers a value outside the enumerators, such as one made by a cast, which then
// reads like untyped.
QString typeName(ApiErrorKind kind) {
    switch (kind) {
        case ApiErrorKind::engine:
            return QStringLiteral("EngineError");
        case ApiErrorKind::panic:
            return QStringLiteral("EnginePanic");
        case ApiErrorKind::state:
            return QStringLiteral("StateError");
        case ApiErrorKind::library:
            return QStringLiteral("LibraryError");
        case ApiErrorKind::range:
            return QStringLiteral("RangeError");
        case ApiErrorKind::format:
            return QStringLiteral("FormatError");
        case ApiErrorKind::unsupported:
            return QStringLiteral("UnsupportedMessage");
        case ApiErrorKind::untyped:
            return QStringLiteral("Error");
        case ApiErrorKind::closeStream:
            return QStringLiteral("CloseStream");
    }
    return QStringLiteral("Error");
}

void warnUncaught(const ApiError& error) {
    qWarning("Unhandled engine error: %s", qUtf8Printable(error.text()));
}

// Starting at warnUncaught means a report made before any handler is set still writes a warning.
std::atomic<UncaughtErrorHandler> uncaughtHandler{&warnUncaught};

}  // namespace

QString ApiError::text() const {
    if (kind == ApiErrorKind::unsupported) {
        return message;
    }
    // For example, kind range with message "short reply" gives "RangeError(short reply)".
    return typeName(kind) + QLatin1Char('(') + message + QLatin1Char(')');
}

QString errorText(const ApiError& error) {
    if (error.kind == ApiErrorKind::engine) {
        // For example, "no download 7\ncaused by: io" becomes "no download 7".
        const qsizetype end = error.message.indexOf(QLatin1Char('\n'));
        return end < 0 ? error.message : error.message.left(end);
    }
    return error.text();
}

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler) {
    // A null handler brings back the default, so reportUncaught never calls through null.
    return uncaughtHandler.exchange(handler != nullptr ? handler : &warnUncaught);
}

void reportUncaught(const ApiError& error) {
    uncaughtHandler.load()(error);
}

}  // namespace quillmar::ui
