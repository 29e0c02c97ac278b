/*
 * Turns JSON text into a tree of Value nodes, each stamped with the position just after it. parse
 * drives nlohmann's SAX parser over a CountingIterator whose every step feeds a shared Tracker, so
 * when TreeBuilder receives an event the Tracker holds the parser's reading position. TreeBuilder
 * keeps a stack of open containers, attaches each finished value to the innermost one, and keeps
 * the text of the first refusal (repeated key, depth, syntax). The as_* helpers then convert
 * single values for record readers, quoting each value's end position in their errors.
 */
#include "core/download/json_reader.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <optional>
#include <unordered_set>

namespace quillmar::core::json {

namespace {

// Counts lines and columns as the parser consumes the input.
struct Tracker {
    Position pos;
    std::size_t offset = 0;  // bytes consumed
    void advance(char c) {
        ++offset;
        if (c == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
};

// A forward iterator over a char range that reports each consumed byte to the Tracker; copies
// share that Tracker, and only operator++ advances it, so reading through operator* counts
// nothing.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        t_->advance(*p_);
        ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    // Equality looks only at the place in the text, so parse's end iterator matches however far
    // the Tracker has counted.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

  private:
    const char* p_ = nullptr;
    Tracker* t_ = nullptr;
};

using Json = nlohmann::json;

// A SAX handler: a callback returning false stops the parse, and error_ then says why.
class TreeBuilder : public nlohmann::json_sax<Json> {
  public:
    explicit TreeBuilder(Tracker& tracker) : tracker_(tracker) {}

    bool null() override { return add(Value{}); }
    bool boolean(bool v) override {
        Value value;
        value.type = Value::Type::Bool;
        value.boolean = v;
        return add(std::move(value));
    }
    bool number_integer(number_integer_t v) override {
        Value value;
        value.type = Value::Type::Integer;
        value.integer = v;
        return add(std::move(value));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value value;
        value.type = Value::Type::Unsigned;
        value.unsigned_ = v;
        return add(std::move(value));
    }
    bool number_float(number_float_t v, const string_t& s) override {
        Value value;
        value.type = Value::Type::Float;
        value.floating = v;
        value.text = s;
        return add(std::move(value));
    }
    bool string(string_t& v) override {
        Value value;
        value.type = Value::Type::String;
        value.text = std::move(v);
        return add(std::move(value));
    }
    // Binary values are kept as null.
    bool binary(binary_t&) override { return add(Value{}); }
    // Each container opens a Frame; its members arrive through add until the matching end event
    // closes it.
    bool start_object(std::size_t) override {
        if (!may_nest()) {
            return false;
        }
        Value value;
        value.type = Value::Type::Object;
        stack_.push_back(Frame{std::move(value), {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        auto& frame = stack_.back();
        // A repeated member name is refused at the key itself: for {"a":1,"a":2} the error names
        // `a` with the position reached when the second key was read.
        if (!frame.names.insert(k).second) {
            error_ = fmt::format("duplicate field `{}`{}", k, at(tracker_.pos));
            return false;
        }
        frame.pending_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (!may_nest()) {
            return false;
        }
        Value value;
        value.type = Value::Type::Array;
        stack_.push_back(Frame{std::move(value), {}, {}});
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error_ = reformat(ex.what());
        return false;
    }

    // Set when a value arrives with no container open; a scalar followed by junk leaves it set
    // although the parse fails, so parse also checks the parser's own result.
    std::optional<Value> result;
    std::string error_;

  private:
    // pending_key holds the last key until its value is added; names stays empty in an array's
    // frame.
    struct Frame {
        Value value;
        std::string pending_key;
        std::unordered_set<std::string> names;  // of an object's members, to refuse a repeat
    };

    // Values nest at most max_depth deep: reading and destroying a tree recurse once per level.
    bool may_nest() {
        // The stack holds only open containers, so up to max_depth (128) nested levels are
        // accepted and the opening of the 129th is refused.
        if (stack_.size() < max_depth) {
            return true;
        }
        error_ = "recursion limit exceeded" + at(tracker_.pos);
        return false;
    }

    bool add(Value value) {
        // Stamped with the Tracker's position when the event fires; for a container that is the
        // position after its closing bracket, since close calls add.
        value.end = tracker_.pos;
        if (stack_.empty()) {
            result = std::move(value);
            return true;
        }
        auto& frame = stack_.back();
        if (frame.value.type == Value::Type::Object) {
            frame.value.members.emplace_back(std::move(frame.pending_key), std::move(value));
        } else {
            frame.value.items.push_back(std::move(value));
        }
        return true;
    }

    // Pops the finished container and hands it to add, so it lands in its parent or becomes the
    // result.
    bool close() {
        auto value = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(value));
    }

    // "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error ..." ->
    // "syntax error ... at line 1 column 1". The lexer quotes the whole bad token, which may be
    // as long as the text; only its start is kept.
    static std::string reformat(std::string_view what) {
        // The library's "[json.exception...] " tag is dropped first.
        if (what.starts_with("[json.")) {
            if (const auto close = what.find("] "); close != what.npos) {
                what.remove_prefix(close + 2);
            }
        }
        constexpr std::string_view lead = "parse error at line ";
        // Text not in the shape "line N, column M: " is kept whole, with only its quote shortened.
        if (!what.starts_with(lead)) {
            return shorten_quote(what);
        }
        std::string_view rest = what.substr(lead.size());
        const auto line = leading_digits(rest);
        if (line.empty() || !rest.substr(line.size()).starts_with(", column ")) {
            return shorten_quote(what);
        }
        rest.remove_prefix(line.size() + std::string_view(", column ").size());
        const auto column = leading_digits(rest);
        if (column.empty() || !rest.substr(column.size()).starts_with(": ")) {
            return shorten_quote(what);
        }
        rest.remove_prefix(column.size() + 2);
        return fmt::format("{} at line {} column {}", shorten_quote(rest), line, column);
    }

    static std::string_view leading_digits(std::string_view text) {
        std::size_t n = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
            ++n;
        }
        return text.substr(0, n);
    }

    // Keeps at most `max_quoted` bytes of the token quoted after "last read: '".
    static std::string shorten_quote(std::string_view description) {
        constexpr std::string_view marker = "last read: '";
        constexpr std::size_t max_quoted = 40;
        const auto open = description.find(marker);
        if (open == description.npos) {
            return std::string(base::utf8_prefix(description, 200));
        }
        const auto start = open + marker.size();
        // The quote ends at the last "'" that is followed by "; " or ends the text.
        auto end = description.rfind("'; ");
        // With no "'; " after the quote's start, the quote runs to a final "'" or to the end of
        // the text.
        if (end == description.npos || end < start) {
            end = description.ends_with('\'') ? description.size() - 1 : description.size();
        }
        // A quote of up to 40 bytes is kept whole, with the whole text capped at 240 bytes.
        if (end - start <= max_quoted) {
            return std::string(base::utf8_prefix(description, 200 + max_quoted));
        }
        // A longer quote keeps the text up to its first 40 bytes, then "...", then the text from
        // the closing quote on (capped at 200): a 300-byte token leaves 40 of its bytes.
        return fmt::format("{}...{}", base::utf8_prefix(description, start + max_quoted),
                           base::utf8_prefix(description.substr(end), 200));
    }

    Tracker& tracker_;
    std::vector<Frame> stack_;
};

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::string at(const Position& pos) {
    return fmt::format(" at line {} column {}", pos.line, pos.column);
}

std::string Value::describe() const {
    switch (type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return fmt::format("boolean `{}`", boolean);
        case Type::Integer:
            return fmt::format("integer `{}`", integer);
        case Type::Unsigned:
            return fmt::format("integer `{}`", unsigned_);
        case Type::Float:
            return fmt::format("floating point `{}`", text);
        case Type::String:
            // {:?} is fmt's debug format: the string is written quoted, with escapes.
            return fmt::format("string {:?}", text);
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    // Reached only when type holds a value outside the enumerators.
    return "value";
}

std::expected<Value, std::string> parse(std::string_view text) {
    Tracker tracker;
    TreeBuilder builder(tracker);
    CountingIterator first(text.data(), &tracker);
    CountingIterator last(text.data() + text.size(), &tracker);
    // strict makes anything but white space after the top-level value an error.
    const bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true);
    // The lexer takes a NUL byte for the end of the input and would accept what precedes it.
    // A fault found before the NUL byte is reported as itself.
    if (const auto nul = text.find('\0'); nul != text.npos && (ok || tracker.offset > nul)) {
        Tracker upto;
        for (const char c : text.substr(0, nul)) {
            upto.advance(c);
        }
        return std::unexpected("unexpected NUL byte" + at(upto.pos));
    }
    // A failure for which the builder left no text gets a plain message at the position the parser
    // reached.
    if (!ok || !builder.result) {
        return std::unexpected(builder.error_.empty() ? "unreadable JSON" + at(tracker.pos)
                                                      : builder.error_);
    }
    return std::move(*builder.result);
}

std::expected<std::uint64_t, std::string> as_u64(const Value& v) {
    if (v.type == Value::Type::Unsigned) {
        return v.unsigned_;
    }
    // Integer holds only negative numbers, so they are the wrong value rather than the wrong type:
    // -1 gives "invalid value: integer `-1`, expected u64".
    if (v.type == Value::Type::Integer) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected u64{}", v.describe(), at(v.end)));
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected u64{}", v.describe(), at(v.end)));
}

std::expected<std::uint32_t, std::string> as_u32(const Value& v) {
    // 4294967295 passes; 4294967296 is reported as an invalid value, as is any negative number.
    if (v.type == Value::Type::Unsigned && v.unsigned_ <= UINT32_MAX) {
        return static_cast<std::uint32_t>(v.unsigned_);
    }
    if (v.type == Value::Type::Unsigned || v.type == Value::Type::Integer) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected u32{}", v.describe(), at(v.end)));
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected u32{}", v.describe(), at(v.end)));
}

std::expected<std::string, std::string> as_string(const Value& v) {
    if (v.type == Value::Type::String) {
        return v.text;
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string{}", v.describe(), at(v.end)));
}

std::expected<std::optional<std::string>, std::string> as_optional_string(const Value& v) {
    // null gives an empty optional; any other type that is not a string is a type error.
    if (v.type == Value::Type::Null) {
        return std::optional<std::string>();
    }
    if (v.type == Value::Type::String) {
        return std::optional<std::string>(v.text);
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string{}", v.describe(), at(v.end)));
}

}  // namespace quillmar::core::json
