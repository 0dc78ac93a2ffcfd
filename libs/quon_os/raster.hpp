#pragma once
// Text, icon and measurement rasterising for the overlays drawn in the glasses, with Pango and Cairo over
// fontconfig. The system font is "Sans" at semi-bold weight (DejaVu Sans for Latin, Noto Sans CJK for
// Japanese, Chinese and Korean). Bitmaps are RGBA, 8 bits per component, rows top first, width × 4 bytes per
// row, alpha premultiplied: white text or icons give R = G = B = A = coverage.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quon_os::raster {

// The width of `text` in the system font at `size` points (one point is one pixel here), rounded up.
// Invalid UTF-8 is measured with its bad bytes replaced; a size that is not a positive number measures 0.
// Fonts are made at most 16384 pixels high: larger sizes are measured and drawn at that size.
double measure_text(std::string_view text, double size);

// The font size the text is drawn at: `size` when above 1, else 0.6 × height, multiplied by 0.88 until the
// text fits 0.96 × width, at most ten tries (the tenth size is kept even when still too wide).
double fit_text_size(std::string_view text, uint32_t width, uint32_t height, double size);

// Draws the text in white into `rgba` (width × height × 4 bytes, cleared first), one line per line of the
// text, clipped rather than wrapped, centred vertically; alignment 0 left, 2 right, any other value centre.
// False (the buffer untouched) when width or height is 0, the buffer is too small, the text is not valid UTF-8
// or the surface cannot be made.
bool text_rasterize(std::string_view text, uint32_t width, uint32_t height, int alignment, std::span<uint8_t> rgba,
                    double size);

// One command of an icon path: 'M' move to (2 numbers), 'L' line to (2), 'C' cubic curve to (6: two control
// points and the end point), 'Z' close.
struct PathOp {
  char command = 'M';
  std::array<double, 6> v{};
  friend bool operator==(const PathOp&, const PathOp&) = default;
};

// Reads an icon path. A number is a run of characters ended by a blank, a minus sign (which also starts the
// next number), a command letter or the end; only its first 31 characters count, and only the first six
// numbers of a command. A command is kept when it has exactly its count of numbers; the first is taken as M.
std::vector<PathOp> parse_path(std::string_view path);

// Fills the path in opaque white into `rgba` (cleared first): the path's 100 × 100 box (x right, y down) is
// drawn as a size × size square centred in the bitmap. False when size ≤ 0, width or height is 0, the buffer
// is too small or the surface cannot be made.
bool glyph_rasterize(std::string_view path, uint32_t width, uint32_t height, std::span<uint8_t> rgba, double size);

}  // namespace quon_os::raster
