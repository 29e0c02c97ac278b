#pragma once
// The positional byte codec of every value between the UI and the engine library:
// little-endian, no tags, a record is its fields one after the other. The writer cannot fail
// on valid values; the reader throws DecodeError, which the engine's dispatchers turn into a
// panic reply. A Writer or Reader belongs to one thread at a time.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/api/functions.hpp"
#include "engine/api/records.hpp"

namespace quillmar::engine::api {

enum class DecodeFailure {
    end_of_data,      // fewer bytes than the value needs
    negative_length,  // a String length or list count below 0
    invalid_utf8,
    invalid_variant,  // an enum index outside the enum
    length_mismatch,  // the arguments did not end exactly at the data length
    bad_port,         // a stream's sink text is not a signed 64-bit decimal number
};

// Runs where a decode failure is raised, on the raising thread; the engine installs one that
// records the panic's call stack there. None until installed.
using DecodeFailureHook = void (*)();
void set_decode_failure_hook(DecodeFailureHook hook) noexcept;

class DecodeError : public std::runtime_error {
  public:
    DecodeError(DecodeFailure failure, const std::string& text);
    DecodeFailure failure() const noexcept { return failure_; }

  private:
    DecodeFailure failure_;
};

// The engine's reader is strict; the UI's follows the UI's rules (a negative list count reads
// as an empty list, and it never checks the end of a message).
enum class ReadRules { engine, ui };

class Writer {
  public:
    Writer() = default;

    void write_bool(bool value) { bytes_.push_back(value ? 1 : 0); }
    void write_u8(std::uint8_t value) { bytes_.push_back(value); }
    void write_i32(std::int32_t value) { write_le(static_cast<std::uint32_t>(value)); }
    void write_u32(std::uint32_t value) { write_le(value); }
    void write_i64(std::int64_t value) { write_le(static_cast<std::uint64_t>(value)); }
    void write_f64(double value);
    // Lengths and counts go out as the low 32 bits; no value of the API comes near 2^31.
    void write_length(std::size_t length) { write_le(static_cast<std::uint32_t>(length)); }
    void write_string(std::string_view text);

    const std::vector<std::uint8_t>& bytes() const& { return bytes_; }
    std::vector<std::uint8_t> take() && { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }

  private:
    template <std::unsigned_integral U>
    void write_le(U value) {
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    std::vector<std::uint8_t> bytes_;
};

class Reader {
  public:
    // Reads never go past `bytes`; `bytes` is the whole buffer, not only the data written.
    explicit Reader(std::span<const std::uint8_t> bytes, ReadRules rules = ReadRules::engine)
        : bytes_(bytes), rules_(rules) {}

    bool read_bool() { return take(1)[0] != 0; }
    std::uint8_t read_u8() { return take(1)[0]; }
    std::int32_t read_i32() { return static_cast<std::int32_t>(read_le<std::uint32_t>()); }
    std::uint32_t read_u32() { return read_le<std::uint32_t>(); }
    std::int64_t read_i64() { return static_cast<std::int64_t>(read_le<std::uint64_t>()); }
    double read_f64();
    std::string read_string();
    // A list count: negative fails for the engine and reads as 0 for the UI.
    std::int32_t read_count();

    template <ApiEnum E>
    E read_enum() {
        std::int32_t index = read_i32();
        // Compared as unsigned, so a negative index is out of range too.
        if (static_cast<std::uint32_t>(index) >= static_cast<std::uint32_t>(EnumInfo<E>::count)) {
            throw_invalid_variant(EnumInfo<E>::name, index);
        }
        return static_cast<E>(index);
    }

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    ReadRules rules() const { return rules_; }

    // Fails unless the read position equals `data_length` exactly.
    void expect_end(std::int32_t data_length) const;

  private:
    std::span<const std::uint8_t> take(std::size_t count);

    template <std::unsigned_integral U>
    U read_le() {
        auto bytes = take(sizeof(U));
        U value = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            value |= static_cast<U>(bytes[i]) << (8 * i);
        }
        return value;
    }

    [[noreturn]] static void throw_invalid_variant(std::string_view enum_name, std::int32_t index);

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    ReadRules rules_;
};

// Checks strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). Returns the
// failure text, or nothing when the bytes are valid.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

// ---- encode / decode of every wire type -------------------------------------------------------

template <class T>
struct Codec;

template <class T>
void encode(Writer& out, const T& value) {
    Codec<T>::encode(out, value);
}

template <class T>
T decode(Reader& in) {
    return Codec<T>::decode(in);
}

template <>
struct Codec<bool> {
    static void encode(Writer& out, bool v) { out.write_bool(v); }
    static bool decode(Reader& in) { return in.read_bool(); }
};
template <>
struct Codec<std::int32_t> {
    static void encode(Writer& out, std::int32_t v) { out.write_i32(v); }
    static std::int32_t decode(Reader& in) { return in.read_i32(); }
};
template <>
struct Codec<std::uint32_t> {
    static void encode(Writer& out, std::uint32_t v) { out.write_u32(v); }
    static std::uint32_t decode(Reader& in) { return in.read_u32(); }
};
template <>
struct Codec<std::int64_t> {
    static void encode(Writer& out, std::int64_t v) { out.write_i64(v); }
    static std::int64_t decode(Reader& in) { return in.read_i64(); }
};
template <>
struct Codec<double> {
    static void encode(Writer& out, double v) { out.write_f64(v); }
    static double decode(Reader& in) { return in.read_f64(); }
};
template <>
struct Codec<std::string> {
    static void encode(Writer& out, const std::string& v) { out.write_string(v); }
    static std::string decode(Reader& in) { return in.read_string(); }
};

template <ApiEnum E>
struct Codec<E> {
    static void encode(Writer& out, E v) { out.write_i32(static_cast<std::int32_t>(v)); }
    static E decode(Reader& in) { return in.read_enum<E>(); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void encode(Writer& out, const std::optional<T>& v) {
        out.write_bool(v.has_value());
        if (v) {
            Codec<T>::encode(out, *v);
        }
    }
    static std::optional<T> decode(Reader& in) {
        if (!in.read_bool()) {
            return std::nullopt;
        }
        return Codec<T>::decode(in);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void encode(Writer& out, const std::vector<T>& v) {
        out.write_length(v.size());
        for (const auto& item : v) {
            Codec<T>::encode(out, item);
        }
    }
    static std::vector<T> decode(Reader& in) {
        std::int32_t count = in.read_count();
        std::vector<T> items;
        // The count is outside input: reserve only what the remaining bytes could hold, and not
        // much of that, so a large count fails on reading instead of on allocating.
        items.reserve(std::min<std::size_t>(
            {static_cast<std::size_t>(count), in.remaining(), std::size_t{1024}}));
        for (std::int32_t i = 0; i < count; ++i) {
            items.push_back(Codec<T>::decode(in));
        }
        return items;
    }
};

template <ApiRecord R>
struct Codec<R> {
    static void encode(Writer& out, const R& record) {
        std::apply([&](const auto&... field) { (api::encode(out, field), ...); }, R::tie(record));
    }
    static R decode(Reader& in) {
        R record;
        // A braced list evaluates left to right, which keeps the wire order.
        std::apply(
            [&](auto&... field) { (void)std::initializer_list<int>{(read_into(in, field), 0)...}; },
            R::tie(record));
        return record;
    }

  private:
    template <class F>
    static void read_into(Reader& in, F& field) {
        field = api::decode<F>(in);
    }
};

// Arguments of an API function: each value in wire order, back to back.
template <class... A>
void encode_arguments(Writer& out, const std::tuple<A...>& args) {
    std::apply([&](const auto&... a) { (api::encode(out, a), ...); }, args);
}

template <class Tuple>
Tuple decode_arguments(Reader& in) {
    Tuple args;
    std::apply(
        [&](auto&... a) {
            (void)std::initializer_list<int>{
                ((a = api::decode<std::remove_cvref_t<decltype(a)>>(in)), 0)...};
        },
        args);
    return args;
}

// A reply message: the ReplyAction byte and its payload.
template <class T>
std::vector<std::uint8_t> success_message(const T& value) {
    Writer out;
    out.write_u8(static_cast<std::uint8_t>(ReplyAction::success));
    api::encode(out, value);
    return std::move(out).take();
}
std::vector<std::uint8_t> unit_success_message();
std::vector<std::uint8_t> text_message(ReplyAction action, std::string_view text);
std::vector<std::uint8_t> close_stream_message();

// The signed 64-bit port number in a stream's sink text: an optional sign, then decimal digits.
std::int64_t parse_port(std::string_view text);

}  // namespace quillmar::engine::api
