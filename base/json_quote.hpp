#pragma once
// Quoted forms of a text.
//
// json_quote: a JSON string literal as our peers read it: '"' and '\' escaped, the short
// escapes \b \t \n \f \r, any other byte below 0x20 as \u00XX (lower-case hex), every other
// byte, UTF-8 included, as it is.
//
// message_quote: the quoted form shown inside error messages: '"' and '\' escaped, \n \r \t
// and \0, every other control character (below 0x20, DEL and the C1 controls U+0080-U+009F)
// as \u{hex} with lower-case hex and no leading zeros.
// Pure: any thread.

#include <string>
#include <string_view>

namespace quillmar::base {

void append_json_quoted(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);

std::string message_quote(std::string_view text);

}  // namespace quillmar::base
