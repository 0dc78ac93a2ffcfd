#pragma once
// UTF-8 validation, lossy decoding and Unicode-whitespace trimming.
#include <string>
#include <string_view>

namespace base {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD: one replacement per maximal ill-formed subpart (a
// truncated sequence is one, each stray byte another), as Unicode recommends. Valid text comes back unchanged.
std::string utf8_lossy(std::string_view s);

// The code points of `s` decoded as utf8_lossy decodes it.
std::u32string code_points(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Remove leading/trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace base
