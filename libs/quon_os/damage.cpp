/*
 * Merges per-frame damage and turns it into rectangles to copy. Damage passed to History::push is
 * kept in a ring; since() unites the entries after a given frame, and to_copy() clips the result
 * to the image. Whatever the ring cannot answer becomes whole-frame damage, which costs a bigger
 * copy but misses no change. scaled_cover() works apart from this, on single rectangles.
 */
#include "quon_os/damage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

namespace quon_os::damage {

Damage Damage::all() {
  Damage d;
  d.whole_ = true;
  return d;
}

void Damage::add(const Rect& r) {
  // Whole is sticky: later rectangles add nothing to it.
  if (!whole_) region_.add(r);
}

void Damage::add(const Damage& d) {
  if (d.whole_) {
    add_all();
    return;
  }
  for (const Rect& r : d.rects()) add(r);
}

void Damage::add_all() {
  whole_ = true;
  region_.take();
}

std::vector<Rect> Damage::to_copy(uint32_t width, uint32_t height, double most) const {
  constexpr uint32_t kLimit = std::numeric_limits<uint16_t>::max();
  const Rect frame{0, 0, static_cast<uint16_t>(std::min(width, kLimit)),
                   static_cast<uint16_t>(std::min(height, kLimit))};
  if (frame.empty()) return {};
  if (whole_) return {frame};
  std::vector<Rect> out;
  uint64_t area = 0;
  for (const Rect& r : region_.rects()) {
    const Rect c = r.intersection(frame);
    if (c.empty()) continue;
    out.push_back(c);
    area += c.area();
  }
  // With `most` 0.5 and a 100 x 100 frame, 5000 pixels still go out as pieces; 5001 give the
  // frame.
  if (static_cast<double>(area) > most * static_cast<double>(frame.area())) return {frame};
  return out;
}

namespace {

// [start, end) of one axis scaled, with two source pixels and one target pixel of margin on each side: a target
// pixel's bilinear sample reads the two source pixels around its centre.
std::pair<uint32_t, uint32_t> scaled_span(uint32_t start, uint32_t end, uint32_t from, uint32_t to) {
  const double f = static_cast<double>(to) / static_cast<double>(std::max(from, 1u));
  // Computed in double because start - 2 can be negative, which the clamp turns into 0. Example:
  // [10, 20) scaled from 100 to 50 gives [3, 12).
  const double lo = std::floor((static_cast<double>(start) - 2) * f) - 1;
  const double hi = std::ceil((static_cast<double>(end) + 2) * f) + 1;
  return {static_cast<uint32_t>(std::clamp(lo, 0.0, double(to))),
          static_cast<uint32_t>(std::clamp(hi, 0.0, double(to)))};
}

std::atomic<uint64_t> g_streams{0};

}  // namespace

Rect scaled_cover(const Rect& r, uint32_t from_width, uint32_t from_height, uint32_t to_width, uint32_t to_height) {
  if (from_width == to_width && from_height == to_height) return r;
  if (r.empty()) return Rect{};
  constexpr uint32_t kLimit = std::numeric_limits<uint16_t>::max();
  const auto [x0, x1] = scaled_span(r.x, r.right(), from_width, std::min(to_width, kLimit));
  const auto [y0, y1] = scaled_span(r.y, r.bottom(), from_height, std::min(to_height, kLimit));
  return Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), static_cast<uint16_t>(x1 - x0),
              static_cast<uint16_t>(y1 - y0)};
}

// Ids start at 1; relaxed order is enough, as only uniqueness matters.
History::History() : stream_(g_streams.fetch_add(1, std::memory_order_relaxed) + 1), ring_(kDepth) {}

uint64_t History::push(const Damage& changed) {
  ++newest_;
  // A new object replaces the slot's pointer, so copies of the history keep their old entry.
  ring_[newest_ % kDepth] = std::make_shared<const Damage>(newest_ == 1 ? Damage::all() : changed);
  return newest_;
}

Damage History::since(uint64_t stream, uint64_t frame) const {
  // The frame > newest_ test must precede the unsigned subtraction. At newest 20, frame 4 still
  // works (entries 5 to 20), but frame 3 needs entry 4, whose slot frame 20 took.
  if (stream != stream_ || frame == 0 || frame > newest_ || newest_ - frame > kDepth) return Damage::all();
  Damage out;
  for (uint64_t n = frame + 1; n <= newest_ && !out.whole(); ++n) out.add(*ring_[n % kDepth]);
  return out;
}

}  // namespace quon_os::damage
