/*
 * Takes reference pictures of an X screen and compares pictures byte by byte. full_grab reads the
 * root window, optionally draws the pointer into that copy and scales the result. packed brings a
 * picture with padded rows into the same tight layout, so that differing can set the two side by
 * side. Pixels are 4 bytes throughout, and nothing is kept between calls.
 */
#include "quon_os/testing/screen.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>

#include "quon_os/x11/capture.hpp"

// Xlib last: its macros (None, Success) would break the headers above.
#include "quon_os/x11/shm_image.hpp"

#include <X11/extensions/Xfixes.h>

#include "quon_os/x11/owners.hpp"

namespace quon_os::testing {

std::vector<uint8_t> full_grab(Display* d, uint32_t screen_width, uint32_t screen_height, uint32_t width,
                               uint32_t height, bool pointer) {
  auto img = quon_os::shm_image::ShmImage::create(d, screen_width, screen_height);
  if (!img || !(*img)->grab(DefaultRootWindow(d), 0, 0)) return {};
  if (pointer) {
    const quon_os::x11::Freed<XFixesCursorImage> c{XFixesGetCursorImage(d)};
    if (!c) return {};
    // XFixes reports where the hotspot is, so the picture's top left corner lies xhot, yhot before
    // it. Near the edge that is negative: a pointer at 2,3 with its hotspot at 4,4 starts at
    // -2,-1.
    quon_os::capture::draw_cursor((*img)->data(), (*img)->stride(), screen_width, screen_height, c->pixels, c->width,
                                  c->height, int64_t{c->x} - c->xhot, int64_t{c->y} - c->yhot);
  }
  std::vector<uint8_t> out(size_t{width} * height * 4);
  libyuv::ARGBScale((*img)->data(), int((*img)->stride()), int(screen_width), int(screen_height), out.data(),
                    int(width * 4), int(width), int(height), libyuv::kFilterBilinear);
  return out;
}

std::vector<uint8_t> packed(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) {
  std::vector<uint8_t> out;
  out.reserve(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    out.insert(out.end(), pixels + size_t{y} * stride, pixels + size_t{y} * stride + size_t{width} * 4);
  }
  return out;
}

std::string differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width) {
  if (a.size() != b.size()) return "sizes differ";
  if (a == b) return "";
  size_t n = 0;
  uint32_t x0 = width, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  // Steps a whole pixel at a time, so both sizes must be multiples of 4. With width 4, byte 20 is
  // pixel 5, which is x 1, y 1.
  for (size_t i = 0; i < a.size(); i += 4) {
    if (std::equal(a.begin() + ptrdiff_t(i), a.begin() + ptrdiff_t(i) + 4, b.begin() + ptrdiff_t(i))) continue;
    const auto x = uint32_t(i / 4 % width), y = uint32_t(i / 4 / width);
    ++n;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return std::to_string(n) + " pixels in " + std::to_string(x0) + "," + std::to_string(y0) + " - " +
         std::to_string(x1) + "," + std::to_string(y1);
}

}  // namespace quon_os::testing
