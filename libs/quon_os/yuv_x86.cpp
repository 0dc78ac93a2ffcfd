// The converter's SSE2 and AVX2 kernels. The build targets plain x86-64 (SSE2); the AVX2 functions carry their
// own target attribute and run only where the processor has AVX2. Both compute exactly the scalar kernel's
// integers:
// - luma: the weighted sum plus offset (SSE2: 32-bit products of pmaddwd; AVX2: pmaddubsw of the bytes and the
//   weights, summed by pmaddwd) packed to 16 bits, times kKM, the high half (pmulhuw);
// - chroma: the rounded averages by pavgb on the bytes: of the two rows, then of each pair's left neighbour and
//   right pixel, then of that and the pair's left pixel; the matrix on the mean's bytes (SSE2: pmaddwd with the
//   weights times kCM, the rounding and shift by 15 in 32 bits; AVX2: pmaddubsw with the 8-bit weights, which
//   stays within 16 bits, and pmulhrsw by kCM, the same rounding).
// The AVX2 kernel keeps its vector operations few (this processor runs four a cycle, two of them shuffles): no
// phaddw, and no permute across the register's halves but one per block.
#include "quon_os/yuv_rows.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUON_YUV_X86 1
#endif

namespace quon_os::yuv::rows {

#if defined(QUON_YUV_X86)

namespace {

// The filter's left neighbour at the rows' start, averaged over both rows (B, G, R, A bytes): the pixel before
// them in rows they are a part of, else the first pixel.
uint32_t first_avg(const Rows& r) {
  const ptrdiff_t at = r.inside ? -4 : 0;
  uint32_t v = 0;
  for (int c = 0; c < 4; ++c) v |= avg(r.a[at + c], r.b[at + c]) << (8 * c);
  return v;
}

// ---- SSE2: blocks of 16 pixels ----

inline __m128i sum_pairs(__m128i p, __m128i q) {
  const __m128 ps = _mm_castsi128_ps(p), qs = _mm_castsi128_ps(q);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(ps, qs, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(ps, qs, _MM_SHUFFLE(3, 1, 3, 1))));
}

// The luma sums plus offset of 4 pixels as 32-bit lanes, less 32768 (so that they pack to 16 signed bits).
inline __m128i luma4_sse2(__m128i x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_setr_epi16(kKb, kKg, kKr, 0, kKb, kKg, kKr, 0);
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w);  // [bg0, r0, bg1, r1]
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w);
  return _mm_add_epi32(sum_pairs(lo, hi), _mm_set1_epi32(int32_t(kKOffset) - 32768));
}

// Luma bytes of 16 pixels.
inline __m128i luma16_sse2(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000)), m = _mm_set1_epi16(int16_t(kKM));
  const __m128i lo = _mm_xor_si128(_mm_packs_epi32(luma4_sse2(p0), luma4_sse2(p1)), flip);
  const __m128i hi = _mm_xor_si128(_mm_packs_epi32(luma4_sse2(p2), luma4_sse2(p3)), flip);
  return _mm_packus_epi16(_mm_mulhi_epu16(lo, m), _mm_mulhi_epu16(hi, m));
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Cb and Cr of 8 pairs, [cb - 128, cr - 128] per 32 bits, from the means of 2 pairs: `m` holds (B, G, R, A)
// per pixel. pmaddwd with the weights (Cb B, Cb G, Cr R, 0) gives Cb's B + G part and Cr's R part, with
// (Cr B, Cr G, Cb R, 0) the others; swapping the second's halves and adding gives Cb, Cr per pair.
inline __m128i matrix_sse2(__m128i m16) {
  const __m128i m1 =
      _mm_madd_epi16(m16, _mm_setr_epi16(kCbB * kCM, kCbG * kCM, kCrR * kCM, 0, kCbB * kCM, kCbG * kCM, kCrR * kCM, 0));
  const __m128i m2 =
      _mm_madd_epi16(m16, _mm_setr_epi16(kCrB * kCM, kCrG * kCM, kCbR * kCM, 0, kCrB * kCM, kCrG * kCM, kCbR * kCM, 0));
  const __m128i sum = _mm_add_epi32(m1, _mm_shuffle_epi32(m2, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 14)), 15);
}

// The 32-bit lanes i0, i1 of p and i2, i3 of q.
template <int i0, int i1, int i2, int i3>
inline __m128i pick(__m128i p, __m128i q) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(p), _mm_castsi128_ps(q), _MM_SHUFFLE(i3, i2, i1, i0)));
}

// Cb, Cr bytes of the block's 8 pairs from the rows' averages v0-v3 (4 pixels each); `prev` holds the average of
// the pixel on the block's left in its top 32 bits and gets the block's last pixel's.
inline __m128i chroma16_sse2(__m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i& prev) {
  const __m128i e01 = pick<0, 2, 0, 2>(v0, v1);  // pixels 0, 2, 4, 6
  const __m128i o01 = pick<1, 3, 1, 3>(v0, v1);  // 1, 3, 5, 7
  const __m128i e23 = pick<0, 2, 0, 2>(v2, v3);
  const __m128i o23 = pick<1, 3, 1, 3>(v2, v3);
  const __m128i l01 = _mm_or_si128(_mm_slli_si128(o01, 4), _mm_srli_si128(prev, 12));  // -1, 1, 3, 5
  const __m128i l23 = _mm_or_si128(_mm_slli_si128(o23, 4), _mm_srli_si128(o01, 12));   // 7, 9, 11, 13
  prev = o23;
  const __m128i m01 = _mm_avg_epu8(_mm_avg_epu8(l01, o01), e01);
  const __m128i m23 = _mm_avg_epu8(_mm_avg_epu8(l23, o23), e23);
  const __m128i zero = _mm_setzero_si128();
  const __m128i c01 =
      _mm_packs_epi32(matrix_sse2(_mm_unpacklo_epi8(m01, zero)), matrix_sse2(_mm_unpackhi_epi8(m01, zero)));
  const __m128i c23 =
      _mm_packs_epi32(matrix_sse2(_mm_unpacklo_epi8(m23, zero)), matrix_sse2(_mm_unpackhi_epi8(m23, zero)));
  return _mm_xor_si128(_mm_packs_epi16(c01, c23), _mm_set1_epi8(int8_t(0x80)));
}

// The kernels take the rows' pointers as values of their own: read through `Rows` they would be loaded again
// after every store (the compiler cannot tell the stores do not change them).
template <bool interleaved>
uint32_t sse2_rows(const uint8_t* pa, const uint8_t* pb, uint32_t width, uint8_t* ya, uint8_t* yb, uint8_t* cb,
                   uint8_t* cr, uint32_t first) {
  const uint32_t blocks = width / 16;
  __m128i prev = _mm_setr_epi32(0, 0, 0, static_cast<int32_t>(first));  // top: the left neighbour
  for (uint32_t k = 0; k < blocks; ++k) {
    const size_t x = size_t{k} * 16;
    const __m128i a0 = load(pa + 4 * x), a1 = load(pa + 4 * x + 16), a2 = load(pa + 4 * x + 32),
                  a3 = load(pa + 4 * x + 48);
    const __m128i b0 = load(pb + 4 * x), b1 = load(pb + 4 * x + 16), b2 = load(pb + 4 * x + 32),
                  b3 = load(pb + 4 * x + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x), luma16_sse2(a0, a1, a2, a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x), luma16_sse2(b0, b1, b2, b3));
    const __m128i v = chroma16_sse2(_mm_avg_epu8(a0, b0), _mm_avg_epu8(a1, b1), _mm_avg_epu8(a2, b2),
                                    _mm_avg_epu8(a3, b3), prev);  // cb0 cr0 .. cb7 cr7
    if constexpr (interleaved) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x), v);
    } else {
      const __m128i planes = _mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_srli_epi16(v, 8));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), planes);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2), _mm_unpackhi_epi64(planes, planes));
    }
  }
  return blocks * 8;
}

// ---- AVX2: blocks of 32 pixels ----
//
// A block is read in 16-byte halves: register k (0-3) holds pixels 4k..4k+3 in its low lane and 16+4k..19+4k in
// its high one. Every step then works within lanes, and the packs put luma and chroma in order without a permute
// across lanes: the neighbour on the left of a lane's first pair is in the same lane of register k - 1.

#define QUON_AVX2 __attribute__((target("avx2"))) inline

QUON_AVX2 __m256i load_lanes(const uint8_t* p) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load(p)), load(p + 64), 1);
}

// The luma sums of 8 pixels as 32-bit lanes: pmaddubsw of the bytes b, g, r, a and the weights kKb, kKg, kKr, 0,
// the halves added by pmaddwd.
QUON_AVX2 __m256i luma8_avx2(__m256i p) {
  const __m256i w = _mm256_set1_epi32(int32_t(kKb | kKg << 8 | kKr << 16));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(p, w), _mm256_set1_epi16(1));
}

// Luma of the block's 32 pixels in order: the sums packed to 16 bits unchanged, the offset, the product by kKM's
// high half.
QUON_AVX2 __m256i luma32_avx2(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i offset = _mm256_set1_epi16(int16_t(kKOffset)), m = _mm256_set1_epi16(int16_t(kKM));
  const __m256i lo = _mm256_packus_epi32(luma8_avx2(p0), luma8_avx2(p1));  // 0-7 | 16-23
  const __m256i hi = _mm256_packus_epi32(luma8_avx2(p2), luma8_avx2(p3));  // 8-15 | 24-31
  return _mm256_packus_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(lo, offset), m),
                             _mm256_mulhi_epu16(_mm256_add_epi16(hi, offset), m));
}

// 32-bit lanes of two registers, within each 128-bit half as pick() does.
template <int i0, int i1, int i2, int i3>
QUON_AVX2 __m256i pick256(__m256i p, __m256i q) {
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(p), _mm256_castsi256_ps(q), _MM_SHUFFLE(i3, i2, i1, i0)));
}

// [cb - 128, cr - 128] per pair in 16-bit lanes from the means' bytes (B, G, R, A per pair): pmaddubsw with
// (Cb B, Cb G, Cr R, 0) gives Cb's B + G part and Cr's R part; on the bytes turned to (R, A, B, G), with
// (Cb R, 0, Cr B, Cr G), the others. Then times kCM, rounded, over 32768 (pmulhrsw).
QUON_AVX2 __m256i matrix_avx2(__m256i m) {
  const __m256i w1 = _mm256_set1_epi32(
      int32_t(uint32_t(uint8_t(kCbB)) | uint32_t(uint8_t(kCbG)) << 8 | uint32_t(uint8_t(kCrR)) << 16));
  const __m256i w2 = _mm256_set1_epi32(
      int32_t(uint32_t(uint8_t(kCbR)) | uint32_t(uint8_t(kCrB)) << 16 | uint32_t(uint8_t(kCrG)) << 24));
  const __m256i turn = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                        2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i x =
      _mm256_add_epi16(_mm256_maddubs_epi16(m, w1), _mm256_maddubs_epi16(_mm256_shuffle_epi8(m, turn), w2));
  return _mm256_mulhrs_epi16(x, _mm256_set1_epi16(int16_t(kCM)));
}

template <bool interleaved>
__attribute__((target("avx2"))) uint32_t avx2_rows(const uint8_t* pa, const uint8_t* pb, uint32_t width, uint8_t* ya,
                                                   uint8_t* yb, uint8_t* cb, uint8_t* cr, uint32_t first) {
  const uint32_t blocks = width / 32;
  // The rows' average of the pixel before the block in the top 32 bits of the high lane: the row's first pixel at
  // its start.
  __m256i before = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int32_t>(first));
  for (uint32_t k = 0; k < blocks; ++k) {
    const size_t x = size_t{k} * 32;
    const __m256i a0 = load_lanes(pa + 4 * x), a1 = load_lanes(pa + 4 * x + 16), a2 = load_lanes(pa + 4 * x + 32),
                  a3 = load_lanes(pa + 4 * x + 48);
    const __m256i b0 = load_lanes(pb + 4 * x), b1 = load_lanes(pb + 4 * x + 16), b2 = load_lanes(pb + 4 * x + 32),
                  b3 = load_lanes(pb + 4 * x + 48);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ya + x), luma32_avx2(a0, a1, a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yb + x), luma32_avx2(b0, b1, b2, b3));
    const __m256i v0 = _mm256_avg_epu8(a0, b0), v1 = _mm256_avg_epu8(a1, b1), v2 = _mm256_avg_epu8(a2, b2),
                  v3 = _mm256_avg_epu8(a3, b3);
    // Per lane: the pairs' left pixels 0, 2, 4, 6 and right ones 1, 3, 5, 7 (| 16-23), and 8-15 (| 24-31).
    const __m256i e01 = pick256<0, 2, 0, 2>(v0, v1), o01 = pick256<1, 3, 1, 3>(v0, v1);
    const __m256i e23 = pick256<0, 2, 0, 2>(v2, v3), o23 = pick256<1, 3, 1, 3>(v2, v3);
    // Their left neighbours: -1, 1, 3, 5 | 15, 17, 19, 21 and 7, 9, 11, 13 | 23, 25, 27, 29.
    const __m256i l01 = _mm256_alignr_epi8(o01, _mm256_permute2x128_si256(before, o23, 0x21), 12);
    const __m256i l23 = _mm256_alignr_epi8(o23, o01, 12);
    before = o23;
    const __m256i m01 = _mm256_avg_epu8(_mm256_avg_epu8(l01, o01), e01);
    const __m256i m23 = _mm256_avg_epu8(_mm256_avg_epu8(l23, o23), e23);
    // Per lane the (cb, cr) bytes of pairs 0-7 | 8-15.
    const __m256i v =
        _mm256_xor_si256(_mm256_packs_epi16(matrix_avx2(m01), matrix_avx2(m23)), _mm256_set1_epi8(int8_t(0x80)));
    if constexpr (interleaved) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), v);
    } else {
      const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                             0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
      // Per lane cb of its 8 pairs, then cr: four 8-byte stores, no permute across the lanes.
      const __m256i planes = _mm256_shuffle_epi8(v, split);
      const __m128i lo = _mm256_castsi256_si128(planes), hi = _mm256_extracti128_si256(planes, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2 + 8), hi);
      _mm_storeh_pi(reinterpret_cast<__m64*>(cr + x / 2), _mm_castsi128_ps(lo));
      _mm_storeh_pi(reinterpret_cast<__m64*>(cr + x / 2 + 8), _mm_castsi128_ps(hi));
    }
  }
  return blocks * 16;
}

#undef QUON_AVX2

}  // namespace

uint32_t sse2(const Rows& r) {
  auto run = r.step == 2 ? sse2_rows<true> : sse2_rows<false>;
  return run(r.a, r.b, r.width, r.ya, r.yb, r.cb, r.cr, first_avg(r));
}
uint32_t avx2(const Rows& r) {
  auto run = r.step == 2 ? avx2_rows<true> : avx2_rows<false>;
  return run(r.a, r.b, r.width, r.ya, r.yb, r.cb, r.cr, first_avg(r));
}
bool have_x86() { return true; }
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#else

uint32_t sse2(const Rows&) { return 0; }
uint32_t avx2(const Rows&) { return 0; }
bool have_x86() { return false; }
bool have_avx2() { return false; }

#endif

}  // namespace quon_os::yuv::rows
