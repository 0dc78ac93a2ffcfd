#include "quon_render/render/compositor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <numbers>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_os/damage.hpp"
#include "quon_render/testing/fake_ports.hpp"

namespace {

using quon_render::QuadPlacement;
using quon_render::SurfacePoint;
using quon_render::gl_fixture::Picture;
using quon_render::port::FrameRef;
using quon_render::render::Compositor;
using quon_render::render::FrameInput;
using quon_render::render::QuadDraw;
namespace gpu = quon_render::render::gpu;
namespace sr = quon_render::scene_render;
namespace vs = vorta::scene;

// An offscreen surface that counts the targets asked for and can refuse the next ones.
class CountingSurface final : public gpu::Surface {
 public:
  int acquires = 0;
  int presents = 0;
  std::deque<gpu::Outcome> refusals;  // answered before the real target
  bool forget = false;                // the target's earlier frame is not known (age 0)

  base::Result<void> configure(const gpu::Device* device, const gpu::SurfaceConfig& config) override {
    return inner.configure(device, config);
  }
  gpu::Outcome current(gpu::Target& out) override {
    ++acquires;
    if (!refusals.empty()) {
      const gpu::Outcome o = refusals.front();
      refusals.pop_front();
      return o;
    }
    const gpu::Outcome o = inner.current(out);
    if (forget) out.age = 0;
    return o;
  }
  void present() override {
    ++presents;
    inner.present();
  }
  gpu::OffscreenSurface inner;
};

// The newest frames of the displays, set by the test.
struct CompositorFrames {
  std::map<std::uint32_t, std::pair<std::uint64_t, FrameRef>> newest;
  void set(std::uint32_t display, FrameRef f) {
    auto& n = newest[display];
    n = {n.first + 1, std::move(f)};
  }
};

struct CompositorRig {
  CompositorFrames frames;
  CountingSurface* surface = nullptr;
  std::unique_ptr<Compositor> c;

  CompositorRig(std::uint32_t w, std::uint32_t h) {
    quon_render::gl_fixture::force_llvmpipe();
    auto device = gpu::Device::surfaceless();
    if (!device) {
      ADD_FAILURE() << device.error().message;
      return;
    }
    auto s = std::make_unique<CountingSurface>();
    surface = s.get();
    auto ctx = gpu::GpuCtx::make(*device, std::move(s), gpu::default_config(w, h));
    if (!ctx) {
      ADD_FAILURE() << ctx.error().message;
      return;
    }
    auto made = Compositor::make(std::move(*ctx), [this](std::uint32_t d) {
      const auto it = frames.newest.find(d);
      return it == frames.newest.end() ? std::nullopt : std::optional(it->second);
    });
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return;
    }
    c = std::move(*made);
  }
  bool ok() const { return c != nullptr; }
  Picture picture(const std::string& name) {
    Picture p;
    p.width = c->gpu().config().width;
    p.height = c->gpu().config().height;
    p.rgba = surface->inner.read_rgba();
    if (!name.empty()) {
      EXPECT_TRUE(quon_render::gl_fixture::write_png(name, p.rgba, p.width, p.height));
    }
    return p;
  }
};

QuadPlacement comp_quad(std::array<SurfacePoint, 4> corners, float w, float h, float radius = 0) {
  QuadPlacement p;
  p.visible = true;
  p.corners = corners;
  p.width_px = w;
  p.height_px = h;
  p.radius_px = radius;
  p.opacity = 1;
  return p;
}

QuadPlacement comp_rect(float x, float y, float w, float h) {
  return comp_quad({SurfacePoint{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, w, h);
}

QuadDraw comp_window(std::uint32_t display, std::uint32_t key, QuadPlacement tile, QuadPlacement chrome) {
  return QuadDraw{std::nullopt, tile, chrome, display, key};
}

sr::TextDraw label(std::string s) { return sr::TextDraw{0, 16, 0, {10, 10, 100, 20}, {1, 1, 1, 1}, std::move(s)}; }

TEST(Compositor, DrawsOnlyWhenSomethingChanged) {
  CompositorRig r(160, 120);
  ASSERT_TRUE(r.ok());
  FrameInput in;
  EXPECT_TRUE(r.c->render(in));  // the first frame is presented even when empty
  EXPECT_EQ(r.surface->acquires, 1);
  EXPECT_FALSE(r.c->render(in));
  EXPECT_EQ(r.surface->acquires, 1);  // nothing changed: nothing asked of the surface

  // Each one change of the overlay renders one frame.
  in.overlay = {label("uno")};
  in.hits = {sr::Hittable{"b:1", 0, 0, 10, 10}};
  EXPECT_TRUE(r.c->render(in));
  EXPECT_FALSE(r.c->render(in));
  const auto changes = std::vector<std::function<void(FrameInput&)>>{
      [](FrameInput& f) { f.overlay[0] = label("dos"); },
      [](FrameInput& f) { std::get<sr::TextDraw>(f.overlay[0].data).colour.g = 0.5f; },
      [](FrameInput& f) { f.hits[0].width = 11; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i](in);
    const int before = r.surface->acquires;
    EXPECT_TRUE(r.c->render(in)) << i;
    EXPECT_EQ(r.surface->acquires, before + 1) << i;
    EXPECT_FALSE(r.c->render(in)) << i;
  }
  // An overlay holding a NaN is unchanged when it is the same.
  in.overlay.push_back(sr::PanelDraw{0, 0, 0, {0, 0, std::nanf(""), 4}, {}, {}, {}});
  EXPECT_TRUE(r.c->render(in));
  EXPECT_FALSE(r.c->render(in));
  EXPECT_EQ(r.surface->presents, r.surface->acquires);
}

TEST(Compositor, KeysRemovedOrReorderedRenderAndDropTheirChrome) {
  CompositorRig r(160, 120);
  ASSERT_TRUE(r.ok());
  FrameInput in;
  in.windows = {comp_window(1, 10, comp_rect(0, 0, 80, 60), comp_rect(0, 60, 80, 20)),
                comp_window(2, 20, comp_rect(80, 0, 80, 60), comp_rect(80, 60, 80, 20))};
  EXPECT_TRUE(r.c->render(in));
  EXPECT_FALSE(r.c->render(in));
  EXPECT_NE(r.c->chromes().find(10), nullptr);

  std::swap(in.windows[0], in.windows[1]);  // another order
  EXPECT_TRUE(r.c->render(in));
  EXPECT_FALSE(r.c->render(in));

  in.windows.pop_back();  // key 10 goes
  EXPECT_TRUE(r.c->render(in));
  EXPECT_EQ(r.c->chromes().find(10), nullptr);
  EXPECT_NE(r.c->chromes().find(20), nullptr);
  EXPECT_FALSE(r.c->render(in));
}

TEST(Compositor, ATileWithoutTextureStillGetsItsChromeAndNewFramesRender) {
  CompositorRig r(160, 120);
  ASSERT_TRUE(r.ok());
  r.c->add_tile(1);
  r.c->add_tile(1);
  EXPECT_EQ(r.c->tiles().tiles().size(), 1u);
  FrameInput in;
  QuadDraw w = comp_window(1, 5, comp_rect(0, 0, 160, 120), comp_rect(0, 0, 160, 120));
  w.chrome_scene =
      std::vector<vs::SceneNode>{vs::node("bar", "", {0, 0, 160, 30}, vs::Panel{1, 0, 0, vs::kTeal, vs::kNone})};
  in.windows = {w};
  ASSERT_TRUE(r.c->render(in));
  Picture p = r.picture("compositor-chrome-without-tile");
  EXPECT_NEAR(p.at(80, 10)[1], 205, 2);  // the teal bar
  EXPECT_EQ(p.at(80, 80), (std::array<int, 4>{0, 0, 0, 255}));

  in.windows[0].chrome_scene.reset();
  EXPECT_FALSE(r.c->render(in));
  r.frames.set(1, quon_render::testing::pattern_frame(8, 8, 0, [](std::uint32_t, std::uint32_t) {
                 return std::array<std::uint8_t, 4>{0, 0, 200, 255};
               }));
  EXPECT_TRUE(r.c->render(in));  // a new captured frame
  p = r.picture("compositor-chrome-over-tile");
  EXPECT_NEAR(p.at(80, 80)[0], 200, 2);
  EXPECT_NEAR(p.at(80, 10)[1], 205, 2);  // the chrome kept from the earlier frame, over the tile
  EXPECT_FALSE(r.c->render(in));
}

// A frame skipped for want of a target is drawn at the next call, even with the same input.
TEST(Compositor, ASkippedFrameIsDrawnAtTheNextCall) {
  CompositorRig r(160, 120);
  ASSERT_TRUE(r.ok());
  FrameInput in;
  ASSERT_TRUE(r.c->render(in));
  in.overlay = {label("cambio")};
  r.surface->refusals = {gpu::Outcome::Occluded};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r.c->render(in));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quon][gpu] sin cuadro: occluded\n");
  EXPECT_EQ(r.surface->acquires, 2);
  EXPECT_TRUE(r.c->render(in));  // same input: still due
  EXPECT_EQ(r.surface->acquires, 3);
  EXPECT_EQ(r.surface->presents, 2);
  EXPECT_FALSE(r.c->render(in));
  EXPECT_EQ(r.surface->acquires, 3);
}

// Where two RGBA pictures of one width differ: the number of pixels and their bounding box; empty when equal.
std::string differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t width) {
  if (a.size() != b.size()) return "sizes differ";
  std::size_t n = 0;
  std::uint32_t x0 = width, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    if (std::equal(a.begin() + i, a.begin() + i + 4, b.begin() + i)) continue;
    ++n;
    const auto x = static_cast<std::uint32_t>(i / 4 % width), y = static_cast<std::uint32_t>(i / 4 / width);
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  if (n == 0) return "";
  return std::to_string(n) + " pixels in " + std::to_string(x0) + "," + std::to_string(y0) + " - " +
         std::to_string(x1) + "," + std::to_string(y1);
}

// A surface of two offscreen targets used in turn, as a window's swap chain: each target comes back holding the
// frame before the last (age 2), or nothing known before its first frame.
class TwoTargets final : public gpu::Surface {
 public:
  base::Result<void> configure(const gpu::Device* device, const gpu::SurfaceConfig& config) override {
    drawn_ = 0;
    if (auto r = a_.configure(device, config); !r) return r;
    return b_.configure(device, config);
  }
  gpu::Outcome current(gpu::Target& out) override {
    const gpu::Outcome o = next().current(out);
    out.age = drawn_ >= 2 ? 2 : 0;
    return o;
  }
  void present() override {
    next().present();
    ++drawn_;
  }
  // The last frame presented.
  std::vector<std::uint8_t> read_rgba() const { return (drawn_ % 2 == 1 ? a_ : b_).read_rgba(); }

 private:
  gpu::OffscreenSurface& next() { return drawn_ % 2 == 0 ? a_ : b_; }
  gpu::OffscreenSurface a_, b_;
  std::uint64_t drawn_ = 0;
};

// When only captured pictures change, a frame drawn only where their new pixels land over the target's earlier
// frame is the frame drawn whole: on a target that holds the last frame, on one of a two-target swap chain (the
// changes of the last two frames drawn), and compared with a compositor whose target never remembers.
TEST(Compositor, FramesDrawnOnlyWhereCapturedPicturesChangedEqualWholeFrames) {
  CompositorRig kept(320, 180), forgets(320, 180);
  ASSERT_TRUE(kept.ok() && forgets.ok());
  quon_render::gl_fixture::force_llvmpipe();
  auto device = gpu::Device::surfaceless();
  ASSERT_TRUE(device.has_value());
  auto two = std::make_unique<TwoTargets>();
  TwoTargets* chain = two.get();
  auto ctx = gpu::GpuCtx::make(*device, std::move(two), gpu::default_config(320, 180));
  ASSERT_TRUE(ctx.has_value());
  CompositorFrames chain_frames;
  auto made = Compositor::make(std::move(*ctx), [&](std::uint32_t d) {
    const auto it = chain_frames.newest.find(d);
    return it == chain_frames.newest.end() ? std::nullopt : std::optional(it->second);
  });
  ASSERT_TRUE(made.has_value());
  Compositor& swapped = **made;

  // Three displays in perspective, one with its chrome over it, and an overlay panel across two of them.
  FrameInput in;
  in.windows = {comp_window(1, 10, comp_quad({SurfacePoint{5, 40}, {105, 30}, {105, 140}, {5, 130}}, 100, 100, 6),
                            comp_rect(5, 140, 100, 12)),
                comp_window(2, 20, comp_quad({SurfacePoint{110, 30}, {210, 30}, {210, 140}, {110, 140}}, 100, 110, 6),
                            comp_rect(110, 140, 100, 12)),
                comp_window(3, 30, comp_quad({SurfacePoint{215, 30}, {315, 40}, {315, 130}, {215, 140}}, 100, 100, 6),
                            comp_rect(215, 140, 100, 12))};
  in.overlay = {sr::PanelDraw{0, 0, 0, {90, 60, 40, 30}, {0.2f, 0.4f, 0.9f, 0.6f}, {}, {}}};
  std::vector<quon_render::testing::PaintedScreen> screens;
  for (std::uint32_t d = 1; d <= 3; ++d) screens.emplace_back(200, 150, 0);
  Compositor* all[] = {kept.c.get(), forgets.c.get(), &swapped};
  CompositorFrames* frames[] = {&kept.frames, &forgets.frames, &chain_frames};
  forgets.surface->forget = true;
  auto deliver = [&](std::uint32_t d) {
    const FrameRef f = screens[d - 1].frame();
    for (CompositorFrames* fr : frames) fr->set(d, f);
  };
  for (std::uint32_t d = 1; d <= 3; ++d) {
    for (Compositor* c : all) c->add_tile(d);
    deliver(d);
  }
  for (Compositor* c : all) ASSERT_TRUE(c->render(in));

  struct Step {
    std::uint32_t display;
    std::vector<quon_os::damage::Rect> painted;  // empty: a frame with nothing changed
  };
  const Step steps[] = {
      {2, {{10, 10, 20, 8}}},   {2, {{150, 120, 40, 20}}}, {1, {{0, 0, 3, 3}, {190, 140, 10, 10}}},
      {3, {{90, 60, 30, 30}}},  {2, {{95, 70, 10, 10}}},   {1, {}},
      {2, {{0, 140, 200, 10}}}, {3, {{0, 0, 200, 150}}},   {2, {{60, 60, 5, 5}}},
  };
  const std::uint64_t whole = 320 * 180;
  bool small_before = false;
  for (const Step& step : steps) {
    for (const auto& r : step.painted) screens[step.display - 1].paint(r, static_cast<std::uint8_t>(r.x + 40));
    deliver(step.display);
    std::uint64_t drawn[3];
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t before = all[i]->redrawn();
      all[i]->render(in);
      drawn[i] = all[i]->redrawn() - before;
    }
    SCOPED_TRACE(::testing::Message() << "display " << step.display << ", " << step.painted.size() << " rects");
    const std::vector<std::uint8_t> reference = forgets.surface->inner.read_rgba();
    EXPECT_EQ(differing(kept.surface->inner.read_rgba(), reference, 320), "");
    EXPECT_EQ(differing(chain->read_rgba(), reference, 320), "");
    EXPECT_EQ(drawn[1], step.painted.empty() ? 0 : whole);
    const bool small = step.painted.size() == 1 && step.painted[0].area() < 1000;
    if (small) {
      EXPECT_LT(drawn[0] * 20, whole) << "a small change draws a small part";
    }
    // The swap chain's target missed the frame before: both frames' changes are drawn.
    if (small && small_before) {
      EXPECT_LT(drawn[2] * 10, whole);
    }
    small_before = small;
  }
}

// Two perspective tiles under an overlay of panels, arcs and icons (no text: fonts cannot move it), compared
// with the reference picture.
TEST(Compositor, ReferenceFrame) {
  CompositorRig r(320, 240);
  ASSERT_TRUE(r.ok());
  r.c->add_tile(1);
  r.c->add_tile(2);
  r.frames.set(
      1, quon_render::testing::pattern_frame(64, 48, 0, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{60, static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>(x * 4), 255};
      }));
  r.frames.set(2, quon_render::testing::pattern_frame(64, 48, 0, [](std::uint32_t x, std::uint32_t y) {
                 const bool check = ((x / 8) + (y / 8)) % 2 == 0;
                 return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(check ? 230 : 40), 90,
                                                    static_cast<std::uint8_t>(check ? 40 : 200), 255};
               }));
  FrameInput in;
  in.windows = {
      comp_window(1, 11, comp_quad({SurfacePoint{20, 40}, {150, 60}, {145, 170}, {25, 200}}, 130, 150, 10), {}),
      comp_window(2, 12, comp_quad({SurfacePoint{175, 65}, {300, 35}, {295, 210}, {170, 180}}, 130, 150, 10), {}),
  };
  std::vector<vs::SceneNode> overlay{
      vs::node("bar", "", {60, 196, 200, 36}, vs::Panel{1, 18, 1, vs::kBlueGrey82, vs::kWhite14}),
      vs::node("ok", "bar", {10, 6, 24, 24}, vs::NodeKind::icon("checkmark", 20, vs::kGreen)),
      vs::node("close", "bar", {166, 6, 24, 24}, vs::NodeKind::icon("close", 20, vs::kCoral)),
      vs::node("ring", "", {140, 90, 40, 40}, vs::Arc{16, -std::numbers::pi_v<float> / 2, 2.5f, 4, vs::kAmber, 1}),
      vs::node("badge", "", {12, 12, 60, 20}, vs::Panel{1, 10, 0, vs::kTeal, vs::kNone}),
  };
  overlay[0].glow = 8;
  overlay[3].glow = 6;
  overlay[4].hittable = 1;
  const sr::Scene flat = sr::reconcile(overlay);
  in.overlay = flat.draws;
  in.hits = flat.hits;
  ASSERT_TRUE(r.c->render(in));
  const Picture p = r.picture("compositor-reference");
  const auto want = quon_render::gl_fixture::read_png(std::string(QUON_FIXTURES) + "/compositor-reference.png");
  ASSERT_TRUE(want.has_value()) << "no reference picture";
  const auto err = quon_render::gl_fixture::mean_error(p, *want);
  ASSERT_TRUE(err.has_value());
  EXPECT_LT(*err, 1.0);
}

}  // namespace
