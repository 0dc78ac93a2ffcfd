#pragma once
// PNG encoding of RGBA images (libpng), in memory.

#include <cstdint>
#include <span>
#include <vector>

namespace quon_os::png {

// 8-bit RGBA, straight alpha, rows top first, width × 4 bytes per row. Empty on failure (a zero side, a buffer
// smaller than width × height × 4, or an encoder error).
std::vector<uint8_t> encode_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace quon_os::png
