#pragma once
// A small positioned JSON reader for the pipe records.
//
// General JSON libraries neither refuse duplicate members nor report where they stopped in the
// words our peers expect, so the record readers are built on these pieces instead. The rules
// (white space, numbers, escapes, where a refusal is placed) follow the JSON reader of the other
// side of the protocol, so both report a bad text alike: a syntax refusal carries its position
// at once; a refusal about a value's meaning gets the position where reading stopped when it is
// passed up through a value that the reader itself is reading (fix_position).
//
// Owned by one thread at a time.
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::ipc::json {

struct Error {
    std::string message;
    std::size_t line = 0;  // 0: no position (yet)
    std::size_t column = 0;
    bool end_of_input = false;  // one of the "EOF while parsing ..." refusals

    bool positioned() const { return line != 0; }
    // The message, followed by " at line L column C" when positioned.
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// A value read whole and kept for later (members of a request that come before its "type").
struct Value {
    enum class Kind {
        null,
        boolean,
        unsigned_integer,
        signed_integer,
        floating,
        string,
        array,
        object
    };

    // Declared here and defaulted where Value is complete: clang otherwise instantiates the
    // member list's std::pair while Value is still incomplete.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;
    std::int64_t signed_integer = 0;
    double floating = 0;
    std::string string;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using base::is_valid_utf8;

// The words for a value that has the wrong kind: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string describe(const Value& value);

// The shortest text that reads back as `value`, in the reader's float notation ("1.5", "100.0",
// "1e20", "1.8446744073709552e19", "1e-7").
std::string describe_float(double value);

// "invalid type: <found>, expected <expected>", without a position.
Error invalid_type(std::string_view found, std::string_view expected);

class Reader {
  public:
    // Containers may nest this deep; one more is refused.
    static constexpr int max_depth = 128;

    explicit Reader(std::string_view input) : input_(input) {}

    std::optional<unsigned char> peek() const;
    void eat_char() { ++index_; }
    // Skips white space and peeks at the next byte.
    std::optional<unsigned char> parse_whitespace();

    // A refusal positioned where reading stopped, or one byte further on (at the byte peeked at).
    Error error(std::string message, bool end_of_input = false) const;
    Error peek_error(std::string message, bool end_of_input = false) const;
    // Places a refusal that has no position yet where reading stopped.
    Error fix_position(Error err) const;

    Result<void> parse_ident(std::string_view rest);
    // A number; for a negative one the "-" has been eaten and `positive` is false.
    Result<Value> parse_number(bool positive);
    // A string's contents; the opening quotation mark has been eaten.
    Result<std::string> parse_str();
    // Any value, whole.
    Result<Value> parse_any();
    // The refusal for a value of the wrong kind at the current place, read past when it is a
    // scalar (a syntax fault inside it wins).
    Error peek_invalid_type(std::string_view expected);

    // Steps of an object: the next key (none at "}"), then the colon before its value.
    Result<std::optional<std::string>> next_key(bool& first);
    Result<void> parse_object_colon();
    // Steps of an array: whether another element follows (false at "]").
    Result<bool> next_element(bool& first);

    // Enter a container at the bracket peeked at: checks the depth and eats the bracket.
    Result<void> enter_nested();
    void leave_nested() { --depth_; }
    // Closing a container after its contents have been read.
    Result<void> end_seq();
    Result<void> end_map();
    // Only white space may follow the value.
    Result<void> end();

  private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of_index(std::size_t index) const;
    Result<void> parse_escape(std::string& out);
    Result<void> parse_unicode_escape(std::string& out);
    Result<std::uint16_t> decode_hex_escape();

    std::string_view input_;
    std::size_t index_ = 0;
    int depth_ = 0;
};

// Reads a container with `visit`, always closing it afterwards as the reader does: the first
// refusal wins, and one without a position is placed where reading stopped.
template <class T, class Visit>
Result<T> read_nested(Reader& reader, bool is_map, Visit&& visit) {
    if (auto entered = reader.enter_nested(); !entered) {
        return std::unexpected(entered.error());
    }
    Result<T> result = visit();
    Result<void> closed = is_map ? reader.end_map() : reader.end_seq();
    reader.leave_nested();
    if (!result) {
        return std::unexpected(reader.fix_position(std::move(result.error())));
    }
    if (!closed) {
        return std::unexpected(reader.fix_position(std::move(closed.error())));
    }
    return result;
}

}  // namespace quillmar::ipc::json
