#pragma once
// Pictures of the test X servers' screens, for tests that compare what a capture hands on with the screen.
#include <cstdint>
#include <string>
#include <vector>

// Xlib's own declaration of the connection type, without Xlib's macros.
struct _XDisplay;
typedef struct _XDisplay Display;  // NOLINT: the same declaration as Xlib's

namespace quon_os::testing {

// The root window's screen_width x screen_height pixels as a full XShm grab reads them (BGRA, rows packed), with
// the pointer drawn over them as the capture draws it when `pointer`, scaled to width x height as the capture
// scales (libyuv, bilinear); empty when the grab failed.
std::vector<uint8_t> full_grab(Display* d, uint32_t screen_width, uint32_t screen_height, uint32_t width,
                               uint32_t height, bool pointer);

// Rows of width * 4 bytes, without their padding.
std::vector<uint8_t> packed(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);

// Where two BGRA pictures of `width` pixels a row differ: "<count> pixels in x0,y0 - x1,y1"; empty when equal.
std::string differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width);

}  // namespace quon_os::testing
