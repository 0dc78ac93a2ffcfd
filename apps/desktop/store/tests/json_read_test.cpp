/*
 * Checks the JSON reader: what it accepts as one whole document, how it keeps members, and how
 * numbers turn into integers and floats. Parsing keeps repeated names, and read_members later
 * refuses only those the caller asked for.
 */
#include "store/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace quon_app_lib::json_read;

TEST(JsonRead, KeepsRepeatedNamesInOrderForTheReaderToJudge) {
  const auto v = parse(R"({"a": 1, "b": {"c": [true, null, "x"]}, "a": -2})");
  ASSERT_TRUE(v);
  // Three members, though two share a name: nothing is merged while parsing.
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[2].second.kind, Value::Kind::Negative);
  EXPECT_EQ(v->members[1].second.members[0].second.items[2].string, "x");
  static constexpr std::string_view kA[] = {"a"};
  static constexpr std::string_view kB[] = {"b"};
  const auto take = [](size_t, const Value&) { return true; };
  EXPECT_FALSE(read_members(*v, kA, take));  // "a" twice
  EXPECT_TRUE(read_members(*v, kB, take));   // the repeated "a" is skipped
}

TEST(JsonRead, IntegersRefuseAPointOrAnExponent) {
  // With a limit of 255, 256 is refused, and 18446744073709551616 is one more than 64 bits hold.
  // "1.0" and "1e2" are whole numbers in value but are refused for how they are written.
  const struct {
    const char* text;
    std::optional<uint64_t> as_u8;
  } cases[] = {
      {"0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_uint(255), c.as_u8) << c.text;
  }
}

TEST(JsonRead, NumbersBecomeTheNearestFloat) {
  EXPECT_EQ(parse("0.1")->as_f32(), 0.1f);
  EXPECT_EQ(parse("-3")->as_f32(), -3.0f);
  // Too large for a float, so the result is infinity and not a failure.
  EXPECT_EQ(parse("1e300")->as_f32(), INFINITY);
  EXPECT_EQ(parse("-1e39")->as_f32(), -INFINITY);
  EXPECT_EQ(parse("3.4028235e38")->as_f32(), 3.4028235e38f);
}

TEST(JsonRead, RefusesWhatIsNotOneWholeDocument) {
  const char* refused[] = {"", "{} {}", "{}x", "[1,]", "{\"a\" 1}", "\"\xff\"", "nul", "[1] // c"};
  for (const char* text : refused) EXPECT_FALSE(parse(text)) << text;
  EXPECT_TRUE(parse(" \t\r\n[]\n "));
  Limits limits;
  // Three nested arrays reach the limit and pass; a fourth fails. Below, "[1, 2]" is six bytes
  // against a limit of four.
  limits.max_depth = 3;
  EXPECT_TRUE(parse("[[[1]]]", limits));
  EXPECT_FALSE(parse("[[[[1]]]]", limits));
  limits.max_bytes = 4;
  EXPECT_FALSE(parse("[1, 2]", limits));
}

}  // namespace
