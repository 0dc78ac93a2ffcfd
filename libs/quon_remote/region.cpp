/*
 * Works out how pixel rectangles overlap, join and waste space, and uses those sums to keep a
 * short list of changed areas. Region::add grows the new rectangle by absorbing list entries until
 * a scan finds no more to absorb, stores it, and merges the cheapest pair if the list is then too
 * long. waste is the price both steps compare.
 */
#include "quon_remote/region.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quon_remote::region {

namespace {

constexpr uint32_t kU16Max = std::numeric_limits<uint16_t>::max();

}  // namespace

bool Rect::empty() const { return w == 0 || h == 0; }

uint32_t Rect::right() const { return uint32_t{x} + w; }

uint32_t Rect::bottom() const { return uint32_t{y} + h; }

uint64_t Rect::area() const { return uint64_t{w} * h; }

bool Rect::contains(const Rect& o) const {
  return x <= o.x && y <= o.y && right() >= o.right() && bottom() >= o.bottom();
}

bool Rect::touches(const Rect& o) const {
  return x <= o.right() && o.x <= right() && y <= o.bottom() && o.y <= bottom();
}

Rect Rect::united(const Rect& o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  const uint16_t ux = std::min(x, o.x);
  const uint16_t uy = std::min(y, o.y);
  const uint32_t ur = std::max(right(), o.right());
  const uint32_t ub = std::max(bottom(), o.bottom());
  return Rect{ux, uy, static_cast<uint16_t>(std::min(ur - ux, kU16Max)),
              static_cast<uint16_t>(std::min(ub - uy, kU16Max))};
}

Rect Rect::intersection(const Rect& o) const {
  const uint16_t ix = std::max(x, o.x);
  const uint16_t iy = std::max(y, o.y);
  const uint32_t ir = std::min(right(), o.right());
  const uint32_t ib = std::min(bottom(), o.bottom());
  if (ir <= ix || ib <= iy) return Rect{};
  // Each side is at most the smaller of the two rectangles' own sides, so it fits 16 bits.
  return Rect{ix, iy, static_cast<uint16_t>(ir - ix), static_cast<uint16_t>(ib - iy)};
}

uint64_t waste(const Rect& a, const Rect& b) {
  // The overlap is counted once. Two 10x10 squares at x 0 and x 20 cover 200 pixels in a 30x10
  // box, so the waste is 100.
  const uint64_t covered = a.area() + b.area() - a.intersection(b).area();
  const uint64_t box = a.united(b).area();
  return box > covered ? box - covered : 0;
}

void Region::add(const Rect& added) {
  if (added.empty()) return;
  Rect r = added;
  for (;;) {
    bool absorbed = false;
    for (size_t i = 0; i < rects_.size(); ++i) {
      const Rect& e = rects_[i];
      if (e.contains(r)) return;
      if (r.contains(e)) {
        remove_at(i);
        absorbed = true;
        break;
      }
      if (r.touches(e)) {
        const uint64_t lost = waste(r, e);
        // Two 40x40 squares meeting at a corner waste 3,200 pixels and merge as small; two of
        // 100x100 waste 20,000, more than half their joint area, and stay apart.
        if (lost <= (r.area() + e.area()) / 2 || lost <= SMALL_WASTE) {
          // The union comes first: remove_at overwrites the slot that e refers to.
          r = r.united(e);
          remove_at(i);
          absorbed = true;
          break;
        }
      }
    }
    // Each further scan follows a removal, so the loop must end.
    if (!absorbed || rects_.empty()) break;
  }
  rects_.push_back(r);
  if (rects_.size() > MAX_RECTS) merge_cheapest_pair();
}

std::vector<Rect> Region::take() { return std::exchange(rects_, {}); }

void Region::remove_at(size_t i) {
  rects_[i] = rects_.back();
  rects_.pop_back();
}

void Region::merge_cheapest_pair() {
  size_t best_i = 0;
  size_t best_j = 1;
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < rects_.size(); ++i) {
    for (size_t j = i + 1; j < rects_.size(); ++j) {
      const uint64_t lost = waste(rects_[i], rects_[j]);
      if (lost < best) {
        best = lost;
        best_i = i;
        best_j = j;
      }
    }
  }
  // best_i is below best_j, so filling slot best_j from the back cannot touch the merged
  // rectangle.
  rects_[best_i] = rects_[best_i].united(rects_[best_j]);
  rects_[best_j] = rects_.back();
  rects_.pop_back();
}

}  // namespace quon_remote::region
