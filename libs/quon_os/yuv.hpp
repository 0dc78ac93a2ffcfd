#pragma once
// BGRA to 4:2:0 video-range YCbCr with the BT.709 matrix, for the encoders.
//
// Y = 16 + 219 * (0.2126 R + 0.7152 G + 0.0722 B) / 255 for every pixel. Chroma is sited on the left pixel of
// each pair: the RGB of two rows is filtered [1 2 1] around the pair's left column and averaged over the rows,
// then Cb = 128 + 224 * (B - Y') / 1.8556 and Cr = 128 + 224 * (R - Y') / 1.5748 (Y' the unscaled luma of the
// filtered RGB), in levels of 255. The values are used as stored, without linearisation.
//
// Whole rows in integer arithmetic that the compiler turns into SIMD code (16-bit lanes for luma and the row
// sums, 32-bit for the chroma matrix; yuv.cpp is built with the vectoriser's full cost model, since -O2 alone
// leaves these loops scalar); results are the same bit for bit on every machine. An odd width or height gives planes of
// the next even size, the last column or row repeated.
#include <cstddef>
#include <cstdint>

namespace quon_os::yuv {

// The planes' size for a source of `n` pixels along one side: n rounded up to even.
inline uint32_t even(uint32_t n) { return n + (n & 1u); }

// Luma plane of even(width) x even(height), interleaved Cb, Cr plane of even(width)/2 pairs x even(height)/2.
void bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* uv, size_t uv_stride);

// Luma plane as above; Cb and Cr planes of even(width)/2 x even(height)/2.
void bgra_to_i420(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride);

}  // namespace quon_os::yuv
