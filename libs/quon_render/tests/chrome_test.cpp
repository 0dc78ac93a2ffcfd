#include "quon_render/render/chrome.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_render/render/tiles.hpp"
#include "quon_render/testing/fake_ports.hpp"

namespace {

using quon_render::QuadPlacement;
using quon_render::SurfacePoint;
using quon_render::gl_fixture::Offscreen;
using quon_render::gl_fixture::Picture;
using quon_render::render::chrome::ChromeLayer;
namespace vs = vorta::scene;

QuadPlacement chrome_rect(float x, float y, float w, float h, float radius = 0, float opacity = 1) {
  QuadPlacement p;
  p.visible = true;
  p.corners = {SurfacePoint{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  p.width_px = w;
  p.height_px = h;
  p.radius_px = radius;
  p.opacity = opacity;
  return p;
}

// A chrome whose top half is an opaque coral bar.
std::vector<vs::SceneNode> top_bar(float w, float h) {
  return {vs::node("bar", "", {0, 0, w, h / 2}, vs::Panel{1, 0, 0, vs::kCoral, vs::kNone})};
}

struct Rig {
  std::optional<Offscreen> o = Offscreen::make(200, 160);
  ChromeLayer chromes;
  bool set(std::uint32_t key, const QuadPlacement& p, const std::vector<vs::SceneNode>* nodes) {
    o->gpu().make_current();
    std::optional<std::span<const vs::SceneNode>> s;
    if (nodes != nullptr) s = std::span<const vs::SceneNode>(*nodes);
    return chromes.set(o->gpu(), o->pipe(), key, p, s);
  }
};

TEST(ChromeLayer, TextureSizeRoundsUpAndIsAtLeastOnePixel) {
  Rig r;
  ASSERT_TRUE(r.o.has_value());
  const auto nodes = top_bar(200, 40);
  struct Case {
    float w, h;
    std::uint32_t tw, th;
  };
  for (const Case c : {Case{200.2f, 40, 201, 40}, Case{0, 0, 1, 1}, Case{10.0f, 0.5f, 10, 1}}) {
    EXPECT_TRUE(r.set(7, chrome_rect(0, 0, c.w, c.h), &nodes));
    const auto* chrome = r.chromes.find(7);
    ASSERT_NE(chrome, nullptr);
    EXPECT_EQ(chrome->texture_width, c.tw) << c.w;
    EXPECT_EQ(chrome->texture_height, c.th) << c.h;
  }
}

TEST(ChromeLayer, PlacementAndSceneDecideTheAnswer) {
  Rig r;
  ASSERT_TRUE(r.o.has_value());
  const auto nodes = top_bar(100, 40);
  const QuadPlacement at = chrome_rect(10, 10, 100, 40);

  // Every key seen gets a chrome; a visible placement without scene renders nothing, the placement decides.
  EXPECT_TRUE(r.set(1, at, nullptr));
  ASSERT_NE(r.chromes.find(1), nullptr);
  EXPECT_FALSE(r.chromes.find(1)->texture);
  EXPECT_FALSE(r.set(1, at, nullptr));
  QuadPlacement nudged = at;
  nudged.corners[2].x += 0.4f;
  EXPECT_FALSE(r.set(1, nudged, nullptr));  // within half a pixel
  nudged.corners[2].x += 0.2f;
  EXPECT_TRUE(r.set(1, nudged, nullptr));

  // A scene in two frames with the same placement renders twice.
  EXPECT_TRUE(r.set(1, nudged, &nodes));
  EXPECT_TRUE(r.chromes.find(1)->texture);
  EXPECT_TRUE(r.set(1, nudged, &nodes));

  // A scene with an invisible placement renders nothing and hides the chrome.
  QuadPlacement hidden = nudged;
  hidden.visible = false;
  EXPECT_TRUE(r.set(1, hidden, &nodes));
  EXPECT_FALSE(r.chromes.find(1)->placed());
  EXPECT_FALSE(r.set(1, hidden, &nodes));  // not placed, not visible: nothing
  EXPECT_FALSE(r.set(2, hidden, &nodes));
  EXPECT_FALSE(r.chromes.find(2)->texture);

  // Collinear corners: the placement is stored, the uniform keeps its homography, the answer is true.
  ASSERT_TRUE(r.set(1, at, nullptr));
  const auto before = r.chromes.find(1)->uniform;
  QuadPlacement line = at;
  line.corners = {SurfacePoint{0, 0}, {50, 0}, {100, 0}, {150, 0}};
  EXPECT_TRUE(r.set(1, line, nullptr));
  EXPECT_EQ(r.chromes.find(1)->placement, line);
  EXPECT_EQ(r.chromes.find(1)->uniform, before);

  // Keys not kept go.
  const std::uint32_t keep[] = {2};
  r.chromes.retain(keep);
  EXPECT_EQ(r.chromes.find(1), nullptr);
  EXPECT_NE(r.chromes.find(2), nullptr);
}

TEST(ChromeLayer, DrawnOverItsTileTheRightWayUp) {
  Rig r;
  ASSERT_TRUE(r.o.has_value());
  auto& gpu = r.o->gpu();
  quon_render::render::tiles::TileLayer tiles([](std::uint32_t) {
    return std::optional{
        std::pair{std::uint64_t{1}, quon_render::testing::pattern_frame(16, 16, 0, [](std::uint32_t, std::uint32_t) {
                    return std::array<std::uint8_t, 4>{128, 128, 128, 255};
                  })}};
  });
  gpu.make_current();
  tiles.add(gpu, 1);
  const QuadPlacement at = chrome_rect(20, 20, 160, 120);
  ASSERT_TRUE(tiles.place(gpu, 1, at));
  ASSERT_TRUE(tiles.update(gpu, r.o->pipe()));
  const auto nodes = top_bar(160, 120);
  ASSERT_TRUE(r.set(9, at, &nodes));
  ASSERT_TRUE(r.o->begin());
  EXPECT_TRUE(tiles.draw(r.o->pipe(), 1));
  EXPECT_TRUE(r.chromes.draw_one(r.o->pipe(), 9));
  EXPECT_FALSE(r.chromes.draw_one(r.o->pipe(), 10));
  const Picture p = r.o->finish("chrome-over-tile");
  // The coral bar (255, 123, 114) covers the top half of the window; the grey tile shows below.
  for (const auto& [x, y] : {std::pair{100u, 30u}, {30u, 70u}, {170u, 75u}}) {
    const auto px = p.at(x, y);
    EXPECT_NEAR(px[0], 255, 2) << x << "," << y;
    EXPECT_NEAR(px[1], 123, 2);
    EXPECT_NEAR(px[2], 114, 2);
  }
  for (const auto& [x, y] : {std::pair{100u, 130u}, {30u, 90u}}) {
    const auto px = p.at(x, y);
    EXPECT_NEAR(px[0], 128, 2) << x << "," << y;
    EXPECT_NEAR(px[1], 128, 2);
  }
  EXPECT_EQ(p.at(5, 5), (std::array<int, 4>{0, 0, 0, 255}));
}

}  // namespace
