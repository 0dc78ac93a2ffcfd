#pragma once
// Pixel rectangles of a display frame.
#include <cstdint>

#include "quon_remote/serial.hpp"

namespace quon_remote::region {

// A rectangle of a frame in pixels: left and top edge, width and height. Empty when w or h is 0. The right
// and bottom edges are computed in 32 bits, so a rectangle reaching past 65,535 stays exact.
struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;

  bool empty() const;
  uint32_t right() const;
  uint32_t bottom() const;

  friend bool operator==(const Rect&, const Rect&) = default;

  // On the wire: x, y, w, h, each a varint.
  template <class S, serial::Is<Rect> R>
  friend void fields(S& s, R& r) { s(r.x, r.y, r.w, r.h); }
};

}  // namespace quon_remote::region
