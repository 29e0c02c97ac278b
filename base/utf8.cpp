/*
 * Decodes one UTF-8 sequence at a time with decode_utf8. The checker, both lossy conversions and
 * the trim loop over it, dropping s.length bytes per step, so they all agree on where each maximal
 * invalid subpart ends. The lossy conversions emit one U+FFFD per invalid step. append_utf8 and
 * encode_utf8 go the other way, and utf8_prefix works on raw bytes alone.
 */
#include "base/utf8.hpp"

namespace quillmar::base {

Utf8Sequence decode_utf8(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true, false};
    }
    std::size_t need = 0;
    char32_t value = 0;
    // The second byte's range is narrower after some leads; that is what rules out overlong
    // forms, surrogates and values above U+10FFFF before the sequence is complete.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80. For C3 A9, value
    // starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        // E0 needs A0..BF so the value reaches 0x800, and ED stops at 9F so it stays below the
        // surrogates; "E0 80" therefore fails at the second byte.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        // F0 needs at least 90 so the value reaches 0x10000, and F4 stops at 8F so it stays at or
        // below 0x10FFFF.
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        // The defaults give length 1, invalid and not truncated, for 80..BF, C0, C1 and F5..FF.
        return {};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= text.size()) {
            // Length i counts the lead and the continuation bytes already seen, so a text of just
            // "E2 82" is one subpart of two bytes.
            return {0, i, false, true};
        }
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            // The offending byte is not taken; for "E2 41" the length is 1 and the next step
            // decodes 'A'.
            return {0, i, false, false};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true, false};
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const Utf8Sequence s = decode_utf8(text);
        if (!s.valid)
            return false;
        text.remove_prefix(s.length);
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence s = decode_utf8(text);
        out.append(s.valid ? text.substr(0, s.length) : std::string_view("\xEF\xBF\xBD"));
        text.remove_prefix(s.length);
    }
    return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence s = decode_utf8(text);
        out.push_back(s.valid ? s.value : U'\uFFFD');
        text.remove_prefix(s.length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    // This is only a lower bound, since each code point takes at least one byte.
    out.reserve(text.size());
    for (const char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) noexcept {
    if (text.size() <= bytes) {
        return text;
    }
    // For "a" + "C3 A9" + "E2 82 AC" with bytes 5, text[5] and text[4] are continuation bytes, so
    // the cut falls at 3 and the prefix is "a" + "C3 A9".
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) {
        --bytes;  // text[bytes] continues the character before it
    }
    return text.substr(0, bytes);
}

bool is_unicode_whitespace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    while (!text.empty()) {
        const Utf8Sequence s = decode_utf8(text);
        if (!s.valid || !is_unicode_whitespace(s.value))
            break;
        text.remove_prefix(s.length);
    }
    while (!text.empty()) {
        // The last sequence starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Utf8Sequence s = decode_utf8(text.substr(start));
        // The sequence must end exactly at the text's end: in "x \xA0" the step back finds the
        // space, whose length of 1 leaves the stray byte after it, so trimming stops.
        if (!s.valid || start + s.length != text.size() || !is_unicode_whitespace(s.value))
            break;
        text.remove_suffix(s.length);
    }
    return text;
}

}  // namespace quillmar::base
