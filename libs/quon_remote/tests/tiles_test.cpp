#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/checksum.hpp"
#include "base/testing/alloc_count.hpp"
#include "base/unique.hpp"
#include "quon_remote/tiles.hpp"

namespace {

using quon_remote::tiles::encode_png;
using Bytes = std::vector<uint8_t>;

struct Decoded {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes rgb;
};

// libpng's own reader, asked for 8-bit RGB.
Decoded decode(const Bytes& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const base::Unique<png_image, png_image_free> reading{&image};  // what a failed read leaves
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  image.format = PNG_FORMAT_RGB;
  Decoded d;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return {};
  d.ok = true;
  d.width = image.width;
  d.height = image.height;
  return d;
}

struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks after the signature, each with its CRC checked; an empty list when the file is malformed.
std::vector<Chunk> chunks(const Bytes& file) {
  static const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin())) return {};
  std::vector<Chunk> out;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t len = base::load_be<uint32_t>(file.data() + at);
    if (at + 12 + len > file.size()) return {};
    const auto typed = std::span(file).subspan(at + 4, 4 + len);
    if (base::crc32(typed) != base::load_be<uint32_t>(file.data() + at + 8 + len)) return {};
    out.push_back(Chunk{std::string(typed.begin(), typed.begin() + 4), Bytes(typed.begin() + 4, typed.end())});
    at += 12 + len;
  }
  if (at != file.size()) return {};
  return out;
}

Bytes text_like(uint16_t w, uint16_t h) {
  Bytes v(size_t{w} * h * 3, 0xF4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool ink = (y % 16 > 3 && y % 16 < 13) && ((x * 7 + y * 3) % 11 < 4) && (x % 40 < 34);
      if (ink) {
        uint8_t* p = &v[(size_t{y} * w + x) * 3];
        p[0] = 0x20;
        p[1] = 0x22;
        p[2] = static_cast<uint8_t>(0x28 + (x % 3) * 0x30);  // a little sub-pixel colour
      }
    }
  }
  return v;
}

Bytes noise(uint16_t w, uint16_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(size_t{w} * h * 3);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(EncodePng, RefusesSizesThatDoNotMatch) {
  EXPECT_TRUE(encode_png(Bytes(29, 7), 5, 2).empty());
  EXPECT_TRUE(encode_png(Bytes(31, 7), 5, 2).empty());
  EXPECT_TRUE(encode_png({}, 0, 0).empty());
  EXPECT_TRUE(encode_png({}, 0, 5).empty());
  EXPECT_TRUE(encode_png({}, 5, 0).empty());

  Bytes pixels(30);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
  const Bytes file = encode_png(pixels, 5, 2);
  const Decoded d = decode(file);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 5u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.rgb, pixels);
}

TEST(EncodePng, WritesOnlyHeaderOneDataChunkAndEnd) {
  // Noise does not compress: its stream is far beyond the 8 KiB at which libpng would cut a chunk by itself.
  for (const Bytes& pixels : {noise(256, 64, 3), text_like(256, 64)}) {
    const Bytes file = encode_png(pixels, 256, 64);
    const auto list = chunks(file);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].type, "IHDR");
    EXPECT_EQ(list[1].type, "IDAT");
    EXPECT_EQ(list[2].type, "IEND");
    EXPECT_TRUE(list[2].data.empty());
    // Width, height, bit depth 8, colour type 2 (RGB), compression 0, filter method 0, no interlace.
    EXPECT_EQ(list[0].data, (Bytes{0, 0, 1, 0, 0, 0, 0, 64, 8, 2, 0, 0, 0}));
    // The zlib header names the default level band, in which level 6 lies.
    ASSERT_GE(list[1].data.size(), 2u);
    EXPECT_EQ(list[1].data[0] & 0x0F, 8);  // deflate
    EXPECT_EQ(list[1].data[1] >> 6, 2);
  }
}

// The five PNG filters of one byte, written plainly from the format's definition: x the byte, a the byte one
// pixel to the left, b the one above, c the one above and to the left.
uint8_t reference_filter(int type, int x, int a, int b, int c) {
  int pred = 0;
  switch (type) {
    case 1:
      pred = a;
      break;
    case 2:
      pred = b;
      break;
    case 3:
      pred = (a + b) / 2;
      break;
    case 4: {
      const int p = a + b - c;
      const int pa = std::abs(p - a);
      const int pb = std::abs(p - b);
      const int pc = std::abs(p - c);
      pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      break;
    }
  }
  return static_cast<uint8_t>(x - pred);
}

TEST(EncodePng, ChoosesEachRowsFilterOfLeastCost) {
  // Rows that suit different filters: noise, copies of the row above (up), ramps, diagonal shading (paeth and
  // average do well) and flat rows, in a width that is no multiple of any vector size.
  const uint16_t w = 61;
  const uint16_t h = 50;
  Bytes pixels(size_t{w} * h * 3);
  std::mt19937 rng(5);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w * 3u; ++x) {
      uint8_t& b = pixels[y * w * 3u + x];
      switch (y % 5) {
        case 0:
          b = static_cast<uint8_t>(rng());
          break;
        case 1:
          b = pixels[(y - 1) * w * 3u + x];
          break;
        case 2:
          b = static_cast<uint8_t>(x * 3 + y);
          break;
        case 3:
          b = static_cast<uint8_t>(x * 5 + y * 7 + rng() % 3);
          break;
        default:
          b = 0x80;
          break;
      }
    }
  }
  const Bytes file = encode_png(pixels, w, h);
  const auto list = chunks(file);
  ASSERT_EQ(list.size(), 3u);
  const size_t n = w * 3u;
  Bytes raw(h * (1 + n));
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, list[1].data.data(), list[1].data.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());

  // Each row's filter is the first of the five whose bytes, taken as signed, have the least sum of absolute
  // values, and the row holds that filter's bytes.
  std::set<uint8_t> used;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* x = &pixels[y * n];
    const uint8_t* up = y > 0 ? &pixels[(y - 1) * n] : nullptr;
    std::array<Bytes, 5> rows;
    std::array<uint32_t, 5> sums{};
    for (int t = 0; t < 5; ++t) {
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= 3 ? x[i - 3] : 0;
        const int b = up ? up[i] : 0;
        const int c = up && i >= 3 ? up[i - 3] : 0;
        const uint8_t v = reference_filter(t, x[i], a, b, c);
        rows[t].push_back(v);
        sums[t] += static_cast<uint32_t>(std::abs(static_cast<int8_t>(v)));
      }
    }
    const auto best = static_cast<uint8_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    const uint8_t* got = &raw[y * (1 + n)];
    ASSERT_EQ(got[0], best) << "row " << y;
    EXPECT_TRUE(std::equal(rows[best].begin(), rows[best].end(), got + 1)) << "row " << y;
    used.insert(best);
  }
  EXPECT_TRUE(used.contains(2));  // up, for the repeated rows
  EXPECT_GE(used.size(), 3u);
  EXPECT_EQ(decode(file).rgb, pixels);
}

TEST(EncodePng, RandomTilesDecodeToTheirPixels) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const auto w = static_cast<uint16_t>(1 + rng() % 300);
    const auto h = static_cast<uint16_t>(1 + rng() % 80);
    Bytes pixels;
    switch (round % 3) {
      case 0:
        pixels = noise(w, h, static_cast<uint32_t>(rng()));
        break;
      case 1:
        pixels = text_like(w, h);
        break;
      default:
        pixels.assign(size_t{w} * h * 3, static_cast<uint8_t>(rng()));
        break;
    }
    const Bytes file = encode_png(pixels, w, h);
    ASSERT_EQ(chunks(file).size(), 3u) << w << "x" << h;
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << w << "x" << h;
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.rgb, pixels) << w << "x" << h << " round " << round;
  }
}

TEST(EncodePng, LaterTilesAllocateOnlyTheirFile) {
  const Bytes pixels = text_like(256, 64);
  const Bytes first = encode_png(pixels, 256, 64);
  base::testing::AllocScope scope;
  const Bytes second = encode_png(pixels, 256, 64);
  EXPECT_EQ(second, first);
  // The compressor, the filter rows and the stream buffer stay with the thread; the file is allocated once, at
  // its size, so a queued tile holds no slack.
  EXPECT_EQ(scope.count(), 1u);
  EXPECT_EQ(scope.bytes(), second.size());
  EXPECT_EQ(second.capacity(), second.size());
}

TEST(EncodePng, StaysSmallForText) {
  const Bytes pixels = text_like(256, 64);
  EXPECT_LT(encode_png(pixels, 256, 64).size(), pixels.size() / 6);
}

}  // namespace
