#pragma once
// UTF-8 decoding, checking and repair under one rule. Only the shortest form of a code point
// from U+0000 to U+10FFFF, surrogates excluded, is valid. An invalid stretch is replaced by
// one U+FFFD per maximal subpart: the longest start of a sequence that could still have become
// valid ("E0 A0" at the end of the text gives one), or else a single byte ("E0 80 80" gives
// three, since no valid sequence starts "E0 80").
// Pure: any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::base {

struct Utf8Sequence {
    char32_t value = 0;      // the code point when valid
    std::size_t length = 1;  // bytes taken; when invalid, the maximal subpart (at least 1)
    bool valid = false;
    bool truncated = false;  // invalid only because the text ends inside the sequence
};

// The sequence at the start of `text`, which must not be empty.
Utf8Sequence decode_utf8(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// The code points of `text`, with U+FFFD for every maximal invalid subpart.
std::u32string decode_utf8_lossy(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The longest prefix of `text` of at most `bytes` bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) noexcept;

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;
// `text` without Unicode white space at both ends; invalid bytes are never white space.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace quillmar::base
