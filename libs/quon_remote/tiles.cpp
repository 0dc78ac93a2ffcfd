#include "quon_remote/tiles.hpp"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUON_TILES_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/checksum.hpp"

namespace quon_remote::tiles {

namespace {

// The largest chunk a PNG file may hold.
constexpr size_t kMaxChunk = 0x7FFF'FFFF;
constexpr size_t kBpp = 3;  // bytes a pixel: 8-bit RGB
// Buffers of at most this size stay with the thread for the next tile; larger ones go back after the call.
constexpr size_t kKeepBytes = 1u << 20;

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Deflate at libdeflate's level 7, the lowest whose output on text tiles is no larger than zlib's level 6 (at its
// level 6 a text tile came out 18 % larger). One compressor a thread, reused from one tile to the next (its tables
// take several hundred KiB: allocating and faulting them in for every tile would cost more than compressing a
// text tile).
class Compressor {
 public:
  Compressor() : c_(libdeflate_alloc_compressor(7)) {}
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { libdeflate_free_compressor(c_); }
  libdeflate_compressor* get() const { return c_; }

 private:
  libdeflate_compressor* c_;
};

// The thread's working buffers, kept from one tile to the next: the two rows the filters read, the filtered image
// and the compressed stream.
struct Work {
  std::vector<uint8_t> lines;
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> compressed;

  void trim() {
    for (auto* v : {&lines, &filtered, &compressed}) {
      if (v->capacity() > kKeepBytes) std::vector<uint8_t>().swap(*v);
    }
  }
};

// The cost of a filtered byte: its value taken as signed, made absolute (0..128).
inline uint32_t cost(uint8_t v) {
  const uint8_t neg = static_cast<uint8_t>(-v);
  return v < neg ? v : neg;
}

// Each filter writes its row and returns its cost. `x` is the row, `a` the bytes one pixel to the left, `b` the
// row above, `c` the row above one pixel to the left (all n bytes; outside the image they are zero). Whole-row
// loops without branches: the compiler turns each into vector code.
uint32_t filter_none(const uint8_t* __restrict x, uint8_t* __restrict out, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = x[i];
    sum += cost(x[i]);
  }
  return sum;
}

uint32_t filter_sub(const uint8_t* __restrict x, const uint8_t* __restrict a, uint8_t* __restrict out, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint8_t>(x[i] - a[i]);
    out[i] = v;
    sum += cost(v);
  }
  return sum;
}

uint32_t filter_up(const uint8_t* __restrict x, const uint8_t* __restrict b, uint8_t* __restrict out, size_t n) {
  return filter_sub(x, b, out, n);
}

uint32_t filter_average(const uint8_t* __restrict x, const uint8_t* __restrict a, const uint8_t* __restrict b,
                        uint8_t* __restrict out, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint8_t>(x[i] - ((a[i] + b[i]) >> 1));
    out[i] = v;
    sum += cost(v);
  }
  return sum;
}

uint32_t filter_paeth(const uint8_t* __restrict x, const uint8_t* __restrict a, const uint8_t* __restrict b,
                      const uint8_t* __restrict c, uint8_t* __restrict out, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |a + b - 2c|.
    const int16_t ai = a[i];
    const int16_t bi = b[i];
    const int16_t ci = c[i];
    int16_t pa = static_cast<int16_t>(bi - ci);
    int16_t pb = static_cast<int16_t>(ai - ci);
    int16_t pc = static_cast<int16_t>(ai + bi - 2 * ci);
    pa = pa < 0 ? static_cast<int16_t>(-pa) : pa;
    pb = pb < 0 ? static_cast<int16_t>(-pb) : pb;
    pc = pc < 0 ? static_cast<int16_t>(-pc) : pc;
    const uint8_t pred = (pa <= pb && pa <= pc) ? a[i] : (pb <= pc ? b[i] : c[i]);
    const auto v = static_cast<uint8_t>(x[i] - pred);
    out[i] = v;
    sum += cost(v);
  }
  return sum;
}

#if defined(QUON_TILES_AVX2)
// The same sums and filters 32 bytes at a time where the processor has AVX2 (chosen when the program runs; the
// build targets plain x86-64). The byte tricks are those of the 16-byte pass below; each function does whole
// 32-byte blocks only and says how many bytes it did, the caller finishes the row.
namespace avx2 {

#define QUON_AVX2_FN __attribute__((target("avx2"))) inline

QUON_AVX2_FN __m256i absdiff(__m256i p, __m256i q) {
  return _mm256_or_si256(_mm256_subs_epu8(p, q), _mm256_subs_epu8(q, p));
}
QUON_AVX2_FN __m256i le(__m256i p, __m256i q) { return _mm256_cmpeq_epi8(_mm256_min_epu8(p, q), p); }
QUON_AVX2_FN __m256i select(__m256i mask, __m256i yes, __m256i no) { return _mm256_blendv_epi8(no, yes, mask); }
QUON_AVX2_FN __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
// floor((a + b) / 2)
QUON_AVX2_FN __m256i average(__m256i va, __m256i vb) {
  return _mm256_sub_epi8(_mm256_avg_epu8(va, vb), _mm256_and_si256(_mm256_xor_si256(va, vb), _mm256_set1_epi8(1)));
}
QUON_AVX2_FN __m256i paeth(__m256i va, __m256i vb, __m256i vc) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pa = absdiff(vb, vc);
  const __m256i pb = absdiff(va, vc);
  const __m256i b_ge_c = _mm256_cmpeq_epi8(_mm256_subs_epu8(vc, vb), zero);
  const __m256i a_ge_c = _mm256_cmpeq_epi8(_mm256_subs_epu8(vc, va), zero);
  const __m256i same = _mm256_cmpeq_epi8(b_ge_c, a_ge_c);
  const __m256i pc = select(same, _mm256_adds_epu8(pa, pb), absdiff(pa, pb));
  const __m256i use_a = _mm256_and_si256(le(pa, pb), le(pa, pc));
  return select(use_a, va, select(le(pb, pc), vb, vc));
}

__attribute__((target("avx2"))) size_t row_costs(const uint8_t* x, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                                 size_t n, std::array<uint32_t, 5>& costs) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum[5] = {zero, zero, zero, zero, zero};
  const auto add_cost = [&](__m256i & acc, __m256i v) __attribute__((target("avx2"))) {
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero));
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i vx = load(x + i);
    const __m256i va = load(a + i);
    const __m256i vb = load(b + i);
    const __m256i vc = load(c + i);
    add_cost(sum[0], vx);
    add_cost(sum[1], _mm256_sub_epi8(vx, va));
    add_cost(sum[2], _mm256_sub_epi8(vx, vb));
    add_cost(sum[3], _mm256_sub_epi8(vx, average(va, vb)));
    add_cost(sum[4], _mm256_sub_epi8(vx, paeth(va, vb, vc)));
  }
  for (size_t f = 0; f < 5; ++f) {
    const __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sum[f]), _mm256_extracti128_si256(sum[f], 1));
    costs[f] += static_cast<uint32_t>(_mm_cvtsi128_si64(s2) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s2, s2)));
  }
  return i;
}

// Writes filter `type` of the row's whole 32-byte blocks.
__attribute__((target("avx2"))) size_t filter(uint8_t type, const uint8_t* x, const uint8_t* a, const uint8_t* b,
                                              const uint8_t* c, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i vx = load(x + i);
    __m256i v;
    switch (type) {
      case 0:
        v = vx;
        break;
      case 1:
        v = _mm256_sub_epi8(vx, load(a + i));
        break;
      case 2:
        v = _mm256_sub_epi8(vx, load(b + i));
        break;
      case 3:
        v = _mm256_sub_epi8(vx, average(load(a + i), load(b + i)));
        break;
      default:
        v = _mm256_sub_epi8(vx, paeth(load(a + i), load(b + i), load(c + i)));
        break;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  return i;
}

#undef QUON_AVX2_FN

bool available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace avx2
#endif

// The costs of all five filters of one row, in one pass that stores nothing (names as for the filters above).
std::array<uint32_t, 5> row_costs(const uint8_t* x, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t n) {
  std::array<uint32_t, 5> costs{};
  size_t i = 0;
#if defined(QUON_TILES_AVX2)
  if (avx2::available()) i = avx2::row_costs(x, a, b, c, n, costs);
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a time. Paeth's predictor is chosen on bytes alone: |p - a| = |b - c| and |p - b| = |a - c|
  // are absolute differences of two bytes, and |p - c| = |(a - c) + (b - c)| is their sum when both differences
  // have the same sign (saturated at 255, which changes no comparison: it is never below either of them) and
  // the difference of the two otherwise.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i sum[5] = {zero, zero, zero, zero, zero};
  const auto absdiff = [](__m128i p, __m128i q) { return _mm_or_si128(_mm_subs_epu8(p, q), _mm_subs_epu8(q, p)); };
  const auto le = [](__m128i p, __m128i q) { return _mm_cmpeq_epi8(_mm_min_epu8(p, q), p); };  // p <= q, unsigned
  const auto select = [](__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  };
  // Sum of the bytes taken as signed and made absolute, added into the two 64-bit lanes of `acc`.
  const auto add_cost = [&](__m128i& acc, __m128i v) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    add_cost(sum[0], vx);
    add_cost(sum[1], _mm_sub_epi8(vx, va));
    add_cost(sum[2], _mm_sub_epi8(vx, vb));
    // floor((a + b) / 2): the rounded-up average, less one where a + b is odd
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(va, vb), _mm_and_si128(_mm_xor_si128(va, vb), one));
    add_cost(sum[3], _mm_sub_epi8(vx, avg));
    const __m128i pa = absdiff(vb, vc);
    const __m128i pb = absdiff(va, vc);
    const __m128i b_ge_c = _mm_cmpeq_epi8(_mm_subs_epu8(vc, vb), zero);
    const __m128i a_ge_c = _mm_cmpeq_epi8(_mm_subs_epu8(vc, va), zero);
    const __m128i same = _mm_cmpeq_epi8(b_ge_c, a_ge_c);
    const __m128i pc = select(same, _mm_adds_epu8(pa, pb), absdiff(pa, pb));
    const __m128i use_a = _mm_and_si128(le(pa, pb), le(pa, pc));
    const __m128i pred = select(use_a, va, select(le(pb, pc), vb, vc));
    add_cost(sum[4], _mm_sub_epi8(vx, pred));
  }
  for (size_t f = 0; f < 5; ++f) {
    costs[f] +=
        static_cast<uint32_t>(_mm_cvtsi128_si32(sum[f]) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum[f], sum[f])));
  }
#endif
  for (; i < n; ++i) {
    const int ai = a[i], bi = b[i], ci = c[i];
    const int pa = std::abs(bi - ci), pb = std::abs(ai - ci), pc = std::abs(ai + bi - 2 * ci);
    const uint8_t pred = (pa <= pb && pa <= pc) ? a[i] : (pb <= pc ? b[i] : c[i]);
    costs[0] += cost(x[i]);
    costs[1] += cost(static_cast<uint8_t>(x[i] - a[i]));
    costs[2] += cost(static_cast<uint8_t>(x[i] - b[i]));
    costs[3] += cost(static_cast<uint8_t>(x[i] - ((ai + bi) >> 1)));
    costs[4] += cost(static_cast<uint8_t>(x[i] - pred));
  }
  return costs;
}

// Filters every row with the filter of least cost (the first of equal ones), each row behind its filter byte.
// The rows are read from two lines of `work`, each kBpp zero bytes followed by a row, so that the bytes left of
// the first pixel (`a`, and `c` above it) read as zero without a test per byte; the line above the first row is
// all zero. The costs are found first; only the chosen filter writes its row.
void filter_rows(const uint8_t* rgb, size_t n, size_t height, Work& work) {
  work.lines.assign(2 * (kBpp + n), 0);
  work.filtered.resize((n + 1) * height);
  uint8_t* line[2] = {work.lines.data(), work.lines.data() + kBpp + n};
  uint8_t* out = work.filtered.data();
  for (size_t y = 0; y < height; ++y, out += n + 1) {
    std::swap(line[0], line[1]);  // line[0]: this row, line[1]: the row above
    uint8_t* const x = line[0] + kBpp;
    std::memcpy(x, rgb + y * n, n);
    const uint8_t* const a = line[0];
    const uint8_t* const b = line[1] + kBpp;
    const uint8_t* const c = line[1];
    const std::array<uint32_t, 5> costs = row_costs(x, a, b, c, n);
    const auto best = static_cast<uint8_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
    out[0] = best;
    uint8_t* const row = out + 1;
    size_t i = 0;
#if defined(QUON_TILES_AVX2)
    if (avx2::available()) i = avx2::filter(best, x, a, b, c, row, n);
#endif
    switch (best) {
      case 0:
        filter_none(x + i, row + i, n - i);
        break;
      case 1:
        filter_sub(x + i, a + i, row + i, n - i);
        break;
      case 2:
        filter_up(x + i, b + i, row + i, n - i);
        break;
      case 3:
        filter_average(x + i, a + i, b + i, row + i, n - i);
        break;
      default:
        filter_paeth(x + i, a + i, b + i, c + i, row + i, n - i);
        break;
    }
  }
}

void put_chunk(uint8_t*& at, const char (&type)[5], const uint8_t* data, size_t len) {
  base::store_be<uint32_t>(at, static_cast<uint32_t>(len));
  std::memcpy(at + 4, type, 4);
  if (len != 0) std::memcpy(at + 8, data, len);
  const uint32_t crc = base::crc32(std::span<const uint8_t>(at + 4, 4 + len));
  base::store_be<uint32_t>(at + 8 + len, crc);
  at += 12 + len;
}

}  // namespace

std::vector<uint8_t> encode_png(std::span<const uint8_t> rgb, uint16_t width, uint16_t height) {
  if (width == 0 || height == 0) return {};
  if (rgb.size() != size_t{width} * 3 * height) return {};
  thread_local Compressor compressor;
  thread_local Work work;
  if (compressor.get() == nullptr) return {};

  std::vector<uint8_t> out;
  try {
    const size_t n = size_t{width} * kBpp;
    const size_t raw = (n + 1) * height;
    filter_rows(rgb.data(), n, height, work);
    work.compressed.resize(libdeflate_zlib_compress_bound(compressor.get(), raw));
    const size_t z = libdeflate_zlib_compress(compressor.get(), work.filtered.data(), raw, work.compressed.data(),
                                              work.compressed.size());
    if (z == 0) {
      work.trim();
      return {};
    }

    std::array<uint8_t, 13> ihdr{};
    base::store_be<uint32_t>(ihdr.data(), width);
    base::store_be<uint32_t>(ihdr.data() + 4, height);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 2;  // colour type: RGB; compression, filter method and interlace stay 0
    const size_t idats = (z + kMaxChunk - 1) / kMaxChunk;
    out.resize(kSignature.size() + (12 + ihdr.size()) + 12 * idats + z + 12);
    uint8_t* at = out.data();
    std::memcpy(at, kSignature.data(), kSignature.size());
    at += kSignature.size();
    put_chunk(at, "IHDR", ihdr.data(), ihdr.size());
    for (size_t done = 0; done < z; done += kMaxChunk) {
      put_chunk(at, "IDAT", work.compressed.data() + done, std::min(kMaxChunk, z - done));
    }
    put_chunk(at, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    out = {};
  }
  work.trim();
  return out;
}

}  // namespace quon_remote::tiles
