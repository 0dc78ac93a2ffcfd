// The guide and the arrange bar drawn offscreen through the scene layer, written as PNG pictures under the build
// tree ("pictures/guide-*.png", "pictures/arrange-bar-hovered.png").
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_os/raster.hpp"
#include "quon_render/arrange_bar.hpp"
#include "quon_render/guide.hpp"
#include "quon_render/render/scene.hpp"
#include "quon_render/scene_render.hpp"

namespace {

using quon_render::gl_fixture::Offscreen;
using quon_render::gl_fixture::Picture;
using quon_render::render::scene::SceneLayer;
namespace guide = quon_render::guide;
namespace sr = quon_render::scene_render;

constexpr std::uint32_t kOverlayW = 1280;
constexpr std::uint32_t kOverlayH = 720;
constexpr float kS = 1280.0f / 1920.0f;

float measure(std::string_view text, float size) {
  return static_cast<float>(quon_os::raster::measure_text(text, size));
}

struct OverlayRig {
  std::optional<Offscreen> o;
  std::optional<SceneLayer> layer;

  OverlayRig() {
    o = Offscreen::make(kOverlayW, kOverlayH);
    if (!o) return;
    auto l = SceneLayer::make(o->gpu());
    if (!l) {
      ADD_FAILURE() << l.error().message;
      return;
    }
    layer.emplace(std::move(*l));
  }
  bool ok() const { return o.has_value() && layer.has_value(); }

  Picture draw(const std::vector<sr::Draw>& draws, const std::string& name) {
    o->gpu().make_current();
    const auto n = layer->prepare(o->gpu(), draws, static_cast<float>(kOverlayW), static_cast<float>(kOverlayH));
    EXPECT_TRUE(o->begin());
    layer->draw(n);
    return o->finish(name);
  }
};

int brightest(const std::array<int, 4>& px) { return std::max({px[0], px[1], px[2]}); }

// Pixels with light farther than 2 px from every record's rectangle (nothing here glows beyond its rectangle).
int stray_light(const Picture& p, const std::vector<sr::Draw>& draws) {
  int stray = 0;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      if (brightest(p.at(x, y)) <= 8) continue;
      const float cx = static_cast<float>(x) + 0.5f;
      const float cy = static_cast<float>(y) + 0.5f;
      const bool covered = std::any_of(draws.begin(), draws.end(), [&](const sr::Draw& d) {
        const sr::Rect& r = d.rect();
        return cx >= r.x - 2 && cx <= r.x + r.width + 2 && cy >= r.y - 2 && cy <= r.y + r.height + 2;
      });
      stray += covered ? 0 : 1;
    }
  }
  return stray;
}

// Lit pixels inside a rectangle.
int lit_in(const Picture& p, float x0, float y0, float w, float h, int threshold = 60) {
  int lit = 0;
  for (auto y = static_cast<std::uint32_t>(y0); y < static_cast<std::uint32_t>(y0 + h) && y < p.height; ++y) {
    for (auto x = static_cast<std::uint32_t>(x0); x < static_cast<std::uint32_t>(x0 + w) && x < p.width; ++x) {
      lit += brightest(p.at(x, y)) > threshold ? 1 : 0;
    }
  }
  return lit;
}

// Amber light: red well above blue.
bool amber(const std::array<int, 4>& px) { return px[0] > 120 && px[0] > px[2] + 60; }

TEST(OverlayPictures, GuideShowingWithATargetHalfWay) {
  OverlayRig r;
  ASSERT_TRUE(r.ok());
  const vorta::scene::Rect target{80, 60, 400, 260};
  const guide::GuideView view = guide::Showing{1, 3, guide::Step::LookStep, 1, 0.5f, target};
  const std::vector<sr::Draw> draws = sr::reconcile(guide::guide_scene(view, 0, measure, kOverlayW, kOverlayH)).draws;
  const Picture p = r.draw(draws, "guide-showing-target");
  EXPECT_EQ(stray_light(p, draws), 0);

  // The ring's centre: the icon box (34 s, 34 s, 114 s) inside the panel at the bottom centre.
  const sr::Rect& panel = draws[1].rect();
  const float cx = panel.x + 91 * kS;
  const float cy = panel.y + 91 * kS;
  const float ring = 50 * kS;
  // Half the progress: from the top clockwise to the bottom, so the right half is amber and the left is not.
  EXPECT_TRUE(amber(p.at(static_cast<std::uint32_t>(cx + ring), static_cast<std::uint32_t>(cy))));
  EXPECT_FALSE(amber(p.at(static_cast<std::uint32_t>(cx - ring), static_cast<std::uint32_t>(cy))));
  EXPECT_GT(brightest(p.at(static_cast<std::uint32_t>(cx - ring), static_cast<std::uint32_t>(cy))), 20);
  // The target's amber frame, its faint inside, and the hint's text.
  EXPECT_TRUE(amber(p.at(static_cast<std::uint32_t>(target.x + 1), 190)));
  EXPECT_LT(brightest(p.at(280, 190)), 80);
  EXPECT_GT(lit_in(p, panel.x + 178 * kS, panel.y + 87 * kS, panel.width - 212 * kS, 36 * kS), 200);
}

TEST(OverlayPictures, GuideShowingWithoutATargetAndTheSummary) {
  OverlayRig r;
  ASSERT_TRUE(r.ok());
  struct Case {
    guide::GuideView view;
    std::uint8_t lang;
    const char* name;
  } cases[] = {
      {guide::Showing{3, 3, guide::Step::ArrangeStep, 1, 0, std::nullopt}, 1, "guide-showing"},
      {guide::AllSet{{guide::Step::LookStep, guide::Step::MouseStep, guide::Step::ArrangeStep}}, 2, "guide-all-set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<sr::Draw> draws =
        sr::reconcile(guide::guide_scene(c.view, c.lang, measure, kOverlayW, kOverlayH)).draws;
    const Picture p = r.draw(draws, c.name);
    EXPECT_EQ(stray_light(p, draws), 0);
    // Every text and icon record shows some light.
    for (const sr::Draw& d : draws) {
      if (d.kind() != sr::DrawKind::Text && d.kind() != sr::DrawKind::Icon) continue;
      const sr::Rect& b = d.rect();
      EXPECT_GT(lit_in(p, b.x, b.y, b.width, b.height), 10) << b.x << "," << b.y;
    }
  }
}

TEST(OverlayPictures, ArrangeBarWithTheHoveredButtonLit) {
  OverlayRig r;
  ASSERT_TRUE(r.ok());
  quon_render::arrange_bar::ArrangeBar bar;
  bool pressed = false;
  // At 1280 px the bar is 224 px wide from x = 528; the centre button spans 608 to 672.
  bar.frame(pressed, 640, 40, quon_render::arrange_bar::kChordHeld, true, quon_render::arrange_bar::kSpaceKind,
            kOverlayW);
  ASSERT_EQ(bar.hits.size(), 3u);
  const Picture p = r.draw(bar.draws, "arrange-bar-hovered");
  EXPECT_EQ(stray_light(p, bar.draws), 0);
  // Bright pixels of each button: amber in the hovered one's icon, white in the others'.
  int hovered_amber = 0;
  int other_amber = 0;
  int other_white = 0;
  for (const auto& h : bar.hits) {
    for (auto y = static_cast<std::uint32_t>(h.y); y < static_cast<std::uint32_t>(h.y + h.height); ++y) {
      for (auto x = static_cast<std::uint32_t>(h.x); x < static_cast<std::uint32_t>(h.x + h.width); ++x) {
        const auto px = p.at(x, y);
        if (brightest(px) < 150) continue;
        if (h.id == "bar:center") {
          hovered_amber += amber(px) ? 1 : 0;
        } else {
          (amber(px) ? other_amber : other_white) += 1;
        }
      }
    }
  }
  EXPECT_GT(hovered_amber, 50);
  EXPECT_EQ(other_amber, 0);
  EXPECT_GT(other_white, 100);
}

}  // namespace
