#pragma once
// A strict JSON reader for the resume-state files: a tree with the position of every value, a
// member named twice refused, anything but white space after the value refused, containers
// nested deeper than max_depth refused. Error texts
// end in " at line L column C" (lines from 1; the column counts bytes on that line).
//
// Pure: any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::core::json {

struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
};

std::string at(const Position& pos);  // " at line L column C"

struct Value {
    enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    // Declared here and defaulted where Value is complete: clang otherwise instantiates the
    // member list's std::pair while Value is still incomplete.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;     // Integer (negative numbers)
    std::uint64_t unsigned_ = 0;  // Unsigned (non-negative integers)
    double floating = 0.0;
    std::string text;  // String; for Float the number as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    Position end;  // just after the value

    // serde-style description used in type errors: "null", "string \"x\"", "integer `-1`", ...
    std::string describe() const;
};

// Containers may nest this deep; one more is refused.
inline constexpr std::size_t max_depth = 128;

// Parses `text`. Errors carry the reader's description and position.
std::expected<Value, std::string> parse(std::string_view text);

// Helpers for record readers: each returns the error text (with position) on mismatch.
std::expected<std::uint64_t, std::string> as_u64(const Value& v);
std::expected<std::uint32_t, std::string> as_u32(const Value& v);
std::expected<std::string, std::string> as_string(const Value& v);
// A string or null (null gives an empty optional).
std::expected<std::optional<std::string>, std::string> as_optional_string(const Value& v);

}  // namespace quillmar::core::json
