// The converter's SSE2 and AVX2 kernels. The build targets plain x86-64 (SSE2); the AVX2 functions carry their
// own target attribute and run only where the processor has AVX2. Both compute exactly the scalar kernel's
// integers:
// - luma: 16 b + 157 g + 47 r + offset (SSE2: 32-bit products of pmaddwd; AVX2: pmaddubsw of the bytes b, g, g,
//   r with the weights 16, 78, 79, 47, whose two halves stay below 32768, summed by pmaddwd);
// - chroma: the per-channel sums of the two rows in 16-bit lanes, the [1 2 1] filter as twice the pair's left
//   pixel plus its right one plus the right one of the pair before, and the matrix with pmaddwd on the 16-bit
//   filtered sums (at most 2040) and 16-bit weights, so that every product and sum is the scalar kernel's.
// The AVX2 kernel keeps the work on the processor's shuffle units small (they bound it): no phaddw, and no
// permute across the register's halves but one per block.
#include "quon_os/yuv_rows.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUON_YUV_X86 1
#endif

namespace quon_os::yuv::rows {

#if defined(QUON_YUV_X86)

namespace {

// Sums of the first pixel over both rows as 16-bit lanes (B, G, R, 0): the filter's left neighbour at the
// rows' start.
uint64_t first_sums(const Rows& r) {
  uint64_t s = 0;
  for (int c = 0; c < 3; ++c) s |= uint64_t(r.a[c] + r.b[c]) << (16 * c);
  return s;
}

// ---- SSE2: blocks of 16 pixels ----

inline __m128i sum_pairs(__m128i p, __m128i q) {
  const __m128 ps = _mm_castsi128_ps(p), qs = _mm_castsi128_ps(q);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(ps, qs, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(ps, qs, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of 4 pixels as 32-bit lanes.
inline __m128i luma4_sse2(__m128i x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_setr_epi16(kKb, kKg, kKr, 0, kKb, kKg, kKr, 0);
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w);  // [bg0, r0, bg1, r1]
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w);
  return _mm_srli_epi32(_mm_add_epi32(sum_pairs(lo, hi), _mm_set1_epi32(kKOffset)), 8);
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The chroma matrix on filtered sums (B, G, R, 0 in 16-bit lanes, one pair per 64 bits): pmaddwd with the
// weights (Cb B, Cb G, Cr R, 0) gives Cb's B + G part and Cr's R part, with (Cr B, Cr G, Cb R, 0) the others;
// swapping the second's halves and adding gives Cb, Cr per pair. Then offset, shift.
inline __m128i matrix_sse2(__m128i f) {
  const __m128i m1 = _mm_madd_epi16(f, _mm_setr_epi16(kCbB, kCbG, kCrR, 0, kCbB, kCbG, kCrR, 0));
  const __m128i m2 = _mm_madd_epi16(f, _mm_setr_epi16(kCrB, kCrG, kCbR, 0, kCrB, kCrG, kCbR, 0));
  const __m128i sum = _mm_add_epi32(m1, _mm_shuffle_epi32(m2, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kCOffset)), kShift);
}

// Cb and Cr of the two pairs of 4 pixels as [cb0, cr0, cb1, cr1]; `prev` holds the sums of the pixel on their
// left in its upper half and gets the last pixel's.
inline __m128i chroma4_sse2(__m128i a, __m128i b, __m128i& prev) {
  const __m128i zero = _mm_setzero_si128();
  // Alpha is summed too; its weight is 0.
  const __m128i s_lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i s_hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
  // [s0, s1], [s2, s3]: the pairs' left and right pixels, and their left neighbours [s-1, s1].
  const __m128i e = _mm_unpacklo_epi64(s_lo, s_hi);
  const __m128i o = _mm_unpackhi_epi64(s_lo, s_hi);
  const __m128i l = _mm_unpacklo_epi64(_mm_unpackhi_epi64(prev, prev), o);
  prev = o;
  return matrix_sse2(_mm_add_epi16(_mm_add_epi16(e, e), _mm_add_epi16(o, l)));
}

// The kernels take the rows' pointers as values of their own: read through `Rows` they would be loaded again
// after every store (the compiler cannot tell the stores do not change them).
template <bool interleaved>
uint32_t sse2_rows(const uint8_t* pa, const uint8_t* pb, uint32_t width, uint8_t* ya, uint8_t* yb, uint8_t* cb,
                   uint8_t* cr, uint64_t first) {
  const uint32_t blocks = width / 16;
  __m128i prev = _mm_set_epi64x(static_cast<int64_t>(first), 0);  // upper half: the left neighbour
  for (uint32_t k = 0; k < blocks; ++k) {
    const size_t x = size_t{k} * 16;
    const __m128i a0 = load(pa + 4 * x), a1 = load(pa + 4 * x + 16), a2 = load(pa + 4 * x + 32),
                  a3 = load(pa + 4 * x + 48);
    const __m128i b0 = load(pb + 4 * x), b1 = load(pb + 4 * x + 16), b2 = load(pb + 4 * x + 32),
                  b3 = load(pb + 4 * x + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x),
                     _mm_packus_epi16(_mm_packs_epi32(luma4_sse2(a0), luma4_sse2(a1)),
                                      _mm_packs_epi32(luma4_sse2(a2), luma4_sse2(a3))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x),
                     _mm_packus_epi16(_mm_packs_epi32(luma4_sse2(b0), luma4_sse2(b1)),
                                      _mm_packs_epi32(luma4_sse2(b2), luma4_sse2(b3))));
    const __m128i c0 = chroma4_sse2(a0, b0, prev);
    const __m128i c1 = chroma4_sse2(a1, b1, prev);
    const __m128i c2 = chroma4_sse2(a2, b2, prev);
    const __m128i c3 = chroma4_sse2(a3, b3, prev);
    const __m128i v = _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));  // cb0 cr0 .. cb7 cr7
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

// Luma of 8 pixels as 32-bit lanes, without the offset: each pixel's bytes b, g, g, r times 16, 78, 79, 47
// (pmaddubsw; each half below 32768), the halves added by pmaddwd.
QUON_AVX2 __m256i luma8_avx2(__m256i p) {
  static_assert(78 + 79 == kKg);
  const __m256i order = _mm256_setr_epi8(0, 1, 1, 2, 4, 5, 5, 6, 8, 9, 9, 10, 12, 13, 13, 14,  //
                                         0, 1, 1, 2, 4, 5, 5, 6, 8, 9, 9, 10, 12, 13, 13, 14);
  const __m256i w = _mm256_set1_epi32(int32_t(uint32_t{kKb} | 78u << 8 | 79u << 16 | uint32_t{kKr} << 24));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p, order), w), _mm256_set1_epi16(1));
}

// Luma of the block's 32 pixels in order. The sums (at most 56100) pack to 16 bits unchanged; offset there, and
// the shift by 8 as the high half of a product by 256.
QUON_AVX2 __m256i luma32_avx2(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i offset = _mm256_set1_epi16(int16_t(kKOffset)), by256 = _mm256_set1_epi16(256);
  const __m256i lo = _mm256_packus_epi32(luma8_avx2(p0), luma8_avx2(p1));  // 0-7 | 16-23
  const __m256i hi = _mm256_packus_epi32(luma8_avx2(p2), luma8_avx2(p3));  // 8-15 | 24-31
  return _mm256_packus_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(lo, offset), by256),
                             _mm256_mulhi_epu16(_mm256_add_epi16(hi, offset), by256));
}

// The two rows' pixels of register k summed per channel (B, G, R, 0 in 16-bit lanes, one pixel per 64 bits) by
// pmaddubsw, the pairs' left pixels counted twice, alpha not at all: lo = [2 s0, s1], hi = [2 s2, s3] per lane
// (s0-s3 the lane's four pixels).
struct Sums {
  __m256i lo, hi;
};
QUON_AVX2 Sums sums_avx2(__m256i a, __m256i b) {
  const __m256i w = _mm256_setr_epi8(2, 2, 2, 2, 2, 2, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0,  //
                                     2, 2, 2, 2, 2, 2, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0);
  return {_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), w), _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), w)};
}

// Cb and Cr of the lane's two pairs as [cb, cr, cb, cr | ...]. `left` holds in the upper half of each lane the
// sums of the pixel on the lane's left (the hi of register k - 1). The filtered sums are
// [2 s0 + s1 + s-1, 2 s2 + s3 + s1]: lo, plus [s1, 2 s2], plus [s-1, s3].
QUON_AVX2 __m256i chroma_avx2(Sums s, __m256i left) {
  const __m256i f =
      _mm256_add_epi16(_mm256_add_epi16(s.lo, _mm256_alignr_epi8(s.hi, s.lo, 8)), _mm256_unpackhi_epi64(left, s.hi));
  const __m256i w1 = _mm256_set1_epi64x(
      int64_t(uint64_t(uint16_t(kCbB)) | uint64_t(uint16_t(kCbG)) << 16 | uint64_t(uint16_t(kCrR)) << 32));
  const __m256i w2 = _mm256_set1_epi64x(
      int64_t(uint64_t(uint16_t(kCrB)) | uint64_t(uint16_t(kCrG)) << 16 | uint64_t(uint16_t(kCbR)) << 32));
  const __m256i m1 = _mm256_madd_epi16(f, w1);
  const __m256i m2 = _mm256_madd_epi16(f, w2);
  const __m256i sum = _mm256_add_epi32(m1, _mm256_shuffle_epi32(m2, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kCOffset)), kShift);
}

template <bool interleaved>
__attribute__((target("avx2"))) uint32_t avx2_rows(const uint8_t* pa, const uint8_t* pb, uint32_t width, uint8_t* ya,
                                                   uint8_t* yb, uint8_t* cb, uint8_t* cr, uint64_t first) {
  const uint32_t blocks = width / 32;
  // The right pixel of the pair before the block, in the upper half of the high lane: the row's first pixel at
  // its start.
  __m256i before = _mm256_set_epi64x(static_cast<int64_t>(first), 0, 0, 0);
  for (uint32_t k = 0; k < blocks; ++k) {
    const size_t x = size_t{k} * 32;
    const __m256i a0 = load_lanes(pa + 4 * x), a1 = load_lanes(pa + 4 * x + 16), a2 = load_lanes(pa + 4 * x + 32),
                  a3 = load_lanes(pa + 4 * x + 48);
    const __m256i b0 = load_lanes(pb + 4 * x), b1 = load_lanes(pb + 4 * x + 16), b2 = load_lanes(pb + 4 * x + 32),
                  b3 = load_lanes(pb + 4 * x + 48);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ya + x), luma32_avx2(a0, a1, a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yb + x), luma32_avx2(b0, b1, b2, b3));
    const Sums s0 = sums_avx2(a0, b0), s1 = sums_avx2(a1, b1), s2 = sums_avx2(a2, b2), s3 = sums_avx2(a3, b3);
    // On the left of register 0's lanes: pixel 31 of the block before (its register 3's high lane) and pixel 15.
    const __m256i left0 = _mm256_permute2x128_si256(before, s3.hi, 0x21);
    before = s3.hi;
    const __m256i c0 = chroma_avx2(s0, left0), c1 = chroma_avx2(s1, s0.hi), c2 = chroma_avx2(s2, s1.hi),
                  c3 = chroma_avx2(s3, s2.hi);
    // Per lane the (cb, cr) bytes of pairs 0-7 | 8-15.
    const __m256i v = _mm256_packus_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, c3));
    if constexpr (interleaved) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), v);
    } else {
      const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                             0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
      // Per lane cb of its 8 pairs, then cr; the middle quarters swapped, cb of all 16 pairs, then cr.
      const __m256i planes = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, split), _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x / 2), _mm256_castsi256_si128(planes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x / 2), _mm256_extracti128_si256(planes, 1));
    }
  }
  return blocks * 16;
}

#undef QUON_AVX2

}  // namespace

uint32_t sse2(const Rows& r) {
  auto run = r.step == 2 ? sse2_rows<true> : sse2_rows<false>;
  return run(r.a, r.b, r.width, r.ya, r.yb, r.cb, r.cr, first_sums(r));
}
uint32_t avx2(const Rows& r) {
  auto run = r.step == 2 ? avx2_rows<true> : avx2_rows<false>;
  return run(r.a, r.b, r.width, r.ya, r.yb, r.cb, r.cr, first_sums(r));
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
