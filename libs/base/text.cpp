/*
 * Checks, repairs, decodes and trims UTF-8 held in byte strings. One strict decoder decides what
 * counts as well-formed for validation, repair and trimming. When it refuses a sequence, the
 * repair path asks a second function how many bytes to skip, and code point extraction runs on the
 * repaired copy so that it needs no checks of its own. The trimming functions return views into
 * the caller's bytes, which must outlive the result.
 */
#include "base/text.hpp"

#include <cstdint>

namespace base {
namespace {

// Decodes the code point starting at s[i]; returns its length in bytes, or 0 when malformed.
size_t decode(std::string_view s, size_t i, char32_t& out) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  uint8_t b0 = at(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. Example: C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | (at(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    // The bit pattern alone admits too much: E0 9F BF would give 0x7FF, which fits in two bytes,
    // and ED A0 80 the surrogate 0xD800.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(at(i + 1) & 0x3F) << 12) | (char32_t(at(i + 2) & 0x3F) << 6) |
                 (at(i + 3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    out = c;
    return 4;
  }
  return 0;
}

// The length of the maximal subpart of an ill-formed sequence starting at s[i] (at least 1): the lead byte
// and the continuation bytes that could still have begun a well-formed sequence.
size_t ill_formed_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  size_t need = 0;
  // Narrowed below for the leads whose second byte alone can make the sequence overlong, a
  // surrogate or too large.
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  // E2 82 41 gives 2, so the 41 survives as a letter. ED A0 80 gives 1, because A0 is above 0x9F,
  // and its other two bytes are then judged separately.
  if (i + n < s.size() && at(i + n) >= lo && at(i + n) <= hi) {
    ++n;
    while (n < need && i + n < s.size() && (at(i + n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t c;
    if (size_t n = decode(s, i, c); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1, so the loop advances on malformed input too.
      i += ill_formed_length(s, i);
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    size_t n = decode(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string code_points(std::string_view s) {
  const std::string valid = utf8_lossy(s);
  std::u32string out;
  for (size_t i = 0; i < valid.size();) {
    const auto b = static_cast<uint8_t>(valid[i]);
    // The lead byte alone settles the length because the text is already repaired: 0xE2 is below
    // 0xF0, so 3.
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < valid.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n = decode(s, i, c);
    // Test n first: c is unset when decoding fails. Malformed bytes end the trimming and are kept.
    if (n == 0 || !is_unicode_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    size_t n = decode(s, start, c);
    // The decoded length must reach exactly to end. For "a" followed by a stray 0x80 the step back
    // lands on "a", which decodes to 1 byte, not 2, so trimming stops.
    if (n != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace base
