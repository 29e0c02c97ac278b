/*
 * Reads the action byte at the head of an engine message; on success the reader is left on the
 * value for decodeReply.
 */
#include "app/src/api/reply.hpp"

namespace quillmar::ui::detail {

std::optional<ApiError> readReplyHead(wire::Reader& in, std::span<const std::uint8_t> message,
                                      bool hasErrorDecoder) {
    const std::uint8_t action = in.read_u8();
    switch (static_cast<wire::ReplyAction>(action)) {
        case wire::ReplyAction::success:
            return std::nullopt;
        case wire::ReplyAction::error:
            // A function that cannot fail keeps the whole raw message, so a 12-byte reply reads
            // "unexpected error reply (12 bytes)".
            if (!hasErrorDecoder) {
                return ApiError{ApiErrorKind::untyped,
                                QStringLiteral("unexpected error reply (%1 bytes)")
                                    .arg(static_cast<qsizetype>(message.size())),
                                {message.begin(), message.end()}};
            }
            return ApiError{ApiErrorKind::engine, qstr(in.read_string()), {}};
        case wire::ReplyAction::close_stream:
            return ApiError{ApiErrorKind::closeStream, QStringLiteral("stream closed"), {}};
        case wire::ReplyAction::panic:
            return ApiError{ApiErrorKind::panic, qstr(in.read_string()), {}};
    }
    // A byte matching none of the four cases, such as 7, falls out of the switch and is reported
    // with its number.
    return ApiError{ApiErrorKind::unsupported,
                    QStringLiteral("Unsupported message (action=%1)").arg(action),
                    {}};
}

ApiError decodeFailure(const wire::DecodeError& failure) {
    // Only invalid UTF-8 is a format error; every other decode failure counts as range.
    const ApiErrorKind kind = failure.failure() == wire::DecodeFailure::invalid_utf8
                                  ? ApiErrorKind::format
                                  : ApiErrorKind::range;
    return ApiError{kind, QString::fromUtf8(failure.what()), {}};
}

}  // namespace quillmar::ui::detail
