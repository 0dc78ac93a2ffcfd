// The BT.709 video-range converter against the formula in floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quon_os/yuv.hpp"

namespace {

using quon_os::yuv::bgra_to_i420;
using quon_os::yuv::bgra_to_nv12;

constexpr double kKr = 0.2126, kKg = 0.7152, kKb = 0.0722;

double y_of(double r, double g, double b) { return 16 + 219 * (kKr * r + kKg * g + kKb * b) / 255; }
double cb_of(double r, double g, double b) { return 128 + 224 * (b - (kKr * r + kKg * g + kKb * b)) / 1.8556 / 255; }
double cr_of(double r, double g, double b) { return 128 + 224 * (r - (kKr * r + kKg * g + kKb * b)) / 1.5748 / 255; }

struct YuvRgb {
  int r, g, b;
};

// A w x h BGRA image from a colour function.
template <class F>
std::vector<uint8_t> image(uint32_t w, uint32_t h, F colour) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const YuvRgb c = colour(x, y);
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
    }
  }
  return px;
}

struct Planes {
  uint32_t w, h;  // luma size
  std::vector<uint8_t> y, u, v;
};

Planes to_i420(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
  Planes p{quon_os::yuv::even(w), quon_os::yuv::even(h), {}, {}, {}};
  p.y.assign(size_t{p.w} * p.h, 0xEE);
  p.u.assign(size_t{p.w / 2} * (p.h / 2), 0xEE);
  p.v.assign(p.u.size(), 0xEE);
  bgra_to_i420(px.data(), w * 4, w, h, p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2);
  return p;
}

TEST(Yuv, FlatColoursMatchTheBt709FormulaWithinOneLevel) {
  std::vector<YuvRgb> colours = {{255, 255, 255}, {0, 0, 0},     {255, 0, 0},   {0, 255, 0},
                                 {0, 0, 255},     {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (int g = 0; g <= 255; g += 15) colours.push_back({g, g, g});  // the grey ramp
  for (const YuvRgb c : colours) {
    const auto px = image(34, 6, [&](uint32_t, uint32_t) { return c; });
    const Planes p = to_i420(px, 34, 6);
    SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
    for (uint8_t v : p.y) ASSERT_LE(std::abs(v - y_of(c.r, c.g, c.b)), 1.0);
    for (uint8_t v : p.u) ASSERT_LE(std::abs(v - cb_of(c.r, c.g, c.b)), 1.0);
    for (uint8_t v : p.v) ASSERT_LE(std::abs(v - cr_of(c.r, c.g, c.b)), 1.0);
  }
  // The range's ends exactly.
  const Planes white = to_i420(image(2, 2, [](uint32_t, uint32_t) { return YuvRgb{255, 255, 255}; }), 2, 2);
  const Planes black = to_i420(image(2, 2, [](uint32_t, uint32_t) { return YuvRgb{0, 0, 0}; }), 2, 2);
  EXPECT_EQ(white.y[0], 235);
  EXPECT_EQ(black.y[0], 16);
  EXPECT_EQ(white.u[0], 128);
  EXPECT_EQ(white.v[0], 128);
}

TEST(Yuv, EveryColourOfACoarseCubeWithinOneLevel) {
  std::vector<YuvRgb> colours;
  for (int r = 0; r <= 255; r += 5)
    for (int g = 0; g <= 255; g += 5)
      for (int b = 0; b <= 255; b += 5) colours.push_back({r, g, b});
  const uint32_t w = 6 * 52, h = uint32_t(colours.size() / 52) * 2;
  // Each colour fills a 6 x 2 block, so the chroma sample in the block's middle pair sees only that colour.
  const auto px = image(w, h, [&](uint32_t x, uint32_t y) { return colours[(y / 2) * (w / 6) + x / 6]; });
  const Planes p = to_i420(px, w, h);
  double worst_y = 0, worst_c = 0;
  for (size_t i = 0; i < colours.size(); ++i) {
    const YuvRgb c = colours[i];
    const uint32_t bx = uint32_t(i % (w / 6)) * 6, by = uint32_t(i / (w / 6)) * 2;
    worst_y = std::max(worst_y, std::abs(p.y[size_t{by} * p.w + bx + 3] - y_of(c.r, c.g, c.b)));
    const size_t ci = size_t{by / 2} * (p.w / 2) + bx / 2 + 1;
    worst_c = std::max(worst_c, std::abs(p.u[ci] - cb_of(c.r, c.g, c.b)));
    worst_c = std::max(worst_c, std::abs(p.v[ci] - cr_of(c.r, c.g, c.b)));
  }
  EXPECT_LE(worst_y, 1.0);
  EXPECT_LE(worst_c, 1.0);
}

// The integer arithmetic against the formula in floating point, pixel by pixel on frames whose neighbours differ
// (where the chroma filter's rounded averages round): random bytes, the range's ends and both mixed. Every
// output is within 1 of the rounded formula, and few are off by one (a wrong rounding or offset would put a
// quarter or more of them there).
TEST(Yuv, EveryOutputWithinOneLevelOfTheRoundedFormula) {
  const uint32_t w = 257, h = 33;  // odd: the last column and row repeated
  const uint8_t ends[] = {0, 1, 2, 127, 128, 253, 254, 255};
  uint32_t seed = 17;
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  size_t luma_n = 0, luma_off = 0, chroma_n = 0, chroma_off = 0;
  for (int kind = 0; kind < 3; ++kind) {
    auto byte = [&] {
      const bool end = kind == 1 || (kind == 2 && (next() & 1));
      return end ? ends[next() % 8] : uint8_t(next());
    };
    const auto px = image(w, h, [&](uint32_t, uint32_t) { return YuvRgb{byte(), byte(), byte()}; });
    const Planes p = to_i420(px, w, h);
    auto at = [&](uint32_t x, uint32_t y, int c) {
      return double(px[(size_t{std::min(y, h - 1)} * w + std::min(x, w - 1)) * 4 + size_t(c)]);
    };
    auto check = [](double got, double formula, size_t& n, size_t& off) {
      const double d = std::abs(got - std::round(formula));
      ++n;
      off += d == 1;
      return d <= 1;
    };
    for (uint32_t y = 0; y < p.h; ++y) {
      for (uint32_t x = 0; x < p.w; ++x) {
        const double f = y_of(at(x, y, 2), at(x, y, 1), at(x, y, 0));
        ASSERT_TRUE(check(p.y[size_t{y} * p.w + x], f, luma_n, luma_off)) << kind << " " << x << "," << y;
      }
    }
    for (uint32_t cy = 0; cy < p.h / 2; ++cy) {
      for (uint32_t i = 0; i < p.w / 2; ++i) {
        double m[3];
        for (int c = 0; c < 3; ++c) {
          auto col = [&](uint32_t x) { return at(x, 2 * cy, c) + at(x, 2 * cy + 1, c); };
          m[c] = (col(i == 0 ? 0 : 2 * i - 1) + 2 * col(2 * i) + col(2 * i + 1)) / 8;
        }
        const size_t ci = size_t{cy} * (p.w / 2) + i;
        ASSERT_TRUE(check(p.u[ci], cb_of(m[2], m[1], m[0]), chroma_n, chroma_off)) << kind << " " << i << "," << cy;
        ASSERT_TRUE(check(p.v[ci], cr_of(m[2], m[1], m[0]), chroma_n, chroma_off)) << kind << " " << i << "," << cy;
      }
    }
  }
  EXPECT_LT(double(luma_off) / double(luma_n), 0.11);
  EXPECT_LT(double(chroma_off) / double(chroma_n), 0.18);
}

TEST(Yuv, ChromaIsTheLeftSitedFilterOverTwoRows) {
  // A vertical edge: red left of column 4, blue from it on; one chroma sample per pair of columns.
  const auto px = image(8, 2, [](uint32_t x, uint32_t) { return x < 4 ? YuvRgb{255, 0, 0} : YuvRgb{0, 0, 255}; });
  const Planes p = to_i420(px, 8, 2);
  // Sample 2 covers columns 3 (red), 4 and 5 (blue) with weights 1, 2, 1: 1/4 red, 3/4 blue.
  const double r = 255 * 0.25, b = 255 * 0.75;
  EXPECT_LE(std::abs(p.u[2] - cb_of(r, 0, b)), 1.0);
  EXPECT_LE(std::abs(p.v[2] - cr_of(r, 0, b)), 1.0);
  // Sample 0 takes its left neighbour as column 0 itself: all red.
  EXPECT_LE(std::abs(p.u[0] - cb_of(255, 0, 0)), 1.0);
  // Two rows averaged: a red row over a blue row gives the mean.
  const auto rows = image(2, 2, [](uint32_t, uint32_t y) { return y == 0 ? YuvRgb{255, 0, 0} : YuvRgb{0, 0, 255}; });
  const Planes q = to_i420(rows, 2, 2);
  EXPECT_LE(std::abs(q.u[0] - cb_of(127.5, 0, 127.5)), 1.0);
}

TEST(Yuv, OddSizesRepeatTheLastColumnAndRow) {
  auto colour = [](uint32_t x, uint32_t y) { return YuvRgb{int(x * 40), int(y * 50), 90}; };
  const auto px = image(5, 3, colour);
  const Planes p = to_i420(px, 5, 3);
  ASSERT_EQ(p.w, 6u);
  ASSERT_EQ(p.h, 4u);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 6; ++x) {
      const YuvRgb c = colour(std::min(x, 4u), std::min(y, 2u));
      EXPECT_LE(std::abs(p.y[y * 6 + x] - y_of(c.r, c.g, c.b)), 1.0) << x << "," << y;
    }
  }
  // The last chroma column sees only column 4 (its pair's right pixel repeats it) and column 3 on its left.
  const YuvRgb l = colour(3, 2), c = colour(4, 2);
  const double r = (l.r + 3.0 * c.r) / 4, g = (l.g + 3.0 * c.g) / 4, b = (l.b + 3.0 * c.b) / 4;
  EXPECT_LE(std::abs(p.u[1 * 3 + 2] - cb_of(r, g, b)), 1.0);
  for (uint8_t v : p.u) EXPECT_NE(v, 0xEE);
}

TEST(Yuv, Nv12InterleavesTheSameChromaAsI420) {
  uint32_t seed = 7;
  auto noise = [&](uint32_t, uint32_t) {
    auto next = [&] { return int((seed = seed * 1103515245u + 12345u) >> 24); };
    return YuvRgb{next(), next(), next()};
  };
  const uint32_t w = 67, h = 9;
  const auto px = image(w, h, noise);
  const Planes p = to_i420(px, w, h);
  std::vector<uint8_t> y(p.y.size()), uv(p.u.size() * 2);
  bgra_to_nv12(px.data(), w * 4, w, h, y.data(), p.w, uv.data(), p.w);
  EXPECT_EQ(y, p.y);
  for (size_t i = 0; i < p.u.size(); ++i) {
    ASSERT_EQ(uv[2 * i], p.u[i]) << i;
    ASSERT_EQ(uv[2 * i + 1], p.v[i]) << i;
  }
}

// Every path the processor runs gives the reference's bytes, on random pixels (alpha included: capture leaves it
// undefined), over sizes around the kernels' blocks of 16 and 32 pixels, odd sizes and padded rows. Nothing is
// written outside the planes.
TEST(Yuv, EveryPathGivesTheReferenceBytes) {
  using quon_os::yuv::Path;
  struct Size {
    uint32_t w, h, pad;  // pad: extra source bytes per row
  };
  const Size sizes[] = {{1, 1, 0},   {2, 2, 0},   {3, 5, 4},    {15, 3, 0},  {16, 2, 0},   {17, 4, 12},
                        {31, 7, 0},  {32, 2, 0},  {33, 3, 8},   {47, 9, 0},  {63, 1, 0},   {64, 64, 0},
                        {65, 5, 20}, {97, 6, 4},  {130, 11, 0}, {255, 3, 0}, {1920, 4, 0}, {1921, 5, 64},
                        {640, 7, 4}, {333, 2, 0}, {48, 17, 128}};
  const std::vector<Path> paths = quon_os::yuv::paths();
  ASSERT_EQ(paths.front(), Path::Scalar);
  uint32_t seed = 99;
  auto next = [&] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
  constexpr uint8_t kGuard = 0xA5;
  for (const Size sz : sizes) {
    const size_t stride = size_t{sz.w} * 4 + sz.pad;
    std::vector<uint8_t> src(stride * sz.h);
    for (uint8_t& b : src) b = next();
    const uint32_t pw = quon_os::yuv::even(sz.w), ph = quon_os::yuv::even(sz.h);
    // Planes with a guard column and row: the strides are wider than the planes.
    const size_t ys = pw + 3, cs = pw / 2 + 5, uvs = pw + 6;
    struct Out {
      std::vector<uint8_t> y, u, v, uv_y, uv;
    };
    auto run = [&](Path path) {
      Out o;
      o.y.assign(ys * (ph + 1), kGuard);
      o.u.assign(cs * (ph / 2 + 1), kGuard);
      o.v.assign(o.u.size(), kGuard);
      o.uv_y = o.y;
      o.uv.assign(uvs * (ph / 2 + 1), kGuard);
      quon_os::yuv::bgra_to_i420(src.data(), stride, sz.w, sz.h, o.y.data(), ys, o.u.data(), cs, o.v.data(), cs, path);
      quon_os::yuv::bgra_to_nv12(src.data(), stride, sz.w, sz.h, o.uv_y.data(), ys, o.uv.data(), uvs, path);
      return o;
    };
    const Out ref = run(Path::Scalar);
    // The reference writes exactly the planes: every guard byte is left alone, every plane byte written.
    for (uint32_t row = 0; row <= ph; ++row) {
      for (size_t col = 0; col < ys; ++col) {
        const bool inside = row < ph && col < pw;
        if (!inside) {
          ASSERT_EQ(ref.y[row * ys + col], kGuard) << sz.w << "x" << sz.h << " " << col << "," << row;
        }
      }
    }
    EXPECT_EQ(ref.y, ref.uv_y);
    for (uint32_t row = 0; row < ph / 2; ++row) {
      for (uint32_t i = 0; i < pw / 2; ++i) {
        ASSERT_EQ(ref.uv[row * uvs + 2 * i], ref.u[row * cs + i]);
        ASSERT_EQ(ref.uv[row * uvs + 2 * i + 1], ref.v[row * cs + i]);
      }
      ASSERT_EQ(ref.uv[row * uvs + pw], kGuard);
    }
    for (const Path path : paths) {
      const Out got = run(path);
      SCOPED_TRACE(::testing::Message() << quon_os::yuv::name(path) << " " << sz.w << "x" << sz.h << " pad " << sz.pad);
      EXPECT_EQ(got.y, ref.y);
      EXPECT_EQ(got.u, ref.u);
      EXPECT_EQ(got.v, ref.v);
      EXPECT_EQ(got.uv_y, ref.y);
      EXPECT_EQ(got.uv, ref.uv);
    }
  }
}

// Bands of rows converted apart, on the band threads or one by one, give the whole frame's bytes.
TEST(Yuv, BandsGiveTheWholeFrame) {
  const uint32_t w = 203, h = 77;  // an odd last row in the last band
  uint32_t seed = 5;
  std::vector<uint8_t> src(size_t{w} * h * 4);
  for (uint8_t& b : src) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  const uint32_t pw = quon_os::yuv::even(w), ph = quon_os::yuv::even(h);
  std::vector<uint8_t> y(size_t{pw} * ph), uv(size_t{pw} * ph / 2);
  quon_os::yuv::bgra_to_nv12(src.data(), w * 4, w, h, y.data(), pw, uv.data(), pw);
  for (unsigned threads : {1u, 2u, 4u}) {
    quon_os::yuv::Bands bands(threads);
    for (int round = 0; round < 3; ++round) {  // the workers take part in job after job
      std::vector<uint8_t> by(y.size(), 0), buv(uv.size(), 0), bu(uv.size() / 2, 0), bv(uv.size() / 2, 0);
      quon_os::yuv::bgra_to_nv12(&bands, src.data(), w * 4, w, h, by.data(), pw, buv.data(), pw);
      EXPECT_EQ(by, y) << threads;
      EXPECT_EQ(buv, uv) << threads;
      std::fill(by.begin(), by.end(), 0);
      quon_os::yuv::bgra_to_i420(&bands, src.data(), w * 4, w, h, by.data(), pw, bu.data(), pw / 2, bv.data(), pw / 2);
      EXPECT_EQ(by, y) << threads;
      for (size_t i = 0; i < bu.size(); ++i) {
        ASSERT_EQ(bu[i], uv[2 * i]) << threads << " " << i;
        ASSERT_EQ(bv[i], uv[2 * i + 1]) << threads << " " << i;
      }
    }
  }
  // Bands given by hand, in any order, cover the frame as one call does.
  std::vector<uint8_t> hy(y.size(), 0), huv(uv.size(), 0);
  for (uint32_t first : {30u, 0u, 10u, 20u}) {
    quon_os::yuv::bgra_to_nv12(src.data(), w * 4, w, h, hy.data(), pw, huv.data(), pw, quon_os::yuv::fastest(),
                               quon_os::yuv::Band{first, 10});
  }
  quon_os::yuv::bgra_to_nv12(src.data(), w * 4, w, h, hy.data(), pw, huv.data(), pw, quon_os::yuv::fastest(),
                             quon_os::yuv::Band{39, 100});  // the count runs past the end
  EXPECT_EQ(hy, y);
  EXPECT_EQ(huv, uv);
}

// Planes holding one picture, converted again only where rectangles of it changed (each a band of its rows and
// columns), on every path and on the band threads, give the new picture's bytes: the columns around the
// rectangles, the chroma pairs whose filter reaches them, the frame's edges and an odd last column and row
// included.
TEST(Yuv, ChangedRectanglesConvertedIntoTheOldPlanesGiveTheNewFrame) {
  using quon_os::yuv::Band;
  using quon_os::yuv::Path;
  struct Size {
    uint32_t w, h;
  };
  uint32_t seed = 17;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto below = [&](uint32_t n) { return (next() >> 8) % n; };
  for (const Size sz : {Size{203, 77}, Size{64, 9}, Size{130, 40}, Size{97, 33}}) {
    const uint32_t w = sz.w, h = sz.h, pw = quon_os::yuv::even(w), ph = quon_os::yuv::even(h);
    std::vector<uint8_t> src(size_t{w} * h * 4);
    for (uint8_t& b : src) b = uint8_t(next() >> 24);
    auto whole = [&](std::vector<uint8_t>& y, std::vector<uint8_t>& uv) {
      y.assign(size_t{pw} * ph, 0);
      uv.assign(size_t{pw} * ph / 2, 0);
      bgra_to_nv12(src.data(), w * 4, w, h, y.data(), pw, uv.data(), pw, Path::Scalar);
    };
    std::vector<uint8_t> old_y, old_uv;
    whole(old_y, old_uv);
    for (int round = 0; round < 12; ++round) {
      // Rectangles of any size, at the edges now and then (a column or a row wide, the last odd ones).
      std::vector<Band> runs;
      const int n = 1 + int(below(3));
      for (int k = 0; k < n; ++k) {
        const uint32_t rw = 1 + below(round % 4 == 0 ? w : 40), rh = 1 + below(round % 3 == 0 ? h : 9);
        const uint32_t x = round % 5 == 1 ? w - rw : below(w - rw + 1),
                       y0 = round % 5 == 2 ? h - rh : below(h - rh + 1);
        for (uint32_t row = y0; row < y0 + rh; ++row) {
          for (uint32_t i = x * 4; i < (x + rw) * 4; ++i) src[size_t{row} * w * 4 + i] = uint8_t(next() >> 24);
        }
        runs.push_back(Band{y0 / 2, (y0 + rh + 1) / 2 - y0 / 2, x, x + rw});
      }
      std::vector<uint8_t> want_y, want_uv;
      whole(want_y, want_uv);
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " round " << round);
      for (const Path path : quon_os::yuv::paths()) {
        std::vector<uint8_t> y = old_y, uv = old_uv, u(uv.size() / 2), v(uv.size() / 2), y2 = old_y;
        for (size_t i = 0; i < u.size(); ++i) u[i] = old_uv[2 * i], v[i] = old_uv[2 * i + 1];
        for (const Band& b : runs) {
          bgra_to_nv12(src.data(), w * 4, w, h, y.data(), pw, uv.data(), pw, path, b);
          bgra_to_i420(src.data(), w * 4, w, h, y2.data(), pw, u.data(), pw / 2, v.data(), pw / 2, path, b);
        }
        ASSERT_EQ(y, want_y) << quon_os::yuv::name(path);
        ASSERT_EQ(uv, want_uv) << quon_os::yuv::name(path);
        ASSERT_EQ(y2, want_y) << quon_os::yuv::name(path);
        for (size_t i = 0; i < u.size(); ++i) {
          ASSERT_EQ(u[i], want_uv[2 * i]) << quon_os::yuv::name(path) << " " << i;
          ASSERT_EQ(v[i], want_uv[2 * i + 1]) << quon_os::yuv::name(path) << " " << i;
        }
      }
      quon_os::yuv::Bands bands(3);
      std::vector<uint8_t> y = old_y, uv = old_uv;
      quon_os::yuv::bgra_to_nv12(&bands, runs, src.data(), w * 4, w, h, y.data(), pw, uv.data(), pw);
      ASSERT_EQ(y, want_y) << "on the band threads";
      ASSERT_EQ(uv, want_uv) << "on the band threads";
      old_y = want_y, old_uv = want_uv;
    }
  }
}

}  // namespace
