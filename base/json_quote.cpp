#include "base/json_quote.hpp"

#include "base/ascii.hpp"

namespace quillmar::base {
namespace {

void append_hex(std::string& out, unsigned value) {
    if (value >= 0x10)
        out.push_back(hex_digit(value >> 4U));
    out.push_back(hex_digit(value));
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex_digit(c >> 4U));
                    out.push_back(hex_digit(c));
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_quoted(out, text);
    return out;
}

std::string message_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default: {
                const auto next =
                    i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    append_hex(out, c);
                    out += '}';
                } else if (c == 0xC2 && next >= 0x80 && next < 0xA0) {
                    // "C2 80" to "C2 9F" encode the C1 controls U+0080 to U+009F.
                    out += "\\u{";
                    append_hex(out, next);
                    out += '}';
                    ++i;
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace quillmar::base
