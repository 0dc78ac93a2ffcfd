/*
 * Encodes RGBA pixels as PNG with two passes of libpng's simplified writer: the first finds the
 * size, the second fills the buffer.
 */
#include "quon_os/png.hpp"

#include <png.h>

namespace quon_os::png {

std::vector<uint8_t> encode_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  if (width == 0 || height == 0 || width > 0x7fffffff / 4) return {};
  // Dividing avoids an overflowing product: for 2 × 2 pixels, 15 bytes give 15 / 4 / 2 = 1, less
  // than 2, so they are refused.
  if (rgba.size() / 4 / width < height) return {};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(width * 4);
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), stride, nullptr) || size == 0) return {};
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), stride, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace quon_os::png
