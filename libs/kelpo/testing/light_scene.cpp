/*
 * Holds the light, exposure and gain that station asks set and turns them into RGBA frames. A
 * frame is built in layers: bare background, spheres one by one, tags copied in grey, then noise.
 * Finished frames are cached by light and exposure alone, so geometry, tags, noise and seed have
 * to be set before the first frame() call; a cached pair does not notice later changes to them.
 */
#include "kelpo/testing/light_scene.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "kelpo/testing/sphere_render.hpp"

namespace kelpo::testing {
namespace {

SphereScene base_scene(const LightScene& s) {
  SphereScene scene;
  scene.fx = s.fx;
  scene.cx = s.width * 0.5;
  scene.cy = s.height * 0.5;
  scene.width = s.width;
  scene.height = s.height;
  // RGB without noise or blur: frame() steps through these pixels three bytes at a time and finds
  // a sphere by comparing with the bare background, which noise would upset.
  scene.format = 1;
  scene.background = s.background;
  return scene;
}

}  // namespace

// Asks are applied in order, so the last one of a kind wins; other kinds are skipped. Nothing is
// rendered here.
void LightScene::apply(std::span<const station::Ask> asks) {
  for (const auto& a : asks) {
    if (a.kind() == station::Ask::Camera) {
      exposure = a.bytes[1];
      gain = a.bytes[2];
    } else if (a.kind() == station::Ask::Light) {
      light = {a.bytes[1], a.bytes[2], a.bytes[3]};
    } else if (a.kind() == station::Ask::LightOff) {
      light = {0, 0, 0};
    }
  }
}

// Renders sphere i alone, so overlaps with other targets or tags do not move the result. An index
// past the end throws, and a sphere outside the view gives (0, 0).
std::array<double, 2> LightScene::sphere_centre(size_t i) const {
  SphereScene scene = base_scene(*this);
  scene.centre = spheres.at(i).centre;
  const Rendered r = render_sphere(scene);
  return {r.centroid_x, r.centroid_y};
}

const std::vector<uint8_t>& LightScene::frame() {
  const auto key = std::tuple{light, exposure};
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  // With full_exposure 32, exposure 8 scales by 0.25 and 255 becomes 64. At exposure 0 the glows
  // are black discs, not absent.
  const double scale = std::min(1.0, exposure / full_exposure);
  auto dim = [scale](std::array<uint8_t, 3> c) {
    std::array<uint8_t, 3> out{};
    for (size_t k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(std::lround(c[k] * scale));
    return out;
  };
  std::vector<ColoredSphere> all;
  for (const auto& c : lit) all.push_back({c, dim(light)});
  for (const auto& s : spheres) all.push_back({s.centre, dim(s.color)});

  // Each sphere over the bare background; the pixels where it differs from that background are its own.
  SphereScene scene = base_scene(*this);
  scene.centre = {0.0, 0.0, 5.0};  // behind the camera: nothing drawn
  std::vector<uint8_t> rgb = render_sphere(scene).pixels;
  const std::vector<uint8_t> bare = rgb;
  // There is no depth test: where two spheres overlap, the later in the list covers the earlier.
  for (const auto& s : all) {
    scene.centre = s.centre;
    scene.color = s.color;
    const auto r = render_sphere(scene);
    for (size_t i = 0; i < rgb.size(); i += 3)
      if (!std::equal(&r.pixels[i], &r.pixels[i] + 3, &bare[i])) std::copy_n(&r.pixels[i], 3, &rgb[i]);
  }

  // Each tag with a quarter of its size around it, taken from a grey frame of the tags.
  if (!tags.empty()) {
    if (tags_grey_.empty()) {
      TagScene t;
      t.width = width;
      t.height = height;
      t.tags = tags;
      tags_grey_ = render_tags(t);
    }
    const std::vector<uint8_t>& grey = tags_grey_;
    for (const auto& tag : tags) {
      double lo[2] = {tag.corners[0][0], tag.corners[0][1]};
      double hi[2] = {lo[0], lo[1]};
      for (const auto& c : tag.corners)
        for (size_t k = 0; k < 2; ++k) {
          lo[k] = std::min(lo[k], c[k]);
          hi[k] = std::max(hi[k], c[k]);
        }
      // The corners mark the black border, and the white ring reaches an eighth of its side beyond
      // them, so a quarter keeps the whole ring.
      const double margin = std::max(hi[0] - lo[0], hi[1] - lo[1]) / 4;
      // Clamping precedes the cast because a negative double does not fit uint32_t. The upper ends
      // are exclusive: corners spanning 100 to 180 both ways give a margin of 20 and columns 80 to
      // 200.
      const auto x0 = static_cast<uint32_t>(std::clamp(lo[0] - margin, 0.0, double(width)));
      const auto x1 = static_cast<uint32_t>(std::clamp(hi[0] + margin + 1, 0.0, double(width)));
      const auto y0 = static_cast<uint32_t>(std::clamp(lo[1] - margin, 0.0, double(height)));
      const auto y1 = static_cast<uint32_t>(std::clamp(hi[1] + margin + 1, 0.0, double(height)));
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
          const size_t i = size_t{y} * width + x;
          rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = grey[i];
        }
    }
  }

  // Reseeding here gives every rendered frame the same noise pattern, whatever order the states
  // come in. The noise level must not be negative, or the distribution's range is inverted.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> noise_of(-noise, noise);
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (size_t i = 0, n = size_t{width} * height; i < n; ++i) {
    for (size_t k = 0; k < 3; ++k) {
      const int v = rgb[i * 3 + k] + (noise > 0 ? noise_of(rng) : 0);
      rgba[i * 4 + k] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    rgba[i * 4 + 3] = 255;
  }
  // Map entries stay put when others are inserted, so returned references hold while the scene
  // lives.
  return cache_.emplace(key, std::move(rgba)).first->second;
}

}  // namespace kelpo::testing
