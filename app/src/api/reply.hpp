#pragma once
// Reading a message from the engine (a synchronous result, an asynchronous reply or a stream
// item): its ReplyAction byte, then the value, the error text or the panic text. The UI reads
// with the UI's rules: bytes after the value are ignored, and a negative list count is an empty
// list. Pure functions: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "app/src/api/api_error.hpp"
#include "app/src/api/records.hpp"
#include "engine/api/codec.hpp"

namespace quillmar::ui {

namespace detail {

// Reads the ReplyAction byte. Nothing when it is `success` (the reader then stands on the
// value); otherwise the error the message carries (for close_stream, the closeStream kind).
std::optional<ApiError> readReplyHead(wire::Reader& in, std::span<const std::uint8_t> message,
                                      bool hasErrorDecoder);

// A decode failure of the codec as the UI's range or format error.
ApiError decodeFailure(const wire::DecodeError& failure);

}  // namespace detail

// What a function's error reply carries after its text, taken into the error.
inline void takeErrorDetail(ApiError& error, const wire::SettingsRefusal& detail) {
    error.setting = qstr(detail.field);
}

// Decodes one reply message. `hasErrorDecoder` is false for the functions that cannot fail:
// an error reply to one of them becomes an untyped error carrying the raw bytes. `Detail` is
// the record an engine error of the function carries after its text (void: none).
template <class T, class Detail = void>
ApiResult<T> decodeReply(std::span<const std::uint8_t> message, bool hasErrorDecoder) {
    try {
        wire::Reader in(message, wire::ReadRules::ui);
        if (auto error = detail::readReplyHead(in, message, hasErrorDecoder)) {
            if constexpr (!std::is_void_v<Detail>) {
                if (error->kind == ApiErrorKind::engine && in.remaining() > 0) {
                    // A detail that does not read leaves the error its text.
                    try {
                        takeErrorDetail(*error, wire::decode<Detail>(in));
                    } catch (const wire::DecodeError&) {
                    }
                }
            }
            return std::unexpected(std::move(*error));
        }
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return wire::decode<T>(in);
        }
    } catch (const wire::DecodeError& failure) {
        return std::unexpected(detail::decodeFailure(failure));
    }
}

}  // namespace quillmar::ui
