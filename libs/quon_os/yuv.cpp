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

// The sums of two source rows per pixel and channel, for the chroma filter. One element of padding on each
// side holds the edge pixel again (the filter's neighbours clamped to the source).
struct Sums {
  explicit Sums(uint32_t width) : store(std::make_unique<uint16_t[]>(3 * (size_t{width} + 2))), width(width) {}
  std::unique_ptr<uint16_t[]> store;
  uint32_t width;
  uint16_t* b() const { return store.get() + 1; }
  uint16_t* g() const { return store.get() + 1 * (size_t{width} + 2) + 1; }
  uint16_t* r() const { return store.get() + 2 * (size_t{width} + 2) + 1; }
};

// Luma of two source rows and their per-channel sums, in one pass over `width` pixels. Each source byte is read
// once here; the chroma pass then works on the sums alone.
[[gnu::target_clones("avx2", "default")]] void luma_rows(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                                         uint32_t width, uint8_t* __restrict ya, uint8_t* __restrict yb,
                                                         uint16_t* __restrict sb, uint16_t* __restrict sg,
                                                         uint16_t* __restrict sr) {
  for (size_t x = 0; x < width; ++x) {
    const uint16_t ba = a[4 * x], ga = a[4 * x + 1], ra = a[4 * x + 2];
    const uint16_t bb = b[4 * x], gb = b[4 * x + 1], rb = b[4 * x + 2];
    ya[x] = static_cast<uint8_t>(static_cast<uint16_t>(KR * ra + KG * ga + KB * ba + K_OFFSET) >> 8);
    yb[x] = static_cast<uint8_t>(static_cast<uint16_t>(KR * rb + KG * gb + KB * bb + K_OFFSET) >> 8);
    sb[x] = static_cast<uint16_t>(ba + bb);
    sg[x] = static_cast<uint16_t>(ga + gb);
    sr[x] = static_cast<uint16_t>(ra + rb);
  }
}

// One chroma row from the row sums: the [1 2 1] filter around each pair's left column (the padding stands in for
// the neighbours outside the source), then the matrix. Cb and Cr written `step` bytes apart along their rows.
template <uint32_t step>
[[gnu::always_inline]] inline void chroma_row(const uint16_t* __restrict sb, const uint16_t* __restrict sg,
                                              const uint16_t* __restrict sr, uint32_t pairs, uint8_t* __restrict cb,
                                              uint8_t* __restrict cr) {
  for (size_t gx = 0; gx < pairs; ++gx) {
    const size_t x = 2 * gx;
    const int32_t b = sb[x - 1] + 2 * sb[x] + sb[x + 1];
    const int32_t g = sg[x - 1] + 2 * sg[x] + sg[x + 1];
    const int32_t r = sr[x - 1] + 2 * sr[x] + sr[x + 1];
    cb[gx * step] = static_cast<uint8_t>(std::clamp((CB_R * r + CB_G * g + CB_B * b + C_OFFSET) >> SHIFT, 0, 255));
    cr[gx * step] = static_cast<uint8_t>(std::clamp((CR_R * r + CR_G * g + CR_B * b + C_OFFSET) >> SHIFT, 0, 255));
  }
}

// The rows as separate functions, each compiled twice: for AVX2 and for the x86-64 baseline, chosen at load
// time. Integer arithmetic: both give the same bytes.
[[gnu::target_clones("avx2", "default")]] void chroma_row_nv12(const uint16_t* sb, const uint16_t* sg,
                                                               const uint16_t* sr, uint32_t pairs, uint8_t* uv) {
  chroma_row<2>(sb, sg, sr, pairs, uv, uv + 1);
}

[[gnu::target_clones("avx2", "default")]] void chroma_row_i420(const uint16_t* sb, const uint16_t* sg,
                                                               const uint16_t* sr, uint32_t pairs, uint8_t* u,
                                                               uint8_t* v) {
  chroma_row<1>(sb, sg, sr, pairs, u, v);
}

template <class Chroma>
void convert(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
             Chroma chroma) {
  if (width == 0 || height == 0) return;
  const Sums sums(width);
  uint16_t* const sb = sums.b();
  uint16_t* const sg = sums.g();
  uint16_t* const sr = sums.r();
  const uint32_t rows = even(height) / 2, pairs = even(width) / 2;
  for (uint32_t gy = 0; gy < rows; ++gy) {
    const uint8_t* a = src + static_cast<size_t>(2 * gy) * src_stride;
    const uint8_t* b = src + static_cast<size_t>(std::min(2 * gy + 1, height - 1)) * src_stride;
    uint8_t* ya = y + static_cast<size_t>(2 * gy) * y_stride;
    luma_rows(a, b, width, ya, ya + y_stride, sb, sg, sr);
    if (width & 1u) ya[width] = ya[width - 1], ya[y_stride + width] = ya[y_stride + width - 1];
    for (uint16_t* s : {sb, sg, sr}) s[-1] = s[0], s[width] = s[width - 1];
    chroma(gy, sb, sg, sr, pairs);
  }
}

}  // namespace

void bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* uv, size_t uv_stride) {
  convert(src, src_stride, width, height, y, y_stride,
          [&](uint32_t gy, const uint16_t* sb, const uint16_t* sg, const uint16_t* sr, uint32_t pairs) {
            chroma_row_nv12(sb, sg, sr, pairs, uv + static_cast<size_t>(gy) * uv_stride);
          });
}

void bgra_to_i420(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride) {
  convert(src, src_stride, width, height, y, y_stride,
          [&](uint32_t gy, const uint16_t* sb, const uint16_t* sg, const uint16_t* sr, uint32_t pairs) {
            chroma_row_i420(sb, sg, sr, pairs, u + static_cast<size_t>(gy) * u_stride,
                            v + static_cast<size_t>(gy) * v_stride);
          });
}

}  // namespace quon_os::yuv
