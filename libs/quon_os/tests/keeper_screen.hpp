#pragma once
// A display whose rectangles change at random, handed on through a capture's keeper as the capture backends do it:
// for the checks that every frame handed on, and everything made from it, shows the whole picture.
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "quon_os/damage.hpp"
#include "quon_os/keeper.hpp"

namespace quon_os::testing {

struct Rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

// The display as the backend sees it: BGRA pixels, rows packed, whose rectangles change.
struct Screen {
  uint32_t w, h;
  std::vector<uint8_t> px;
  Screen(uint32_t w, uint32_t h, Rng& rng) : w(w), h(h), px(size_t{w} * h * 4) {
    for (uint8_t& b : px) b = static_cast<uint8_t>(rng.next() >> 24);
  }
  void paint(const damage::Rect& r, Rng& rng) {
    for (uint32_t y = r.y; y < r.bottom(); ++y) {
      for (uint32_t x = r.x; x < r.right(); ++x) {
        for (int c = 0; c < 4; ++c) px[(size_t{y} * w + x) * 4 + c] = static_cast<uint8_t>(rng.next() >> 24);
      }
    }
  }
  // Paints `rects` rectangles at random, small mostly (up to 12 x 9), one in eight most of the picture; answers
  // them.
  damage::Damage change(Rng& rng, int rects) {
    damage::Damage d;
    for (int k = 0; k < rects; ++k) {
      const bool big = rng.below(8) == 0;
      const uint32_t rw = big ? w - 10 : 1 + rng.below(12), rh = big ? h - 10 : 1 + rng.below(9);
      const damage::Rect r{uint16_t(rng.below(w - rw + 1)), uint16_t(rng.below(h - rh + 1)), uint16_t(rw),
                           uint16_t(rh)};
      paint(r, rng);
      d.add(r);
    }
    return d;
  }
  // The whole picture at ow x oh, as a full scale of it gives it.
  std::vector<uint8_t> at(uint32_t ow, uint32_t oh) const {
    if (ow == w && oh == h) return px;
    std::vector<uint8_t> out(size_t{ow} * oh * 4);
    libyuv::ARGBScale(px.data(), int(w * 4), int(w), int(h), out.data(), int(ow * 4), int(ow), int(oh),
                      libyuv::kFilterBilinear);
    return out;
  }
};

// The next frame of ow x oh after the screen's rectangles `d` changed (the keeper told of them already): at the
// display's own size the changes are written straight into the buffer the keeper gives (the keeper must not have
// a picture); smaller, the keeper scales them from its picture, which must be the screen's pixels. None when every
// buffer is held.
inline std::optional<capture::Keeper::Frame> hand_on(capture::Keeper& keeper, const Screen& screen,
                                                     const damage::Damage& d, uint32_t ow, uint32_t oh) {
  if (ow != screen.w || oh != screen.h) return keeper.deliver(ow, oh);
  std::shared_ptr<capture::PixelBuffer> b = keeper.next(screen.w, screen.h, d);
  if (!b) return std::nullopt;
  for (const damage::Rect& r : d.to_copy(screen.w, screen.h)) {
    for (uint32_t y = r.y; y < r.bottom(); ++y) {
      std::memcpy(b->data() + size_t{y} * b->stride() + r.x * 4u, &screen.px[(size_t{y} * screen.w + r.x) * 4],
                  r.w * 4u);
    }
  }
  return keeper.commit(std::move(b), d);
}

}  // namespace quon_os::testing
