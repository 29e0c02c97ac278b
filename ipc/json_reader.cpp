/*
 * Reads JSON text into tokens and generic Values for the pipe codec. Reader walks input_ by
 * index_: peek and parse_whitespace look ahead without consuming, and each parse_ step consumes
 * one piece. next_key, next_element, end_map and end_seq let callers walk an object or array
 * themselves, while parse_any builds a whole Value tree. Failures are Error values whose line and
 * column are worked out from an index only when the error is made; an end_of_input flag marks
 * input that stopped inside a value.
 */
#include "ipc/json_reader.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quillmar::ipc::json {

namespace {

// Each use of these two messages sets end_of_input, so the refusal reads as a peer that stopped
// early.
constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_string = "EOF while parsing a string";

// Takes peek()'s optional so its result can be passed straight in; end of input counts as no
// digit.
bool is_digit(std::optional<unsigned char> c) {
    return c && *c >= '0' && *c <= '9';
}

// Whether a well-formed unsigned JSON number that std::from_chars could not represent is too small
// (it reads as zero, as the reader on the other side of the protocol does) rather than too large.
bool rounds_to_zero(std::string_view number) {
    // Finds the power of ten of the first nonzero digit and adds the exponent. A negative sum
    // means the value is below one, so it underflowed: "0.00012e-400" gives -4 - 400 = -404.
    const std::size_t e_pos = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e_pos);
    // The power of ten of the mantissa's first significant digit.
    long long order = 0;
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::size_t first_whole = whole.find_first_not_of('0');
    if (first_whole != std::string_view::npos) {
        // The number of digits before the point, less one: "123.4" gives 2.
        order = static_cast<long long>(whole.size() - first_whole) - 1;
    } else if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        const std::size_t first = fraction.find_first_not_of('0');
        if (first == std::string_view::npos) {
            return true;  // all zeros
        }
        // The fraction "0012" has its first nonzero digit at index 2, which gives -3, as for
        // 0.0012.
        order = -static_cast<long long>(first) - 1;
    } else {
        // There is no nonzero digit and no point, as in "0e999", so the value is zero.
        return true;
    }
    if (e_pos != std::string_view::npos) {
        std::string_view exponent = number.substr(e_pos + 1);
        const bool negative = exponent.starts_with('-');
        if (exponent.starts_with('-') || exponent.starts_with('+')) {
            exponent.remove_prefix(1);
        }
        // Only the sign of the sum matters; saturate far beyond any double's range.
        long long e = 0;
        for (const char c : exponent) {
            // Capping at 1e9 after each step keeps e from overflowing on very long exponents while
            // keeping the sign of the sum right.
            e = std::min<long long>(e * 10 + (c - '0'), 1'000'000'000);
        }
        order += negative ? -e : e;
    }
    // "12e400" gives 1 + 400 = 401, so it is too large rather than zero.
    return order < 0;
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Reader::Position Reader::position_of_index(std::size_t index) const {
    const std::string_view before = input_.substr(0, index);
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    const auto lines = std::count(
        before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n');
    return {1 + static_cast<std::size_t>(lines), index - start_of_line};
}

// The byte is read as unsigned char so that bytes at or above 0x80 compare as positive.
std::optional<unsigned char> Reader::peek() const {
    if (index_ < input_.size()) {
        return static_cast<unsigned char>(input_[index_]);
    }
    return std::nullopt;
}

// Skips only the four JSON white space bytes. Returns the next byte without consuming it, or empty
// at the end.
std::optional<unsigned char> Reader::parse_whitespace() {
    for (;;) {
        auto c = peek();
        if (!c || (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r')) {
            return c;
        }
        eat_char();
    }
}

Error Reader::error(std::string message, bool end_of_input) const {
    const Position p = position_of_index(index_);
    return Error{std::move(message), p.line, p.column, end_of_input};
}

// Placed one past index_, on the byte about to be read: the same state gives column 2, the 'd'. At
// the end the index is capped at the input's size.
Error Reader::peek_error(std::string message, bool end_of_input) const {
    const Position p = position_of_index(std::min(input_.size(), index_ + 1));
    return Error{std::move(message), p.line, p.column, end_of_input};
}

// An Error that already has a position keeps it; any other gets the current one.
Error Reader::fix_position(Error err) const {
    if (err.positioned()) {
        return err;
    }
    return error(std::move(err.message), err.end_of_input);
}

// Each byte is consumed before it is compared, so a mismatch in "nulx" is placed on the x. Running
// out, as in "nul", is an end-of-input refusal.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = peek();
        if (!c) {
            return std::unexpected(error(eof_value, true));
        }
        eat_char();
        if (*c != static_cast<unsigned char>(expected)) {
            return std::unexpected(error("expected ident"));
        }
    }
    return {};
}

Result<Value> Reader::parse_number(bool positive) {
    // For a negative number the caller has already eaten the '-', so start steps back to include
    // it in text.
    const std::size_t start = positive ? index_ : index_ - 1;
    auto first = peek();
    if (!first) {
        return std::unexpected(error(eof_value, true));
    }
    eat_char();
    // A leading zero may not be followed by a digit, so "01" is refused at the 1.
    if (*first == '0') {
        if (is_digit(peek())) {
            return std::unexpected(peek_error("invalid number"));
        }
    } else if (*first >= '1' && *first <= '9') {
        while (is_digit(peek())) {
            eat_char();
        }
    } else {
        return std::unexpected(error("invalid number"));
    }

    bool is_float = false;
    if (peek() == '.') {
        eat_char();
        bool any_digit = false;
        while (is_digit(peek())) {
            eat_char();
            any_digit = true;
        }
        // A point must be followed by a digit, so "1." and "1.e5" are refused.
        if (!any_digit) {
            return std::unexpected(peek() ? peek_error("invalid number")
                                          : peek_error(eof_value, true));
        }
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        eat_char();
        if (peek() == '+' || peek() == '-') {
            eat_char();
        }
        auto c = peek();
        if (!c) {
            return std::unexpected(error(eof_value, true));
        }
        eat_char();
        // The exponent needs a digit after its optional sign, so "1e+" and "1ex" are refused.
        if (*c < '0' || *c > '9') {
            return std::unexpected(error("invalid number"));
        }
        while (is_digit(peek())) {
            eat_char();
        }
        is_float = true;
    }

    const std::string_view text = input_.substr(start, index_ - start);
    Value value;
    // A number with no point and no exponent tries u64 first. One too large for u64, such as
    // 18446744073709551616, fails from_chars and is read as a double below.
    if (!is_float) {
        const std::string_view digits = positive ? text : text.substr(1);
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc{}) {
            if (positive) {
                value.kind = Value::Kind::unsigned_integer;
                value.unsigned_integer = magnitude;
                return value;
            }
            // "-0" and values below the signed range read as floating point.
            if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
                value.kind = Value::Kind::signed_integer;
                // A magnitude of 2^63 wraps to the lowest int64, so "-9223372036854775808" reads
                // as an integer, while any larger magnitude becomes a double.
                value.signed_integer = static_cast<std::int64_t>(0 - magnitude);
                return value;
            }
        }
    }
    // std::from_chars ignores the locale (the pipe server runs in a process whose LC_NUMERIC
    // follows the desktop's language).
    const std::string_view magnitude = positive ? text : text.substr(1);
    double parsed = 0;
    const auto [ptr, ec] =
        std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), parsed);
    // Out-of-range results are split by rounds_to_zero: "1e-400" reads as 0 (negated to -0.0 after
    // a '-'), while "1e400" is refused.
    if (ec == std::errc::result_out_of_range) {
        if (!rounds_to_zero(magnitude)) {
            return std::unexpected(error("number out of range"));
        }
        parsed = 0;
    } else if (ec != std::errc{} || ptr != magnitude.data() + magnitude.size()) {
        return std::unexpected(error("invalid number"));
    }
    value.kind = Value::Kind::floating;
    // The sign was left off for from_chars and is applied here.
    value.floating = positive ? parsed : -parsed;
    return value;
}

// Needs four bytes left. With fewer, the index moves to the end and the refusal is end of input
// inside the string.
Result<std::uint16_t> Reader::decode_hex_escape() {
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        return std::unexpected(error(eof_string, true));
    }
    int n = 0;
    bool ok = true;
    // All four bytes are read before validity is checked, so index_ passes them and the refusal is
    // placed after them. A bad digit adds zero to n, which is then thrown away.
    for (int i = 0; i < 4; ++i) {
        const int v = base::hex_digit_value(input_[index_ + static_cast<std::size_t>(i)]);
        ok = ok && v >= 0;
        n = n * 16 + std::max(v, 0);
    }
    index_ += 4;
    if (!ok) {
        return std::unexpected(error("invalid escape"));
    }
    return static_cast<std::uint16_t>(n);
}

Result<void> Reader::parse_unicode_escape(std::string& out) {
    auto first = decode_hex_escape();
    if (!first) {
        return std::unexpected(first.error());
    }
    const std::uint32_t n = *first;
    // A trailing surrogate cannot start a pair.
    if (n >= 0xDC00 && n <= 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    // Outside the surrogate ranges the code point is written as UTF-8 at once.
    if (n < 0xD800 || n > 0xDBFF) {
        base::append_utf8(out, static_cast<char32_t>(n));
        return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        auto c = peek();
        if (!c) {
            return std::unexpected(error(eof_string, true));
        }
        eat_char();
        if (*c != static_cast<unsigned char>(expected)) {
            return std::unexpected(error("unexpected end of hex escape"));
        }
    }
    auto second = decode_hex_escape();
    if (!second) {
        return std::unexpected(second.error());
    }
    const std::uint32_t n2 = *second;
    // The second escape must be a trailing surrogate; anything else is refused.
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    base::append_utf8(out, static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    return {};
}

// Called after the backslash. The byte after it selects the escape, and any byte not listed here
// is refused.
Result<void> Reader::parse_escape(std::string& out) {
    auto c = peek();
    if (!c) {
        return std::unexpected(error(eof_string, true));
    }
    eat_char();
    switch (*c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u':
            return parse_unicode_escape(out);
        default:
            return std::unexpected(error("invalid escape"));
    }
    return {};
}

// Called after the opening quote. Each run of plain bytes is copied in one append. Bytes at or
// above 0x80 pass through unchanged, and the whole result, escapes included, is checked as UTF-8
// only at the closing quote.
Result<std::string> Reader::parse_str() {
    std::string out;
    std::size_t start = index_;
    for (;;) {
        while (index_ < input_.size()) {
            const auto c = static_cast<unsigned char>(input_[index_]);
            // Stops at a quote, a backslash or a control byte; the code after the loop handles
            // each one.
            if (c == '"' || c == '\\' || c < 0x20) {
                break;
            }
            ++index_;
        }
        if (index_ == input_.size()) {
            return std::unexpected(error(eof_string, true));
        }
        const auto c = static_cast<unsigned char>(input_[index_]);
        out.append(input_.substr(start, index_ - start));
        ++index_;
        if (c == '"') {
            if (!is_valid_utf8(out)) {
                return std::unexpected(error("invalid unicode code point"));
            }
            return out;
        }
        // A raw byte below 0x20 is refused. It has already been consumed, so error() places the
        // refusal on it.
        if (c != '\\') {
            return std::unexpected(
                error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (auto escaped = parse_escape(out); !escaped) {
            return std::unexpected(escaped.error());
        }
        // Copying starts again just after the escape.
        start = index_;
    }
}

Result<void> Reader::enter_nested() {
    // Checked before the bracket is consumed, so the refusal is placed on the bracket that would
    // go one level past max_depth.
    if (depth_ + 1 > max_depth) {
        return std::unexpected(peek_error("recursion limit exceeded"));
    }
    ++depth_;
    eat_char();
    return {};
}

// `first` decides the comma: none is allowed before the first member, and one is required between
// members. A '}' returns empty without consuming it.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
    auto c = parse_whitespace();
    if (c == '}') {
        return std::nullopt;
    }
    if (c == ',' && !first) {
        eat_char();
        c = parse_whitespace();
    } else if (c) {
        if (!first) {
            return std::unexpected(peek_error("expected `,` or `}`"));
        }
        first = false;
    } else {
        return std::unexpected(peek_error("EOF while parsing an object", true));
    }
    if (c == '"') {
        eat_char();
        auto key = parse_str();
        if (!key) {
            return std::unexpected(key.error());
        }
        return std::optional<std::string>(std::move(*key));
    }
    // A comma or '}' where a key should be is refused as a trailing comma, as in {"a":1,}.
    if (c == ',' || c == '}') {
        return std::unexpected(peek_error("trailing comma"));
    }
    if (c) {
        return std::unexpected(peek_error("key must be a string"));
    }
    return std::unexpected(peek_error(eof_value, true));
}

Result<void> Reader::parse_object_colon() {
    auto c = parse_whitespace();
    if (c == ':') {
        eat_char();
        return {};
    }
    if (c) {
        return std::unexpected(peek_error("expected `:`"));
    }
    return std::unexpected(peek_error("EOF while parsing an object", true));
}

// Walks an array the same way next_key walks an object. true means an element starts at the unread
// byte, which is left for the caller.
Result<bool> Reader::next_element(bool& first) {
    auto c = parse_whitespace();
    if (c == ']') {
        return false;
    }
    if (c == ',' && !first) {
        eat_char();
        c = parse_whitespace();
    } else if (c) {
        if (!first) {
            return std::unexpected(peek_error("expected `,` or `]`"));
        }
        first = false;
    } else {
        return std::unexpected(peek_error("EOF while parsing a list", true));
    }
    if (c == ']') {
        return std::unexpected(peek_error("trailing comma"));
    }
    if (c) {
        return true;
    }
    return std::unexpected(peek_error(eof_value, true));
}

// Closes an array whose reader stopped early by consuming its ']'. A comma followed by ']' is a
// trailing comma; a comma followed by anything else, or any other byte, is trailing characters.
Result<void> Reader::end_seq() {
    auto c = parse_whitespace();
    if (c == ']') {
        eat_char();
        return {};
    }
    if (c == ',') {
        eat_char();
        if (parse_whitespace() == ']') {
            return std::unexpected(peek_error("trailing comma"));
        }
        return std::unexpected(peek_error("trailing characters"));
    }
    if (c) {
        return std::unexpected(peek_error("trailing characters"));
    }
    return std::unexpected(peek_error("EOF while parsing a list", true));
}

// Closes an object the same way, except that a comma here is always refused as a trailing comma.
Result<void> Reader::end_map() {
    auto c = parse_whitespace();
    if (c == '}') {
        eat_char();
        return {};
    }
    if (c == ',') {
        return std::unexpected(peek_error("trailing comma"));
    }
    if (c) {
        return std::unexpected(peek_error("trailing characters"));
    }
    return std::unexpected(peek_error("EOF while parsing an object", true));
}

// After the top-level value only white space may remain.
Result<void> Reader::end() {
    if (parse_whitespace()) {
        return std::unexpected(peek_error("trailing characters"));
    }
    return {};
}

Result<Value> Reader::parse_any() {
    auto c = parse_whitespace();
    if (!c) {
        return std::unexpected(peek_error(eof_value, true));
    }
    Value value;
    switch (*c) {
        // null yields the default-constructed Value.
        case 'n':
            eat_char();
            if (auto ident = parse_ident("ull"); !ident) {
                return std::unexpected(ident.error());
            }
            return value;
        case 't':
        case 'f': {
            eat_char();
            const bool truth = *c == 't';
            if (auto ident = parse_ident(truth ? "rue" : "alse"); !ident) {
                return std::unexpected(ident.error());
            }
            value.kind = Value::Kind::boolean;
            value.boolean = truth;
            return value;
        }
        // The '-' is consumed here, and parse_number counts back over it.
        case '-':
            eat_char();
            return parse_number(false);
        case '"': {
            eat_char();
            auto text = parse_str();
            if (!text) {
                return std::unexpected(text.error());
            }
            value.kind = Value::Kind::string;
            value.string = std::move(*text);
            return value;
        }
        case '[':
            // Elements are read recursively through parse_any. The lambda fills value and moves it
            // out once next_element reports the closing ']'.
            return read_nested<Value>(*this, false, [&]() -> Result<Value> {
                value.kind = Value::Kind::array;
                bool first = true;
                for (;;) {
                    auto more = next_element(first);
                    if (!more) {
                        return std::unexpected(more.error());
                    }
                    if (!*more) {
                        return std::move(value);
                    }
                    auto item = parse_any();
                    if (!item) {
                        return std::unexpected(item.error());
                    }
                    value.items.push_back(std::move(*item));
                }
            });
        case '{':
            return read_nested<Value>(*this, true, [&]() -> Result<Value> {
                value.kind = Value::Kind::object;
                bool first = true;
                for (;;) {
                    auto key = next_key(first);
                    if (!key) {
                        return std::unexpected(key.error());
                    }
                    if (!*key) {
                        return std::move(value);
                    }
                    if (auto colon = parse_object_colon(); !colon) {
                        return std::unexpected(colon.error());
                    }
                    auto member = parse_any();
                    if (!member) {
                        return std::unexpected(member.error());
                    }
                    // Members keep their input order, and repeated keys are all kept.
                    value.members.emplace_back(std::move(**key), std::move(*member));
                }
            });
        default:
            if (*c >= '0' && *c <= '9') {
                return parse_number(true);
            }
            // Any other byte cannot start a value.
            return std::unexpected(peek_error("expected value"));
    }
}

// Reads a scalar in order to name it, so the refusal is placed just past it, while '[' and '{' are
// named without reading. A malformed scalar returns its own parse refusal instead.
Error Reader::peek_invalid_type(std::string_view expected) {
    auto c = peek();
    if (!c) {
        return peek_error("expected value");
    }
    std::string found;
    if (*c == '[') {
        found = "sequence";
    } else if (*c == '{') {
        found = "map";
    } else if (*c == 'n' || *c == 't' || *c == 'f' || *c == '-' || *c == '"' ||
               (*c >= '0' && *c <= '9')) {
        auto scalar = parse_any();
        if (!scalar) {
            return scalar.error();
        }
        found = describe(*scalar);
    } else {
        return peek_error("expected value");
    }
    return fix_position(invalid_type(found, expected));
}

}  // namespace quillmar::ipc::json
