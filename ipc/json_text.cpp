// The words of the reader's refusals.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/json_quote.hpp"
#include "ipc/json_reader.hpp"

namespace quillmar::ipc::json {

std::string Error::text() const {
    if (!positioned()) {
        return message;
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_float(double value) {
    std::string out;
    // The sign is taken off first so that negative zero still comes out as "-0.0" and the digit
    // logic below sees only non-negative values.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    char buf[64];
    // Scientific notation with no precision gives the shortest digits that read back as the same
    // double, e.g. "1.5e+00" or "1e+20".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exp10 = 0;
    // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
    // exponent.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                    sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;
    // Whole numbers up to 16 digits are written out with ".0": 100 gives digits "1", kk 3, k 2, so
    // "1" + "00" + ".0" = "100.0"; zero gives "0.0".
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += fmt::format("{}e{}", digits, kk - 1);
    } else {
        out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), kk - 1);
    }
    return out;
}

std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::null:
            return "null";
        case Value::Kind::boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::unsigned_integer:
            return fmt::format("integer `{}`", value.unsigned_integer);
        case Value::Kind::signed_integer:
            return fmt::format("integer `{}`", value.signed_integer);
        case Value::Kind::floating:
            return fmt::format("floating point `{}`", describe_float(value.floating));
        case Value::Kind::string:
            return "string " + base::message_quote(value.string);
        case Value::Kind::array:
            return "sequence";
        case Value::Kind::object:
            return "map";
    }
    return "value";
}

Error invalid_type(std::string_view found, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", found, expected)};
}

}  // namespace quillmar::ipc::json
