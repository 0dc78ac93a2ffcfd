#include "quon_os/yuv.hpp"

#include <algorithm>
#include <cstring>

namespace quon_os::yuv {

namespace {

// Luma in 8.8 fixed point: 219/255 * (0.2126, 0.7152, 0.0722) * 256, rounded, and 16 plus a half.
constexpr uint16_t KR = 47, KG = 157, KB = 16;
constexpr uint16_t K_OFFSET = (16 << 8) + 128;

// Chroma from the sum of eight weighted samples per channel (the [1 2 1] filter over two rows), in 32-bit
// fixed point with 16 fraction bits beyond the sum's 3: 224/255 * (c - Y') / divisor, as weights on R, G, B.
constexpr int SHIFT = 19;
constexpr double SCALE = 224.0 / 255.0 * (1 << (SHIFT - 3));
constexpr int32_t fix(double v) { return static_cast<int32_t>(v < 0 ? v * SCALE - 0.5 : v * SCALE + 0.5); }
constexpr int32_t CB_R = fix(-0.2126 / 1.8556), CB_G = fix(-0.7152 / 1.8556), CB_B = fix((1 - 0.0722) / 1.8556);
constexpr int32_t CR_R = fix((1 - 0.2126) / 1.5748), CR_G = fix(-0.7152 / 1.5748), CR_B = fix(-0.0722 / 1.5748);
constexpr int32_t C_OFFSET = (128 << SHIFT) + (1 << (SHIFT - 1));

inline uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Pixel x of a row as one little-endian word: B in bits 0-7, G 8-15, R 16-23.
inline uint32_t pixel(const uint8_t* row, size_t x) {
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p;
}

// One row of luma for `width` source pixels; an odd width repeats the last value.
[[gnu::target_clones("avx2", "default")]] void luma_row(const uint8_t* __restrict src, uint32_t width,
                                                        uint8_t* __restrict y) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t p = pixel(src, x);
    const uint16_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    y[x] = static_cast<uint8_t>(static_cast<uint16_t>(KR * r + KG * g + KB * b + K_OFFSET) >> 8);
  }
  if (width & 1u) y[width] = y[width - 1];
}

struct Sum {
  int32_t r, g, b;
};

// The eight-weight sum of chroma sample gx from rows `a` and `b`, columns clamped to the source.
inline Sum sum_at(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t gx) {
  const uint32_t x0 = 2 * gx, xl = x0 > 0 ? x0 - 1 : 0, x1 = std::min(x0 + 1, width - 1);
  Sum s{};
  auto add = [&](const uint8_t* row, uint32_t x, int32_t w) {
    s.b += w * row[4 * x];
    s.g += w * row[4 * x + 1];
    s.r += w * row[4 * x + 2];
  };
  add(a, xl, 1), add(a, x0, 2), add(a, x1, 1), add(b, xl, 1), add(b, x0, 2), add(b, x1, 1);
  return s;
}

inline uint8_t cb_of(int32_t r, int32_t g, int32_t b) {
  return clamp8((CB_R * r + CB_G * g + CB_B * b + C_OFFSET) >> SHIFT);
}
inline uint8_t cr_of(int32_t r, int32_t g, int32_t b) {
  return clamp8((CR_R * r + CR_G * g + CR_B * b + C_OFFSET) >> SHIFT);
}

// One chroma row from source rows `a` and `b`; Cb and Cr written `step` bytes apart along their rows.
template <uint32_t step>
[[gnu::always_inline]] inline void chroma_row(const uint8_t* __restrict a, const uint8_t* __restrict b, uint32_t width,
                                              uint8_t* __restrict cb, uint8_t* __restrict cr) {
  const uint32_t pairs = even(width) / 2;
  // The inner samples have both neighbours inside the source: one straight loop the compiler vectorises.
  const uint32_t inner_end = width / 2;  // pairs whose right pixel exists
  for (uint32_t gx = 1; gx < inner_end; ++gx) {
    // Channels of neighbouring pixels summed in 16-bit halves of a word: B and R together, then G.
    const uint32_t l0 = pixel(a, 2 * gx - 1), c0 = pixel(a, 2 * gx), r0 = pixel(a, 2 * gx + 1);
    const uint32_t l1 = pixel(b, 2 * gx - 1), c1 = pixel(b, 2 * gx), r1 = pixel(b, 2 * gx + 1);
    constexpr uint32_t M = 0x00FF00FF;
    const uint32_t br = (l0 & M) + 2 * (c0 & M) + (r0 & M) + (l1 & M) + 2 * (c1 & M) + (r1 & M);
    const uint32_t gg = ((l0 >> 8) & M) + 2 * ((c0 >> 8) & M) + ((r0 >> 8) & M) + ((l1 >> 8) & M) +
                        2 * ((c1 >> 8) & M) + ((r1 >> 8) & M);
    const int32_t sb = static_cast<int32_t>(br & 0xFFFF), sr = static_cast<int32_t>(br >> 16);
    const int32_t sg = static_cast<int32_t>(gg & 0xFFFF);
    cb[gx * step] = static_cast<uint8_t>((CB_R * sr + CB_G * sg + CB_B * sb + C_OFFSET) >> SHIFT);
    cr[gx * step] = static_cast<uint8_t>((CR_R * sr + CR_G * sg + CR_B * sb + C_OFFSET) >> SHIFT);
  }
  // The left edge and an odd width's last pair.
  for (uint32_t gx : {0u, inner_end}) {
    if (gx >= pairs || (gx > 0 && gx < inner_end)) continue;
    const Sum s = sum_at(a, b, width, gx);
    cb[gx * step] = cb_of(s.r, s.g, s.b);
    cr[gx * step] = cr_of(s.r, s.g, s.b);
  }
}

// The rows as separate functions, each compiled twice: for AVX2 and for the x86-64 baseline, chosen at load
// time. Integer arithmetic: both give the same bytes.
[[gnu::target_clones("avx2", "default")]] void chroma_row_nv12(const uint8_t* a, const uint8_t* b, uint32_t width,
                                                               uint8_t* uv) {
  chroma_row<2>(a, b, width, uv, uv + 1);
}

[[gnu::target_clones("avx2", "default")]] void chroma_row_i420(const uint8_t* a, const uint8_t* b, uint32_t width,
                                                               uint8_t* u, uint8_t* v) {
  chroma_row<1>(a, b, width, u, v);
}

template <class Chroma>
void convert(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
             Chroma chroma) {
  if (width == 0 || height == 0) return;
  const uint32_t rows = even(height) / 2;
  for (uint32_t gy = 0; gy < rows; ++gy) {
    const uint8_t* a = src + static_cast<size_t>(2 * gy) * src_stride;
    const uint8_t* b = src + static_cast<size_t>(std::min(2 * gy + 1, height - 1)) * src_stride;
    uint8_t* ya = y + static_cast<size_t>(2 * gy) * y_stride;
    luma_row(a, width, ya);
    luma_row(b, width, ya + y_stride);
    chroma(gy, a, b);
  }
}

}  // namespace

void bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* uv, size_t uv_stride) {
  convert(src, src_stride, width, height, y, y_stride, [&](uint32_t gy, const uint8_t* a, const uint8_t* b) {
    chroma_row_nv12(a, b, width, uv + static_cast<size_t>(gy) * uv_stride);
  });
}

void bgra_to_i420(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride) {
  convert(src, src_stride, width, height, y, y_stride, [&](uint32_t gy, const uint8_t* a, const uint8_t* b) {
    chroma_row_i420(a, b, width, u + static_cast<size_t>(gy) * u_stride, v + static_cast<size_t>(gy) * v_stride);
  });
}

}  // namespace quon_os::yuv
