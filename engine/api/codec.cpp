/*
 * Implements the out-of-line half of the byte codec: the process-wide failure hook, float and
 * string writing, the Reader's bounds-checked reads, the strict UTF-8 check, the fixed reply
 * messages and port parsing. Every Reader read goes through take(), which throws before moving
 * position_, so a failed read leaves the cursor where it was. Each failure is a DecodeError, whose
 * constructor runs the hook on the raising thread.
 */
#include "engine/api/codec.hpp"

#include <atomic>
#include <bit>
#include <limits>

#include "base/utf8.hpp"

namespace quillmar::engine::api {
namespace {
// Atomic so that set_decode_failure_hook and a decoding thread may race; null means no hook runs.
std::atomic<DecodeFailureHook> decode_failure_hook{nullptr};
}  // namespace

void set_decode_failure_hook(DecodeFailureHook hook) noexcept {
    decode_failure_hook.store(hook);
}

DecodeError::DecodeError(DecodeFailure failure, const std::string& text)
    : std::runtime_error(text), failure_(failure) {
    // A decode failure in the engine is a panic: its stack is recorded where it happens.
    if (DecodeFailureHook hook = decode_failure_hook.load()) {
        // Called from the constructor, so it runs on the raising thread before the exception
        // leaves the throwing frame.
        hook();
    }
}

void Writer::write_f64(double value) {
    // bit_cast keeps the exact bit pattern, including -0.0 and NaN payloads; read_f64 reverses it.
    write_le(std::bit_cast<std::uint64_t>(value));
}

void Writer::write_string(std::string_view text) {
    write_length(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

std::span<const std::uint8_t> Reader::take(std::size_t count) {
    // Comparing against remaining() instead of adding count to position_ avoids overflowing the
    // sum for huge counts.
    if (count > remaining()) {
        throw DecodeError(DecodeFailure::end_of_data,
                          "unexpected end of data: needed " + std::to_string(count) +
                              " bytes at offset " + std::to_string(position_) + ", " +
                              std::to_string(remaining()) + " left");
    }
    auto bytes = bytes_.subspan(position_, count);
    position_ += count;
    return bytes;
}

double Reader::read_f64() {
    return std::bit_cast<double>(read_le<std::uint64_t>());
}

std::int32_t Reader::read_count() {
    std::int32_t count = read_i32();
    if (count < 0) {
        // Under UI rules a negative count means an empty list, not an error.
        if (rules_ == ReadRules::ui) {
            return 0;
        }
        throw DecodeError(DecodeFailure::negative_length,
                          "capacity overflow: negative count " + std::to_string(count));
    }
    return count;
}

std::string Reader::read_string() {
    std::int32_t length = read_i32();
    // Unlike read_count, a negative string length fails under both ReadRules.
    if (length < 0) {
        throw DecodeError(DecodeFailure::negative_length,
                          "capacity overflow: negative length " + std::to_string(length));
    }
    // take() checks the length against what remains before anything is allocated.
    auto bytes = take(static_cast<std::size_t>(length));
    if (auto problem = utf8_error(bytes)) {
        throw DecodeError(DecodeFailure::invalid_utf8, *problem);
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Reader::expect_end(std::int32_t data_length) const {
    // The sign is tested first so that the cast cannot turn a negative length into a huge size_t.
    if (data_length < 0 || static_cast<std::size_t>(data_length) != position_) {
        throw DecodeError(
            DecodeFailure::length_mismatch,
            "assertion `left == right` failed\n  left: " + std::to_string(data_length) +
                "\n right: " + std::to_string(position_));
    }
}

void Reader::throw_invalid_variant(std::string_view enum_name, std::int32_t index) {
    throw DecodeError(DecodeFailure::invalid_variant,
                      "internal error: entered unreachable code: Invalid variant for " +
                          std::string(enum_name) + ": " + std::to_string(index));
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Names, links and folders are mostly ASCII: skip it a byte at a time, cheaply.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const base::Utf8Sequence sequence = base::decode_utf8(text.substr(i));
        // A sequence cut off at the end of the buffer is reported separately, with the index where
        // it starts.
        if (sequence.truncated) {
            return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        }
        if (!sequence.valid) {
            return "invalid utf-8 sequence of " + std::to_string(sequence.length) +
                   " bytes from index " + std::to_string(i);
        }
        // Skips the whole multi-byte sequence so that its continuation bytes are not examined
        // again.
        i += sequence.length;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> unit_success_message() {
    return {static_cast<std::uint8_t>(ReplyAction::success)};
}

std::vector<std::uint8_t> text_message(ReplyAction action, std::string_view text) {
    Writer out;
    out.write_u8(static_cast<std::uint8_t>(action));
    out.write_string(text);
    return std::move(out).take();
}

std::vector<std::uint8_t> close_stream_message() {
    return {static_cast<std::uint8_t>(ReplyAction::close_stream)};
}

std::int64_t parse_port(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    auto fail = [&]() -> std::int64_t {
        throw DecodeError(DecodeFailure::bad_port,
                          "invalid port number \"" + std::string(text) + "\"");
    };
    // Catches both the empty text and a lone "+" or "-".
    if (digits.empty()) {
        return fail();
    }
    // Accumulate towards the negative side so that the minimum value parses too.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return fail();
        }
        const int digit = c - '0';
        // Rejects the digit if value * 10 - digit would drop below min. For example, with value
        // -922337203685477580, digit 8 gives the bound -922337203685477580, so it passes and
        // reaches min exactly. Digit 9 gives the bound -922337203685477579 because the division
        // truncates toward zero, so it fails.
        if (value < (min + digit) / 10) {
            return fail();
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" accumulates to min, and min has no positive counterpart, so it
        // fails here. "-9223372036854775808" is accepted.
        if (value == min) {
            return fail();
        }
        value = -value;
    }
    return value;
}

}  // namespace quillmar::engine::api
