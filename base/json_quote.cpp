#include "base/json_quote.hpp"

#include "base/ascii.hpp"

namespace quillmar::base {
namespace {

// The escapes both forms share; false for any other byte.
bool append_common_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        default:
            return false;
    }
}

void append_braced_hex(std::string& out, unsigned value) {
    out += "\\u{";
    if (value >= 0x10)
        out.push_back(hex_digit(value >> 4U));
    out.push_back(hex_digit(value));
    out += '}';
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (append_common_escape(out, c))
            continue;
        if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex_digit(c >> 4U));
            out.push_back(hex_digit(c));
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string json_quote(std::string_view text) {
    std::string out;
    // Reserves room for the two quotes; escapes may grow the string further.
    out.reserve(text.size() + 2);
    append_json_quoted(out, text);
    return out;
}

std::string message_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
        if (append_common_escape(out, c))
            continue;
        if (c == '\0') {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            append_braced_hex(out, c);
        } else if (c == 0xC2 && next >= 0x80 && next < 0xA0) {
            // "C2 80" to "C2 9F" encode the C1 controls U+0080 to U+009F.
            append_braced_hex(out, next);
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

}  // namespace quillmar::base
