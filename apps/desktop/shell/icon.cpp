#include "shell/icon.hpp"

#include <algorithm>
#include <cmath>

namespace quon_app_lib::icon {
namespace {

// Signed distance from (x, y) to a rounded rectangle centred at (cx, cy) with half sizes (hw, hh), radius r.
float rounded_box(float x, float y, float cx, float cy, float hw, float hh, float r) {
  const float qx = std::abs(x - cx) - (hw - r);
  const float qy = std::abs(y - cy) - (hh - r);
  const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - r;
}

// Coverage of a one-pixel-wide antialiased edge at signed distance d (inside negative).
float cover(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

}  // namespace

std::vector<uint8_t> draw(uint32_t side) {
  std::vector<uint8_t> out(size_t(side) * side * 4, 0);
  const float amber[3] = {255, 180, 84};
  const float dark[3] = {26, 20, 12};
  // The picture is laid out on a 32-unit square; distances are measured in pixels so that every size gets
  // one-pixel antialiased edges.
  const float unit = static_cast<float>(side) / 32.0f;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const float px = (static_cast<float>(x) + 0.5f) / unit, py = (static_cast<float>(y) + 0.5f) / unit;
      // The tile: 2 units of transparent margin all round, corner radius 7.
      const float tile = cover(rounded_box(px, py, 16, 16, 14, 14, 7) * unit);
      if (tile <= 0) continue;
      float rgb[3] = {amber[0], amber[1], amber[2]};
      // Two outlines, 1.6 units wide: the front one up and to the left, the rear one down, right and paler.
      auto outline = [&](float cx, float cy, float strength) {
        const float d = (std::abs(rounded_box(px, py, cx, cy, 6.5f, 7.5f, 3)) - 0.8f) * unit;
        const float a = cover(d) * strength;
        for (int c = 0; c < 3; ++c) rgb[c] = rgb[c] * (1 - a) + dark[c] * a;
      };
      outline(18.5f, 18.5f, 0.45f);
      outline(13.5f, 13.5f, 1.0f);
      uint8_t* p = &out[(size_t(y) * side + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::lround(rgb[c]));
      p[3] = static_cast<uint8_t>(std::lround(tile * 255));
    }
  }
  return out;
}

std::vector<uint8_t> default_icon() { return draw(kSize); }

}  // namespace quon_app_lib::icon
