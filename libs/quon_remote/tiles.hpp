#pragma once
// The tile encoder: lossless PNG files of screen blocks.
#include <cstdint>
#include <span>
#include <vector>

namespace quon_remote::tiles {

// A PNG file of RGB bytes (3 a pixel, rows top to bottom, no padding): 8-bit RGB, not interlaced, deflated about
// as tightly as zlib at level 6, each row's filter chosen adaptively among the five, the data in one IDAT (more only
// past the 2^31 - 1 bytes a chunk may hold), and no chunks besides IHDR, IDAT and IEND. A zero width or height, a
// byte count other than width x 3 x height, or any failure of the encoder gives an empty vector.
std::vector<uint8_t> encode_png(std::span<const uint8_t> rgb, uint16_t width, uint16_t height);

}  // namespace quon_remote::tiles
