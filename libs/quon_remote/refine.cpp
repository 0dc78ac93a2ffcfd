#include "quon_remote/refine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>

namespace quon_remote::refine {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// now - t, or 0 when t is later.
uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

// Clips a rectangle to a frame of width w and height h at 0,0; nothing left gives an empty rectangle.
Rect clip(const Rect& r, uint32_t w, uint32_t h) {
  const uint32_t right = std::min(r.right(), w);
  const uint32_t bottom = std::min(r.bottom(), h);
  if (right <= r.x || bottom <= r.y) return Rect{};
  return Rect{r.x, r.y, static_cast<uint16_t>(right - r.x), static_cast<uint16_t>(bottom - r.y)};
}

// A set of 24-bit colours: open addressing with linear probing over a power-of-two table, at most three
// quarters full. Starts in the caller's buffer and moves to the heap only when it must grow past it.
class ColourSet {
 public:
  static constexpr uint32_t kFree = 0xFFFF'FFFF;  // no 24-bit colour

  ColourSet(size_t expected, std::span<uint32_t> local) {
    size_t cap = std::max<size_t>(16, std::bit_ceil(expected + expected / 2 + 1));
    if (cap <= local.size()) {
      slots_ = local.first(cap);
    } else {
      heap_.resize(cap);
      slots_ = heap_;
    }
    reset_geometry();
    std::fill(slots_.begin(), slots_.end(), kFree);
  }

  size_t size() const { return count_; }

  // True when the colour was not in the set yet.
  bool insert(uint32_t c) {
    size_t i = slot_of(c);
    for (;;) {
      const uint32_t s = slots_[i];
      if (s == c) return false;
      if (s == kFree) break;
      i = (i + 1) & mask_;
    }
    slots_[i] = c;
    ++count_;
    if (count_ * 4 > slots_.size() * 3) grow();
    return true;
  }

 private:
  size_t slot_of(uint32_t c) const { return static_cast<size_t>((c * 0x9E37'79B1u) >> shift_); }

  void reset_geometry() {
    mask_ = slots_.size() - 1;
    shift_ = 32 - std::countr_zero(slots_.size());
  }

  void grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, kFree);
    const std::span<uint32_t> old = slots_;
    slots_ = bigger;
    reset_geometry();
    for (const uint32_t c : old) {
      if (c == kFree) continue;
      size_t i = slot_of(c);
      while (slots_[i] != kFree) i = (i + 1) & mask_;
      slots_[i] = c;
    }
    heap_ = std::move(bigger);  // moving a vector keeps its buffer, so slots_ stays valid
  }

  std::vector<uint32_t> heap_;
  std::span<uint32_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  size_t count_ = 0;
};

// Enough for the 4,097 colours a 256 x 64 block can hold before it is called a photograph.
constexpr size_t kLocalSlots = 8'192;
constexpr size_t kPresizeCap = 4'096;

}  // namespace

Cell cell_of(const Rect& block) {
  return Cell{static_cast<uint16_t>(block.x / BLOCK_W), static_cast<uint16_t>(block.y / BLOCK_H)};
}

void RefineScheduler::on_frame(std::span<const Rect> dirty, const Rect& bounds, uint64_t now_us) {
  std::vector<Rect> changed;
  if (dirty.empty()) {
    changed.push_back(bounds);
  } else {
    changed.reserve(dirty.size());
    for (const Rect& r : dirty) changed.push_back(clip(r, bounds.w, bounds.h));
  }
  for (const Rect& b : split_blocks(changed)) add_block(b, now_us);
}

void RefineScheduler::add_block(const Rect& block, uint64_t t_us) {
  const auto [it, fresh] = pending.try_emplace(cell_of(block), block, t_us);
  if (fresh) return;
  auto& [rect, t] = it->second;
  rect = rect.united(block);
  t = std::max(t, t_us);
}

std::optional<uint64_t> RefineScheduler::deadline_us() const {
  if (pending.empty()) return std::nullopt;
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const auto& [cell, entry] : pending) oldest = std::min(oldest, entry.second);
  return std::max(not_before, sat_add(oldest, SETTLE_US));
}

bool RefineScheduler::has_due(uint64_t now_us) const {
  if (now_us < not_before) return false;
  return std::ranges::any_of(pending, [&](const auto& kv) { return since(now_us, kv.second.second) >= SETTLE_US; });
}

std::vector<Rect> RefineScheduler::take_due(uint64_t now_us) {
  std::vector<Rect> due;
  for (auto it = pending.begin(); it != pending.end();) {
    if (since(now_us, it->second.second) >= SETTLE_US) {
      due.push_back(it->second.first);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  not_before = sat_add(now_us, SETTLE_US);
  return due;
}

std::vector<Rect> split_blocks(std::span<const Rect> rects) {
  // A grid cell that starts beyond 65,535 has no rectangle to describe it.
  constexpr uint32_t kLast = std::numeric_limits<uint16_t>::max();
  std::vector<Rect> out;
  for (const Rect& r : rects) {
    // Blocks of one rectangle lie in distinct cells, and a block can only hold a block of its own cell: only
    // blocks of the earlier rectangles can hold a new one.
    const size_t earlier = out.size();
    const uint32_t right = r.right();
    const uint32_t bottom = r.bottom();
    for (uint32_t y0 = r.y / BLOCK_H * BLOCK_H; y0 < bottom && y0 <= kLast; y0 += BLOCK_H) {
      for (uint32_t x0 = r.x / BLOCK_W * BLOCK_W; x0 < right && x0 <= kLast; x0 += BLOCK_W) {
        const Rect cell{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), BLOCK_W, BLOCK_H};
        const Rect b = r.intersection(cell);
        if (b.empty()) continue;
        const auto held = std::span(out).first(earlier);
        if (std::ranges::any_of(held, [&](const Rect& o) { return o.contains(b); })) continue;
        out.push_back(b);
      }
    }
  }
  return out;
}

bool looks_like_photo(std::span<const uint8_t> rgb) {
  const size_t limit = rgb.size() / 12;
  const size_t pixels = rgb.size() / 3;
  std::array<uint32_t, kLocalSlots> local;  // filled by the set as far as it uses it
  ColourSet seen(std::min(limit, kPresizeCap) + 1, local);
  const uint8_t* p = rgb.data();
  uint32_t previous = ColourSet::kFree;
  for (size_t i = 0; i < pixels; ++i, p += 3) {
    const uint32_t c = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
    if (c == previous) continue;  // runs of one colour are the common case on screens
    previous = c;
    if (seen.insert(c) && seen.size() > limit) return true;
  }
  return false;
}

std::vector<size_t> choose_by_budget(std::span<const Candidate> candidates, uint64_t budget) {
  std::vector<double> per_pixel(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& [rect, bytes] = candidates[i];
    per_pixel[i] = static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(rect.area(), 1));
  }
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::stable_sort(order,
                           [&](size_t a, size_t b) { return std::strong_order(per_pixel[a], per_pixel[b]) < 0; });

  std::vector<size_t> taken;
  uint64_t sum = 0;
  for (const size_t i : order) {
    const uint64_t bytes = candidates[i].second;
    if (taken.empty()) {
      sum = bytes;
    } else if (sum <= budget && bytes <= budget - sum) {
      sum += bytes;
    } else {
      continue;
    }
    taken.push_back(i);
  }
  std::ranges::sort(taken);
  return taken;
}

}  // namespace quon_remote::refine
