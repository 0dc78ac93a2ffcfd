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

// The non-zero winding number of the path around (px, py), cubics cut into short lines.
int winding(std::string_view path, double px, double py) {
  std::vector<std::vector<std::pair<double, double>>> contours;
  std::pair<double, double> cur{0, 0};
  std::vector<std::string_view> toks;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t j = std::min(path.find(' ', i), path.size());
    toks.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  auto num = [&](std::size_t& i) {
    double v = 0;
    std::from_chars(toks[i].data(), toks[i].data() + toks[i].size(), v);
    ++i;
    return v;
  };
  for (std::size_t i = 0; i < toks.size();) {
    const std::string_view c = toks[i++];
    if (c == "M") {
      contours.emplace_back();
      cur = {num(i), num(i)};
      contours.back().push_back(cur);
    } else if (c == "L") {
      cur = {num(i), num(i)};
      contours.back().push_back(cur);
    } else if (c == "C") {
      const double x1 = num(i), y1 = num(i), x2 = num(i), y2 = num(i), x3 = num(i), y3 = num(i);
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0, u = 1 - t;
        contours.back().push_back({u * u * u * cur.first + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
                                   u * u * u * cur.second + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3});
      }
      cur = {x3, y3};
    }
  }
  int w = 0;
  for (const auto& pts : contours) {
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const auto [x0, y0] = pts[k];
      const auto [x1, y1] = pts[(k + 1) % pts.size()];
      if ((y0 <= py) == (y1 <= py)) continue;
      const double x = x0 + (py - y0) / (y1 - y0) * (x1 - x0);
      if (x > px) w += y1 > y0 ? 1 : -1;
    }
  }
  return w;
}

TEST(Icons, CutsOpenHolesAndFillsMerge) {
  struct Probe {
    std::string_view icon;
    double x;
    double y;
    bool filled;
  };
  const Probe probes[] = {
      {"record.circle", 50, 50, true},           // the disc
      {"record.circle", 50, 15, false},          // between disc and ring
      {"record.circle", 50, 7, true},            // the ring
      {"checkmark.circle.fill", 20, 50, true},   // the disc
      {"checkmark.circle.fill", 43, 67, false},  // the check cut out of it
      {"exclamationmark.triangle.fill", 50, 75, false},
      {"exclamationmark.triangle.fill", 30, 80, true},
      {"info.circle", 50, 50, true},   // the stem of the i
      {"info.circle", 30, 50, false},  // inside the ring
      {"xmark", 50, 50, true},         // where the two bars cross
      {"plus", 50, 50, true},
      // The 0 of both skip buttons, one drawn on a mirrored arrow; a mirrored fill.
      {"goforward.10", 59, 54.5, false},
      {"goforward.10", 59, 41, true},
      {"gobackward.10", 59, 54.5, false},
      {"gobackward.10", 59, 41, true},
      {"forward.fill", 30, 50, true},
      {"camera.fill", 50, 58, true},   // the lens inside its cut ring
      {"camera.fill", 50, 42, false},  // the cut ring
      {"heart", 50, 50, false},
      {"heart.fill", 50, 50, true},
  };
  for (const Probe& p : probes) {
    const auto path = icon_path(p.icon);
    ASSERT_TRUE(path.has_value()) << p.icon;
    EXPECT_EQ(winding(*path, p.x, p.y) != 0, p.filled) << p.icon << " at " << p.x << ", " << p.y;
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
