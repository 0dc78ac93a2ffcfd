#include "quon_os/yuv.hpp"

#include <algorithm>
#include <memory>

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

// The sums of two source rows per pixel and channel, for the chroma filter, split into the pairs' left (even)
// and right (odd) pixels so that the filter reads them in order. One element before the odd sums holds the
// first pixel's (the filter's left neighbour clamped to the source); an odd width's last pair has its left
// pixel's sums as its right ones.
struct Sums {
  explicit Sums(uint32_t pairs) : pairs(pairs), store(std::make_unique<uint16_t[]>(6 * (size_t{pairs} + 1))) {}
  uint32_t pairs;
  std::unique_ptr<uint16_t[]> store;
  // Channel c (0 B, 1 G, 2 R) of the even pixels, and of the odd ones.
  uint16_t* even(int c) const { return store.get() + size_t(c) * (pairs + 1); }
  uint16_t* odd(int c) const { return store.get() + size_t(3 + c) * (pairs + 1) + 1; }
};

inline uint8_t luma(uint16_t b, uint16_t g, uint16_t r) {
  return static_cast<uint8_t>(static_cast<uint16_t>(KR * r + KG * g + KB * b + K_OFFSET) >> 8);
}

// Luma of two source rows and their per-channel sums, in one pass over `width` pixels. Each source byte is read
// once here; the chroma pass then works on the sums alone.
[[gnu::target_clones("avx2", "default")]] void luma_rows(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                                         uint32_t width, uint8_t* __restrict ya, uint8_t* __restrict yb,
                                                         uint16_t* __restrict eb, uint16_t* __restrict eg,
                                                         uint16_t* __restrict er, uint16_t* __restrict ob,
                                                         uint16_t* __restrict og, uint16_t* __restrict orr) {
  const size_t whole = width / 2;
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* pa = a + 8 * i;
    const uint8_t* pb = b + 8 * i;
    const uint16_t b0 = pa[0], g0 = pa[1], r0 = pa[2], b1 = pa[4], g1 = pa[5], r1 = pa[6];
    const uint16_t b2 = pb[0], g2 = pb[1], r2 = pb[2], b3 = pb[4], g3 = pb[5], r3 = pb[6];
    ya[2 * i] = luma(b0, g0, r0);
    ya[2 * i + 1] = luma(b1, g1, r1);
    yb[2 * i] = luma(b2, g2, r2);
    yb[2 * i + 1] = luma(b3, g3, r3);
    eb[i] = static_cast<uint16_t>(b0 + b2), eg[i] = static_cast<uint16_t>(g0 + g2),
    er[i] = static_cast<uint16_t>(r0 + r2);
    ob[i] = static_cast<uint16_t>(b1 + b3), og[i] = static_cast<uint16_t>(g1 + g3),
    orr[i] = static_cast<uint16_t>(r1 + r3);
  }
  if (width & 1u) {
    const uint8_t* pa = a + 8 * whole;
    const uint8_t* pb = b + 8 * whole;
    ya[width] = ya[width - 1] = luma(pa[0], pa[1], pa[2]);
    yb[width] = yb[width - 1] = luma(pb[0], pb[1], pb[2]);
    eb[whole] = ob[whole] = static_cast<uint16_t>(pa[0] + pb[0]);
    eg[whole] = og[whole] = static_cast<uint16_t>(pa[1] + pb[1]);
    er[whole] = orr[whole] = static_cast<uint16_t>(pa[2] + pb[2]);
  }
  ob[-1] = eb[0], og[-1] = eg[0], orr[-1] = er[0];
}

// One chroma row from the row sums: the [1 2 1] filter around each pair's left column, then the matrix. Cb and
// Cr written `step` bytes apart along their rows.
template <uint32_t step>
[[gnu::always_inline]] inline void chroma_row(const Sums& s, uint8_t* __restrict cb, uint8_t* __restrict cr) {
  const uint16_t* __restrict eb = s.even(0);
  const uint16_t* __restrict eg = s.even(1);
  const uint16_t* __restrict er = s.even(2);
  const uint16_t* __restrict ob = s.odd(0);
  const uint16_t* __restrict og = s.odd(1);
  const uint16_t* __restrict orr = s.odd(2);
  // The right pixels of the pairs before: the left neighbours.
  const uint16_t* __restrict lb = ob - 1;
  const uint16_t* __restrict lg = og - 1;
  const uint16_t* __restrict lr = orr - 1;
  for (size_t gx = 0; gx < s.pairs; ++gx) {
    const int32_t b = static_cast<uint16_t>(lb[gx] + 2 * eb[gx] + ob[gx]);
    const int32_t g = static_cast<uint16_t>(lg[gx] + 2 * eg[gx] + og[gx]);
    const int32_t r = static_cast<uint16_t>(lr[gx] + 2 * er[gx] + orr[gx]);
    cb[gx * step] = static_cast<uint8_t>(std::clamp((CB_R * r + CB_G * g + CB_B * b + C_OFFSET) >> SHIFT, 0, 255));
    cr[gx * step] = static_cast<uint8_t>(std::clamp((CR_R * r + CR_G * g + CR_B * b + C_OFFSET) >> SHIFT, 0, 255));
  }
}

// The rows as separate functions, each compiled twice: for AVX2 and for the x86-64 baseline, chosen at load
// time. Integer arithmetic: both give the same bytes.
[[gnu::target_clones("avx2", "default")]] void chroma_row_nv12(const Sums& s, uint8_t* uv) {
  chroma_row<2>(s, uv, uv + 1);
}

[[gnu::target_clones("avx2", "default")]] void chroma_row_i420(const Sums& s, uint8_t* u, uint8_t* v) {
  chroma_row<1>(s, u, v);
}

template <class Chroma>
void convert(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
             Chroma chroma) {
  if (width == 0 || height == 0) return;
  const Sums sums(even(width) / 2);
  const uint32_t rows = even(height) / 2;
  for (uint32_t gy = 0; gy < rows; ++gy) {
    const uint8_t* a = src + static_cast<size_t>(2 * gy) * src_stride;
    const uint8_t* b = src + static_cast<size_t>(std::min(2 * gy + 1, height - 1)) * src_stride;
    uint8_t* ya = y + static_cast<size_t>(2 * gy) * y_stride;
    luma_rows(a, b, width, ya, ya + y_stride, sums.even(0), sums.even(1), sums.even(2), sums.odd(0), sums.odd(1),
              sums.odd(2));
    chroma(gy, sums);
  }
}

}  // namespace

void bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* uv, size_t uv_stride) {
  convert(src, src_stride, width, height, y, y_stride,
          [&](uint32_t gy, const Sums& s) { chroma_row_nv12(s, uv + static_cast<size_t>(gy) * uv_stride); });
}

void bgra_to_i420(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride) {
  convert(src, src_stride, width, height, y, y_stride, [&](uint32_t gy, const Sums& s) {
    chroma_row_i420(s, u + static_cast<size_t>(gy) * u_stride, v + static_cast<size_t>(gy) * v_stride);
  });
}

}  // namespace quon_os::yuv
