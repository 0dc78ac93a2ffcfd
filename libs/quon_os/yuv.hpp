#pragma once
// BGRA to 4:2:0 video-range YCbCr with the BT.709 matrix, for the encoders.
//
// Y = 16 + 219 * (0.2126 R + 0.7152 G + 0.0722 B) / 255 for every pixel. Chroma is sited on the left pixel of
// each pair: the RGB of two rows is filtered [1 2 1] around the pair's left column and averaged over the rows,
// then Cb = 128 + 224 * (B - Y') / 1.8556 and Cr = 128 + 224 * (R - Y') / 1.5748 (Y' the unscaled luma of the
// filtered RGB), in levels of 255. The values are used as stored, without linearisation.
//
// Integer arithmetic throughout (yuv_rows.hpp): luma from 8-bit weights scaled by about 159.5; chroma from the
// rounded byte averages of the filter's taps and 8-bit weights scaled by about 150. Every output is within 1 of
// the rounded formula (luma within 0.76 of it; 7-9 % of luma and 15 % of chroma bytes off by one on random
// frames). Written three times: a plain scalar reference and SSE2 and AVX2 kernels (yuv_x86.cpp), the fastest
// the processor runs chosen when the program runs. Every path gives the same bytes. An odd width or height gives
// planes of the next even size, the last column or row repeated.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace quon_os::yuv {

// The planes' size for a source of `n` pixels along one side: n rounded up to even.
inline uint32_t even(uint32_t n) { return n + (n & 1u); }

enum class Path : uint8_t {
  Scalar,  // the reference
  Sse2,
  Avx2,
};

// The paths this processor runs, the reference first.
std::vector<Path> paths();
// The fastest of them (AVX2 where the processor has it).
Path fastest();
const char* name(Path path);

// A run of chroma rows: luma rows 2 * first to 2 * (first + count), read from source rows 2 * first on; of them,
// what source columns left to right reach (the luma there and the chroma pairs whose filter reads them, widened
// to whole blocks of 32 pixels), all by default. Bands of one frame can be converted at the same time on
// different threads.
struct Band {
  uint32_t first = 0;
  uint32_t count = std::numeric_limits<uint32_t>::max();  // to the end
  uint32_t left = 0;
  uint32_t right = std::numeric_limits<uint32_t>::max();
};

// Luma plane of even(width) x even(height), interleaved Cb, Cr plane of even(width)/2 pairs x even(height)/2.
void bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* uv, size_t uv_stride, Path path = fastest(), Band band = {});

// Luma plane as above; Cb and Cr planes of even(width)/2 x even(height)/2.
void bgra_to_i420(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride, Path path = fastest(), Band band = {});

// Runs jobs split in numbered parts on the calling thread and `threads` - 1 workers of its own ("quon-yuv"),
// which sleep between jobs. One job at a time: calls must not overlap.
class Bands {
 public:
  explicit Bands(unsigned threads);
  ~Bands();
  Bands(const Bands&) = delete;
  Bands& operator=(const Bands&) = delete;

  // Calls part(0) .. part(parts - 1), each once, spread over the threads; returns when all have returned.
  void run(uint32_t parts, const std::function<void(uint32_t)>& part);
  unsigned threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The same conversions split in row bands over `bands`' threads (on the calling thread when `bands` is null or has
// one thread): of the whole frame, or of the bands in `runs` only (their rows and columns; runs may overlap or
// reach past the end), the rest of the planes left as they are.
void bgra_to_nv12(Bands* bands, const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y,
                  size_t y_stride, uint8_t* uv, size_t uv_stride);
void bgra_to_nv12(Bands* bands, std::span<const Band> runs, const uint8_t* src, size_t src_stride, uint32_t width,
                  uint32_t height, uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride);
void bgra_to_i420(Bands* bands, const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y,
                  size_t y_stride, uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride);
void bgra_to_i420(Bands* bands, std::span<const Band> runs, const uint8_t* src, size_t src_stride, uint32_t width,
                  uint32_t height, uint8_t* y, size_t y_stride, uint8_t* u, size_t u_stride, uint8_t* v,
                  size_t v_stride);

}  // namespace quon_os::yuv
