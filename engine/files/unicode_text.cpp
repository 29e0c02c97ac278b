/*
 * Lower-cases UTF-8 text one code point at a time and turns paths into UTF-8 text. ASCII uses the
 * base helper, other code points use towlower_l under a C.UTF-8 locale, and invalid bytes, or any
 * text when no locale exists, are copied unchanged.
 */
#include "engine/files/unicode_text.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <locale.h>

#include <cwctype>

namespace quillmar::engine {
namespace {

// The C.UTF-8 locale carries the full Unicode case tables; it is built into glibc.
locale_t utf8_locale() {
    // Created once on first call and shared; if newlocale fails it stays null, and callers then
    // copy non-ASCII bytes unchanged.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    while (!text.empty()) {
        const base::Utf8Sequence d = base::decode_utf8(text);
        if (!d.valid) {
            // Bad bytes are copied as they are, d.length at a time.
            out.append(text.substr(0, d.length));
        } else if (d.value < 0x80) {
            out.push_back(base::ascii_lower(static_cast<char>(d.value)));
        } else if (locale != locale_t{}) {
            base::append_utf8(
                out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.value), locale)));
        } else {
            out.append(text.substr(0, d.length));
        }
        // Advances by the decoded length whether or not the sequence was valid.
        text.remove_prefix(d.length);
    }
    return out;
}

std::string path_to_text(const std::filesystem::path& path) {
    return base::utf8_lossy(path.native());
}

}  // namespace quillmar::engine
