#include "vorta/widgets/icons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vorta::widgets::icons;

TEST(Icons, TableAndAliasesAreComplete) {
  const auto n = names();
  ASSERT_EQ(n.size(), kIconCount);
  EXPECT_EQ(n.front(), "android.logo");
  EXPECT_EQ(n.back(), "xmark.circle");
  // The lookup searches both tables by halves: both must stay sorted by bytes and free of repeats.
  EXPECT_TRUE(std::adjacent_find(n.begin(), n.end(), std::greater_equal<>()) == n.end());
  const auto a = aliases();
  ASSERT_EQ(a.size(), kAliasCount);
  EXPECT_TRUE(std::adjacent_find(a.begin(), a.end(),
                                 [](const Alias& x, const Alias& y) { return x.alias >= y.alias; }) == a.end());
  for (const Alias& al : a) {
    // Every alias leads to an icon in one step, and no alias shadows an icon name.
    EXPECT_TRUE(std::binary_search(n.begin(), n.end(), al.target)) << al.alias;
    EXPECT_FALSE(std::binary_search(n.begin(), n.end(), al.alias)) << al.alias;
  }
}

TEST(Icons, LookupIsExactWithAliasesFirst) {
  struct Case {
    std::string_view name;
    std::string_view icon;  // empty: no icon
  };
  const Case cases[] = {
      {"close", "xmark"},
      {"chevron.backward", "chevron.left"},
      {"chevron.forward", "chevron.right"},
      {"heartOutline", "heart"},
      {"move", "arrow.up.and.down.and.arrow.left.and.right"},
      {"xmark", "xmark"},
      {"pad.joycon2.mini", "pad.joycon2.mini"},
      {"Close", ""},         // case matters
      {"heartoutline", ""},  // case matters
      {"xmark ", ""},        // the whole name
      {"chevron.back", ""},  // no prefix match
      {"", ""},
      {"nonexistent", ""},
  };
  for (const Case& c : cases) {
    const auto path = icon_path(c.name);
    if (c.icon.empty()) {
      EXPECT_FALSE(path.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(path.has_value()) << c.name;
    EXPECT_EQ(*path, *icon_path(c.icon)) << c.name;
    EXPECT_EQ(resolve(c.name), c.icon);
  }
}

// Reads a number of at most two decimals, as the path text writes them.
bool read_number(std::string_view tok, double& out) {
  if (tok.empty()) return false;
  const std::size_t dot = tok.find('.');
  if (dot != std::string_view::npos && (tok.size() - dot - 1 > 2 || tok.size() - dot - 1 == 0)) return false;
  if (tok == "-0") return false;
  const auto res = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return res.ec == std::errc() && res.ptr == tok.data() + tok.size();
}

// Checks one path: only M, L, C and Z, each with its count of numbers, blanks single, every contour started by
// M and closed by Z, every coordinate within the design box. Answers an empty text when it holds.
std::string check_path(std::string_view path) {
  if (path.empty() || path.front() == ' ' || path.back() == ' ') return "blank at an end";
  if (path.find("  ") != std::string_view::npos) return "double blank";
  std::vector<std::string_view> toks;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t j = std::min(path.find(' ', i), path.size());
    toks.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  bool open = false;
  std::size_t contours = 0;
  for (std::size_t i = 0; i < toks.size();) {
    const std::string_view cmd = toks[i++];
    std::size_t args = 0;
    if (cmd == "M") {
      if (open) return "M inside an open contour";
      open = true;
      ++contours;
      args = 2;
    } else if (cmd == "L") {
      args = 2;
    } else if (cmd == "C") {
      args = 6;
    } else if (cmd == "Z") {
      if (!open) return "Z without M";
      open = false;
      continue;
    } else {
      return "unknown token " + std::string(cmd);
    }
    if (!open) return "drawing before M";
    for (std::size_t k = 0; k < args; ++k, ++i) {
      double v = 0;
      if (i >= toks.size() || !read_number(toks[i], v)) return "bad number";
      if (v < -0.3 || v > 100.3) return "outside the box: " + std::string(toks[i]);
    }
  }
  if (open) return "contour not closed";
  if (contours == 0) return "no contour";
  return "";
}

TEST(Icons, EveryPathIsWellFormedAndStaysInTheBox) {
  std::set<std::string_view> seen;
  for (const std::string_view name : names()) {
    const auto path = icon_path(name);
    ASSERT_TRUE(path.has_value()) << name;
    EXPECT_EQ(check_path(*path), "") << name;
    // Each icon is drawn for itself: no two names share a drawing.
    EXPECT_TRUE(seen.insert(*path).second) << name;
  }
}

TEST(Icons, PathCheckRejectsWhatTheFormatForbids) {
  EXPECT_EQ(check_path("M 0 0 L 100 100 C 1 2 3 4 5 6 Z"), "");
  EXPECT_NE(check_path("M 0 0 Q 1 1 2 2 Z"), "");  // only M, L, C and Z
  EXPECT_NE(check_path("M 0 0 L 1 1"), "");        // every contour closed
  EXPECT_NE(check_path("M 0 0 L 1.234 1 Z"), "");  // two decimals at most
  EXPECT_NE(check_path("M 0 0 L 101 1 Z"), "");    // inside the box
  EXPECT_NE(check_path("M 0 0  L 1 1 Z"), "");     // single blanks
  EXPECT_NE(check_path("M 0 0 L 1 Z"), "");        // the count of numbers
  EXPECT_NE(check_path("m 0 0 l 1 1 z"), "");      // absolute commands only
}

}  // namespace
