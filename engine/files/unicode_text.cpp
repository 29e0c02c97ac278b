#include "engine/files/unicode_text.hpp"

#include "base/ascii.hpp"

#include <locale.h>

#include <cwctype>

#include "core/download/file_names.hpp"

namespace quillmar::engine {
namespace {

struct Decoded {
    char32_t value = 0;
    std::size_t length = 1;  // bytes consumed; for an invalid sequence its maximal valid prefix
    bool valid = false;
};

// Decodes the UTF-8 sequence at the start of `text` (which is not empty).
Decoded decode_one(std::string_view text) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return {};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= text.size()) {
            return {0, i, false};
        }
        const unsigned char b = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            return {0, i, false};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true};
}

// The C.UTF-8 locale carries the full Unicode case tables; it is built into glibc.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // From the front: decode forward.
    while (!text.empty()) {
        const Decoded d = decode_one(text);
        if (!d.valid || !is_unicode_whitespace(d.value)) {
            break;
        }
        text.remove_prefix(d.length);
    }
    // From the back: find the start of the last sequence (at most 4 bytes back).
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = decode_one(text.substr(start));
        if (!d.valid || start + d.length != text.size() || !is_unicode_whitespace(d.value)) {
            break;
        }
        text.remove_suffix(d.length);
    }
    return text;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    while (!text.empty()) {
        const Decoded d = decode_one(text);
        if (!d.valid) {
            out.append(text.substr(0, d.length));
        } else if (d.value < 0x80) {
            out.push_back(base::ascii_lower(static_cast<char>(d.value)));
        } else if (locale != locale_t{}) {
            core::append_utf8(
                out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.value), locale)));
        } else {
            out.append(text.substr(0, d.length));
        }
        text.remove_prefix(d.length);
    }
    return out;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded d = decode_one(text);
        if (d.valid) {
            out.append(text.substr(0, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        text.remove_prefix(d.length);
    }
    return out;
}

std::string path_to_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

}  // namespace quillmar::engine
