#pragma once
// Pixel rectangles of a display frame, and the short list of merged rectangles a pipeline gathers from its
// capture between two encoded frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quon_remote/serial.hpp"

namespace quon_remote::region {

// A rectangle of a frame in pixels: left and top edge, width and height. Empty when w or h is 0. The right
// and bottom edges are computed in 32 bits, so a rectangle reaching past 65,535 stays exact. Whole 16-bit pixels
// as the wire carries them, unlike the float base::Rect.
struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;

  bool empty() const;
  uint32_t right() const;
  uint32_t bottom() const;
  uint64_t area() const;

  // `o` lies inside this rectangle (edges may coincide). Compares edges only: an empty `o` on the inside
  // counts as contained.
  bool contains(const Rect& o) const;
  // The closed intervals meet on both axes: rectangles sharing only an edge or a corner touch.
  bool touches(const Rect& o) const;
  // The bounding box, width and height capped at 65,535; with an empty rectangle, the other one.
  Rect united(const Rect& o) const;
  // The common pixels; an all-zero rectangle when there are none.
  Rect intersection(const Rect& o) const;

  friend bool operator==(const Rect&, const Rect&) = default;

  // On the wire: x, y, w, h, each a varint.
  template <class S, serial::Is<Rect> R>
  friend void fields(S& s, R& r) {
    s(r.x, r.y, r.w, r.h);
  }
};

// Pixels the bounding box of a and b holds beyond the pixels of a and b themselves; 0 when the capped
// bounding box is smaller than that.
uint64_t waste(const Rect& a, const Rect& b);

// Changed rectangles, merged as they arrive so that the list never holds more than MAX_RECTS.
//
// A new rectangle held inside one of the list is dropped; one that covers rectangles of the list replaces
// them; one that touches a rectangle of the list absorbs it when their bounding box wastes at most half their
// area or at most 4,096 pixels. Each absorption starts the scan again with the grown rectangle. When the list
// reaches MAX_RECTS + 1, the pair whose bounding box wastes least is merged. The order of the list is not
// kept.
class Region {
 public:
  static constexpr size_t MAX_RECTS = 24;
  static constexpr uint64_t SMALL_WASTE = 4'096;

  void add(const Rect& r);

  // Hands the whole list over and leaves the region empty.
  std::vector<Rect> take();

  std::span<const Rect> rects() const { return rects_; }
  bool empty() const { return rects_.empty(); }

 private:
  void remove_at(size_t i);
  void merge_cheapest_pair();

  std::vector<Rect> rects_;
};

}  // namespace quon_remote::region
