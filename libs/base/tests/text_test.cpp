#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view s;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gafas \xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // ñ € 😀
      {"\xC0\xAF", false},                                     // overlong '/'
      {"\xE0\x80\xAF", false},                                 // overlong, three bytes
      {"\xED\xA0\x80", false},                                 // surrogate D800
      {"\xF4\x90\x80\x80", false},                             // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"a\xFF"
       "b",
       false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_valid(c.s), c.ok) << testing::PrintToString(c.s);
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {"gafas \xC3\xB1 \xF0\x9F\x98\x80", "gafas \xC3\xB1 \xF0\x9F\x98\x80"},  // valid text unchanged
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "x",
       r + "x"},                                     // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98", r},                           // truncated at the end
      {"\xC0\xAF", r + r},                           // overlong: two stray bytes
      {"\xED\xA0\x80", r + r + r},                   // surrogate: the second byte is out of range for ED
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\x80\x80", r + r},                           // lone continuations
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // a broken sequence followed by a whole one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(base::utf8_valid(base::utf8_lossy(c.in)));
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(base::trim("  hola \t\n"), "hola");
  EXPECT_EQ(base::trim("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // NBSP, ideographic space, LS
  EXPECT_EQ(base::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(base::trim("   "), "");
  EXPECT_EQ(base::trim(""), "");
  EXPECT_EQ(base::trim_start("  a "), "a ");
  EXPECT_EQ(base::trim_end("  a\xC2\x85"), "  a");  // NEL
  EXPECT_EQ(base::trim_end("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
