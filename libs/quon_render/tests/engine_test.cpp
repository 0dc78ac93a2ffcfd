// The render engine over the fake displays and capture, drawing with the offscreen compositor on llvmpipe.
#include "quon_render/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "gl_fixture.hpp"
#include "quon_remote/display_layout.hpp"
#include "quon_render/os.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "space_fixture.hpp"

namespace {

using quon_render::engine::Engine;
using quon_render::engine::FrameOut;
using quon_render::engine::ShownDisplay;
using quon_render::space::kArrangeDown;
using quon_render::space::kArrangeOff;
using quon_render::space::kArrangeUp;
using quon_render::space::PointerIn;
using quon_render::space::SavedPlacement;
using quon_render::space::SpaceEvent;
using quon_render::testing::FakeCapture;
using quon_render::testing::FakeDisplays;
namespace fx = quon_render::space::fixture;
namespace gpu = quon_render::render::gpu;
namespace sr = quon_render::scene_render;
namespace dl = quon_remote::display_layout;

// Size of the offscreen surface and of the view, in pixels. The view's centre is then (640, 360),
// where the drag test first rests its pointer.
constexpr std::uint32_t kW = 1280;
constexpr std::uint32_t kH = 720;
constexpr float kFocal = 900;

// An engine as the application sets one up: captures running, one tile and one monitor per display (keys 1, 2,
// ...), then follow_space. Every display is 1920 x 1080 pixels and points; display 1 is the main display.
struct EngineRig {
  FakeCapture fake;
  // Member order matters. The registry is made from the fake's port, so the fake has to exist
  // first, and the engine is declared after the fakes and the registry so that it is destroyed
  // before them.
  quon_render::os::Registry registry{fake.port()};
  FakeDisplays screens;
  std::unique_ptr<Engine> engine;
  // frame() adds its step before the engine runs, so the first default frame is at 16 and not at
  // 0.
  std::uint64_t now = 0;
  fx::Driver* driver = nullptr;  // when set, each frame becomes its `last`

  // Placements are matched to the shown displays by position. A shorter list is allowed: the
  // displays left over get no saved placement.
  explicit EngineRig(const std::vector<std::uint32_t>& shown, const std::vector<SavedPlacement>& placements = {}) {
    // Set before the GL context is made below, so that the context comes up on the software
    // renderer.
    quon_render::gl_fixture::force_llvmpipe();
    // Display 1 is the main display but gets no monitor, tile or capture. It gives follow_space
    // something to anchor on.
    screens.entries.push_back({1, false});
    screens.bounds[1] = {0, 0, 1440, 900};
    screens.main = 1;
    std::vector<ShownDisplay> displays;
    for (const std::uint32_t d : shown) {
      screens.entries.push_back({d, false});
      screens.bounds[d] = {0, 0, 1920, 1080};
      screens.pixels[d] = {1920, 1080};
      displays.push_back({d, 1920, 1080});
      // These starts are recorded by the fake too, so a test counting starts() finds one for each
      // shown display before it does anything itself.
      quon_render::os::capture::OsDisplayCapture(registry).start(d);
    }
    auto ctx = gpu::GpuCtx::offscreen(kW, kH);
    // A constructor cannot use gtest's ASSERT macros. The failure is recorded instead and engine
    // stays null, which is why each test on the rig asserts ok() before going on.
    if (!ctx) {
      ADD_FAILURE() << ctx.error().message;
      return;
    }
    // The callback looks the frame up in the registry at each call, so frames delivered later are
    // found. It holds this, so the rig must stay at one address for as long as the engine lives.
    auto compositor = quon_render::render::Compositor::make(
        std::move(*ctx), [this](std::uint32_t d) { return quon_render::os::capture::latest_frame(registry, d); });
    if (!compositor) {
      ADD_FAILURE() << compositor.error().message;
      return;
    }
    quon_render::space::Space space = fx::make_space(true, quon_render::space::kEnglish, kW, kH, kFocal);
    for (std::size_t i = 0; i < displays.size(); ++i) {
      (*compositor)->add_tile(displays[i].display);
      const std::optional<SavedPlacement> p = i < placements.size() ? std::optional(placements[i]) : std::nullopt;
      space.add_monitor(displays[i].display, 1920, 1080, static_cast<std::uint32_t>(i + 1), p);
    }
    // The space and the compositor are moved in. From here on tests reach them through
    // engine->space() and engine->compositor().
    engine = std::make_unique<Engine>(std::move(space), displays, std::move(*compositor), screens.port(),
                                      quon_render::os::capture::OsDisplayCapture(registry));
    // With no displays shown this records no arrangement: the test that adds a display twice
    // starts from an empty rig and counts exactly two.
    engine->follow_space();
  }
  bool ok() const { return engine != nullptr; }

  // Runs one engine frame. The defaults look straight ahead with arranging off and no overlay. The
  // overlay is taken by value, so a caller can pass the same scene again.
  FrameOut frame(std::array<float, 3> pose = {0, 0, 0}, PointerIn pointer = {{0, 0}, 0, kArrangeOff},
                 sr::Scene overlay = {}, std::uint64_t step = 16) {
    now += step;
    FrameOut out = engine->frame(pose, now, pointer, std::move(overlay));
    if (driver != nullptr) driver->last = out;
    return out;
  }

  // Sizes a monitor so that its tile is drawn `px` pixels wide straight ahead (the need's width is that
  // width rounded up).
  void set_width(std::uint32_t display, float px) {
    // Works back from pixels to workspace units: drawn width = w * zoom. Aiming half a pixel low
    // keeps rounding errors away from a whole number: for px = 1000 the tile is drawn about 999.5
    // wide, which rounds up to 1000. The display must already have a monitor, as the lookup is
    // dereferenced unchecked.
    quon_render::space::Space& s = engine->space();
    const float zoom = vorta::workspace::default_zoom(s.optics) * s.workspace.effective_scale();
    const float w = (px - 0.5f) / zoom;
    s.workspace.set_custom_size(s.monitor_of_display(display)->tile, w, w * 9 / 16);
  }

  // The downcast holds because the rig makes its context with GpuCtx::offscreen and nothing else.
  gpu::OffscreenSurface& surface() { return static_cast<gpu::OffscreenSurface&>(engine->compositor().gpu().surface()); }
};

FakeCapture::Configure configured(std::uint32_t display, std::uint32_t width, std::uint32_t fps) {
  // Heights keep the 16:9 source's aspect.
  const auto height = static_cast<std::uint32_t>(std::lround(1080.0 * width / 1920.0));
  return {display, width, height, fps};
}

TEST(Engine, ACaptureMovesOnlyWhenItsSizeChangesByMoreThanATenth) {
  // A square source, so that the height follows the width exactly.
  struct Case {
    // The change is measured against the new size and must be more than a tenth of it. 1000 to
    // 1111 is 111 / 1111 = 0.0999 and stays, while 1000 to 1112 is 112 / 1112 = 0.1007 and moves.
    // Downwards, 90 / 910 = 0.0989 stays and 91 / 909 = 0.1001 moves. The last two cases are
    // exactly 100 / 1000, which is not more than a tenth.
    float from, to;
    bool reconfigures;
  } cases[] = {{1000, 1111, false}, {1000, 1112, true}, {1000, 910, false},
               {1000, 909, true},   {900, 1000, false}, {1100, 1000, false}};
  for (const Case& c : cases) {
    EngineRig r({10});
    ASSERT_TRUE(r.ok());
    // Replaces the rig's 1920 x 1080 before the first frame, which is when the size is asked for.
    // At 2000 wide, none of the widths tried here is clamped to the source.
    r.screens.pixels[10] = {2000, 2000};
    r.set_width(10, c.from);
    FrameOut out = r.frame();
    ASSERT_EQ(out.windows.size(), 1u);
    ASSERT_EQ(std::ceil(out.windows[0].tile.width_px), c.from);
    const auto from = static_cast<std::uint32_t>(c.from);
    const auto to = static_cast<std::uint32_t>(c.to);
    // The tile itself is 16:9, yet the capture is asked for a square: the width comes from the
    // tile, the height from the source's aspect. A monitor in view captures at 60 frames a second.
    EXPECT_EQ(r.fake.configures(), (std::vector<FakeCapture::Configure>{{10, from, from, 60}}));

    r.set_width(10, c.to);
    out = r.frame();
    ASSERT_EQ(std::ceil(out.windows[0].tile.width_px), c.to);
    std::vector<FakeCapture::Configure> want{{10, from, from, 60}};
    // The whole list is compared, so a case that must not reconfigure also fails on a surplus call
    // with the old size.
    if (c.reconfigures) want.push_back({10, to, to, 60});
    EXPECT_EQ(r.fake.configures(), want) << c.from << " -> " << c.to;
    // The platform is asked for the display's pixels once.
    EXPECT_EQ(r.screens.measured, std::vector<std::uint32_t>{10});
  }
}

// The rate alone is reason enough to configure again. The size stays 800 x 450 throughout while
// the rate goes from 60 to 1 and back to 60.
TEST(Engine, AMonitorTurnedAwayCapturesOnceASecondUntilItIsSeenAgain) {
  EngineRig r({10});
  ASSERT_TRUE(r.ok());
  r.set_width(10, 800);
  r.frame();
  ASSERT_EQ(r.fake.configures().size(), 1u);
  EXPECT_EQ(r.fake.configures().back(), configured(10, 800, 60));

  // Turning the view by 180 puts the monitor behind the viewer. The capture is slowed down rather
  // than stopped.
  r.frame({180, 0, 0});
  ASSERT_EQ(r.fake.configures().size(), 2u);
  EXPECT_EQ(r.fake.configures().back(), configured(10, 800, 1));
  EXPECT_FALSE(r.engine->needs().at(10).visible);
  // A second frame in the same state sends nothing: the platform hears of changes only.
  r.frame({180, 0, 0});
  EXPECT_EQ(r.fake.configures().size(), 2u);

  r.frame();
  ASSERT_EQ(r.fake.configures().size(), 3u);
  EXPECT_EQ(r.fake.configures().back(), configured(10, 800, 60));
}

// Two monitors side by side; the left one is dragged by its title while the right one changes size.
TEST(Engine, NoCaptureIsResizedWhileAMonitorIsDraggedAndTheDropCatchesUp) {
  // 500 / 281.25 is 16:9, the shape of the displays.
  const std::array<float, 2> size{500, 281.25f};
  EngineRig r({10, 11}, {SavedPlacement{std::array<float, 2>{-0.35f, 0}, size},
                         SavedPlacement{std::array<float, 2>{0.35f, 0}, size}});
  ASSERT_TRUE(r.ok());
  fx::Driver d(r.engine->space());
  // Set before the first frame, so that the driver has a frame to work from when the title's
  // position is asked for below.
  r.driver = &d;
  auto at = [&](std::array<float, 2> p, std::uint8_t arrange, std::uint64_t step = 16) {
    return r.frame({0, 0, 0}, PointerIn{p, 1, arrange}, {}, step);
  };

  FrameOut out = at({640, 360}, kArrangeUp);
  // The chrome scenes went to the compositor.
  EXPECT_TRUE(std::ranges::none_of(out.windows, [](const auto& w) { return w.chrome_scene.has_value(); }));
  EXPECT_EQ(r.engine->compositor().chromes().size(), 2u);
  // Both captures have been sized once by now. The checks during the drag compare with these two
  // counts.
  const std::size_t sized = r.fake.configures().size();
  EXPECT_EQ(sized, 2u);
  const std::size_t arranged = r.screens.arranged.size();

  // Taken before the press, since the title moves along with the monitor once the drag is under
  // way.
  const std::array<float, 2> title = d.on_view(1, fx::centre(d.layout(1).title));
  // The pointer comes to rest on the title, presses, then holds still. With 200 more on the clock
  // the held press counts as a drag, although the pointer has not moved.
  at(title, kArrangeUp);
  at(title, kArrangeDown);
  out = at(title, kArrangeDown, 200);
  ASSERT_TRUE(out.moving);
  // A change well past the one-tenth limit, so only the drag in progress can hold the resize back.
  r.set_width(11, 200);
  out = at({title[0], title[1] + 40}, kArrangeDown);
  ASSERT_TRUE(out.moving);
  EXPECT_EQ(r.fake.configures().size(), sized);
  EXPECT_EQ(r.screens.arranged.size(), arranged);

  // Releasing at the same point ends the drag. This one frame reports the move, arranges the
  // displays and sends the resize that was held back.
  out = at({title[0], title[1] + 40}, kArrangeUp);
  ASSERT_FALSE(out.moving);
  ASSERT_EQ(fx::kinds(out.events), std::vector{SpaceEvent::Kind::Moved});
  EXPECT_EQ(r.screens.arranged.size(), arranged + 1);  // one arrangement for the frame's Moved
  // Only the count's growth and the last entry are checked, which leaves open whether the dragged
  // monitor's capture is configured again too.
  ASSERT_GT(r.fake.configures().size(), sized);
  EXPECT_EQ(r.fake.configures().back(), configured(11, 200, 60));

  // Frames without a Moved event leave the arrangement alone.
  at({title[0], title[1] + 40}, kArrangeUp);
  r.frame();
  EXPECT_EQ(r.screens.arranged.size(), arranged + 1);
}

// Monitors are told apart by key and tiles by display. Adding display 20 under keys 1 and 2
// therefore gives two list entries and two monitors, but a single tile that both windows draw
// from.
TEST(Engine, AddingADisplayTwiceListsItTwiceAndKeepsOneTile) {
  EngineRig r({});
  ASSERT_TRUE(r.ok());
  r.engine->add_display(20, 1280, 720, 1);
  r.engine->add_display(20, 1280, 720, 2);
  EXPECT_EQ(r.engine->displays(), (std::vector<ShownDisplay>{{20, 1280, 720}, {20, 1280, 720}}));
  EXPECT_EQ(r.engine->space().monitors.size(), 2u);
  EXPECT_EQ(r.fake.starts().size(), 2u);
  EXPECT_EQ(r.fake.running(), 1u);  // the second start replaced the first capture
  // Each add arranges the displays again, even when the display was listed already.
  EXPECT_EQ(r.screens.arranged.size(), 2u);

  const FrameOut out = r.frame();
  EXPECT_EQ(out.windows.size(), 2u);
  ASSERT_EQ(r.engine->compositor().tiles().tiles().size(), 1u);
  EXPECT_EQ(r.engine->compositor().tiles().tiles()[0].display, 20u);
}

// The monitors loop adds displays on its own thread while the drawing thread holds the GL context current: the
// tile is made by the next frame, in that context.
TEST(Engine, ADisplayAddedOnAnotherThreadGetsAWorkingTileAtTheNextFrame) {
  EngineRig r({10});
  ASSERT_TRUE(r.ok());
  r.frame();
  // Joined at once, so the two threads never run side by side. What is tested is that add_display
  // works on a thread where the GL context is not current.
  std::thread([&] { r.engine->add_display(20, 1920, 1080, 2); }).join();
  r.screens.pixels[20] = {1920, 1080};
  // The delivery needs a running capture for display 20, so it also shows that the add started
  // one. The third byte is red, as in the solid pictures further down.
  ASSERT_TRUE(r.fake.deliver(20, quon_render::testing::pattern_frame(64, 36, 0, [](std::uint32_t, std::uint32_t) {
                               return std::array<std::uint8_t, 4>{0, 0, 255, 255};
                             })));
  EXPECT_TRUE(r.frame().presented);
  const quon_render::render::tiles::Tile* tile = r.engine->compositor().tiles().find(20);
  ASSERT_NE(tile, nullptr);
  // A buffer name other than 0 means that GL really created the buffer.
  EXPECT_NE(tile->uniform_buffer.get(), 0u);
  EXPECT_EQ(tile->frame_number, 1u);
  EXPECT_TRUE(tile->texture);
}

TEST(Engine, ReplacingADisplayByItselfRestartsItsCaptureAndSizesItAfresh) {
  EngineRig r({10});
  ASSERT_TRUE(r.ok());
  r.set_width(10, 1500);
  r.frame();
  ASSERT_EQ(r.fake.configures(), (std::vector{configured(10, 1500, 60)}));
  // Compared again at the end: the same buffer name is the sign that the tile was kept and not
  // built anew.
  const GLuint buffer = r.engine->compositor().tiles().find(10)->uniform_buffer.get();

  // The display now runs at 1280 x 720: the next frame asks its size again and clamps the need to it.
  r.screens.pixels[10] = {1280, 720};
  r.engine->replace_display(10, 10, 1280, 720);
  EXPECT_EQ(r.fake.stops(), std::vector<std::uint32_t>{10});
  EXPECT_EQ(r.fake.starts().size(), 2u);
  EXPECT_EQ(r.fake.running(), 1u);
  // Both caches are emptied by the replacement. A leftover entry of 1920 x 1080 would keep the
  // next frame from asking for the new size.
  EXPECT_TRUE(r.engine->pixels().empty());
  EXPECT_TRUE(r.engine->needs().empty());
  EXPECT_EQ(r.engine->displays(), (std::vector<ShownDisplay>{{10, 1280, 720}}));

  r.frame();
  EXPECT_EQ(r.screens.measured, (std::vector<std::uint32_t>{10, 10}));
  // The monitor still wants 1500 pixels, but the source now has only 1280, so the capture gets the
  // full 1280 x 720.
  EXPECT_EQ(r.fake.configures().back(), (FakeCapture::Configure{10, 1280, 720, 60}));
  ASSERT_EQ(r.engine->compositor().tiles().tiles().size(), 1u);
  EXPECT_EQ(r.engine->compositor().tiles().find(10)->uniform_buffer.get(), buffer);
}

// A capture started again numbers its frames from 1 like the one before: its first frame is shown although the
// tile holds a frame of that number (an idle display sends no second one).
TEST(Engine, ARestartedCaptureShowsItsFirstFrame) {
  struct Case {
    const char* name;
    // Plain function pointers are enough because the lambdas below capture nothing.
    void (*restart)(Engine&);
  } cases[] = {
      {"a mode change", [](Engine& e) { e.replace_display(10, 10, 1280, 720); }},
      {"a second monitor", [](Engine& e) { e.add_display(10, 1920, 1080, 2); }},
  };
  // The two pictures differ in size, 64 x 36 and 32 x 18. The texture's width then tells which one
  // is shown, which the frame number cannot, being 1 for both.
  const auto solid = [](std::uint32_t w, std::uint32_t h, std::uint8_t red) {
    return quon_render::testing::pattern_frame(w, h, 0, [red](std::uint32_t, std::uint32_t) {
      return std::array<std::uint8_t, 4>{0, 0, red, 255};
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig r({10});
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.fake.deliver(10, solid(64, 36, 255)));
    r.frame();
    // This pointer is used again after the restart, so the test relies on both kinds of restart
    // leaving the display's tile in place.
    const quon_render::render::tiles::Tile* tile = r.engine->compositor().tiles().find(10);
    ASSERT_NE(tile, nullptr);
    ASSERT_EQ(tile->frame_number, 1u);

    c.restart(*r.engine);
    r.frame();  // the new capture has no frame yet: the old picture stays
    EXPECT_EQ(tile->texture_width, 64u);
    const quon_render::port::FrameRef first = solid(32, 18, 128);
    ASSERT_TRUE(r.fake.deliver(10, first));
    r.frame();
    EXPECT_EQ(tile->current, first);
    EXPECT_EQ(tile->frame_number, 1u);
    EXPECT_EQ(tile->texture_width, 32u);
    // One for each picture. The frame drawn in between, while the new capture had nothing to show,
    // adds none.
    EXPECT_EQ(r.engine->compositor().tiles().counts().frames, 2u);
  }
}

TEST(Engine, ReplacingAndRemovingMoveTheTileAndCaptureWithTheDisplay) {
  EngineRig r({10, 11});
  ASSERT_TRUE(r.ok());
  r.frame();
  // The rig has already arranged the displays, so later counts are taken relative to this one.
  const std::size_t arranged = r.screens.arranged.size();

  // Not shown: nothing at all.
  r.engine->replace_display(30, 31, 1280, 720);
  EXPECT_EQ(r.screens.arranged.size(), arranged);
  EXPECT_TRUE(r.fake.stops().empty());

  r.engine->replace_display(10, 12, 2560, 1440);
  // Display 12 takes over the list position of 10 and, as checked below, its monitor with key 1.
  // Only the display behind the monitor changes.
  EXPECT_EQ(r.engine->displays(), (std::vector<ShownDisplay>{{12, 2560, 1440}, {11, 1920, 1080}}));
  EXPECT_EQ(r.fake.stops(), std::vector<std::uint32_t>{10});
  EXPECT_EQ(r.fake.starts().back().display, 12u);
  EXPECT_FALSE(r.engine->needs().contains(10));
  EXPECT_EQ(r.engine->space().monitor_of_display(12)->key, 1u);

  r.engine->remove_display(11);
  EXPECT_EQ(r.engine->displays(), (std::vector<ShownDisplay>{{12, 2560, 1440}}));
  EXPECT_EQ(r.fake.stops(), (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(r.engine->space().monitor_of_display(11), nullptr);
  EXPECT_FALSE(r.engine->needs().contains(11));
  EXPECT_FALSE(r.engine->pixels().contains(11));
  // A display not shown: nothing to remove, the arrangement still follows.
  r.engine->remove_display(40);
  // The three are the replacement of 10 by 12, the removal of 11 and the removal of 40. Replacing
  // the unknown display 30 added none, so the two calls differ for a display that is not shown.
  EXPECT_EQ(r.screens.arranged.size(), arranged + 3);

  r.frame();
  ASSERT_EQ(r.engine->compositor().tiles().tiles().size(), 1u);
  EXPECT_EQ(r.engine->compositor().tiles().tiles()[0].display, 12u);
  EXPECT_EQ(r.engine->arrangement().size(), 1u);
  EXPECT_EQ(r.engine->arrangement()[0].display, 12u);
}

TEST(Engine, FollowSpaceAnchorsOnTheBuiltInDisplayElseOnTheMainOne) {
  struct Case {
    // Says whether display 5 is built in. If so its 1280 x 800 bounds are the anchor, otherwise
    // the 3000 x 1200 bounds of main display 1 are.
    bool built_in;
    dl::Anchor anchor;
  } cases[] = {{true, {1280, 800}}, {false, {3000, 1200}}};
  std::vector<std::vector<std::int32_t>> xs;
  for (const Case& c : cases) {
    EngineRig r({10, 11});
    ASSERT_TRUE(r.ok());
    // Display 11 has no bounds: it is laid out at its listed pixel size.
    r.screens.bounds.erase(11);
    r.screens.entries.push_back({5, c.built_in});
    r.screens.bounds[5] = {0, 0, 1280, 800};
    r.screens.bounds[1] = {0, 0, 3000, 1200};
    // The constructor arranged with the old bounds, so this second call is needed to pick up the
    // changes above.
    r.engine->follow_space();

    // The expected positions come from the layout function itself, fed with the space's angles.
    // The test thus checks which anchor, sizes and order the engine hands over, not the layout's
    // arithmetic.
    std::vector<dl::Placed> placed;
    for (const std::uint32_t d : {10u, 11u}) {
      const auto a = r.engine->space().angular(d).value();
      placed.push_back({1920, 1080, a.yaw, a.pitch, a.width, a.height, d});
    }
    dl::Anchor anchor = c.anchor;
    FakeDisplays::Arrange want;
    for (const dl::Origin& o : dl::layout_on(placed, anchor)) {
      want.ids.push_back(o.id);
      want.xs.push_back(static_cast<std::int32_t>(o.x));
      want.ys.push_back(static_cast<std::int32_t>(o.y));
    }
    ASSERT_FALSE(r.screens.arranged.empty());
    EXPECT_EQ(r.screens.arranged.back(), want) << c.built_in;
    xs.push_back(r.screens.arranged.back().xs);
  }
  // Without this, the test could not tell the anchors apart if both happened to lead to the same
  // positions.
  EXPECT_NE(xs[0], xs[1]);  // the two anchors place the displays apart
}

// A clock that reads the given times in turn.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(std::vector<std::uint64_t> times) : times_(std::move(times)) {}
  // Once the times run out, the last one repeats. The list needs at least one entry: with none,
  // at() throws.
  std::uint64_t now_ns() override { return times_.at(std::min(next_++, times_.size() - 1)); }
  // Returns at once, so no test waits in real time.
  void sleep_ns(std::uint64_t) override {}

 private:
  std::vector<std::uint64_t> times_;
  std::size_t next_ = 0;
};

TEST(Engine, PrepareDisplaysLinesThemUpStartsThemAndPrintsItsTime) {
  struct Case {
    std::vector<ShownDisplay> displays;
    // Nanoseconds, read at the start and at the end. The printed time is cut to whole
    // milliseconds: 1'007'900'000 - 1'000'000'000 is 7.9 ms and prints as 7. The times are
    // unsigned, so a plain subtraction would wrap to a huge number when the clock goes back.
    std::vector<std::uint64_t> times;
    // The displays stand in a row centred on x = 0 with their bottoms at y = 0. Widths 1920 and
    // 1280 make 3200, so the first starts at -1600 and the second at -1600 + 1920 = 320, with tops
    // at -1080 and -720. With no displays nothing is arranged.
    std::vector<FakeDisplays::Arrange> arranged;
    std::vector<std::uint32_t> started;
    std::string line;
  } cases[] = {
      {{}, {5'000'000, 5'000'000}, {}, {}, "[quon][displays] TOTAL prepare: 0 ms\n"},
      {{{10, 1920, 1080}, {11, 1280, 720}},
       {1'000'000'000, 1'007'900'000},
       {{{10, 11}, {-1600, 320}, {-1080, -720}}},
       {10, 11},
       "[quon][displays] TOTAL prepare: 7 ms\n"},
      // A clock that went back reads as no time.
      {{{10, 1920, 1080}},
       {9'000'000, 1'000'000},
       {{{10}, {-960}, {-1080}}},
       {10},
       "[quon][displays] TOTAL prepare: 0 ms\n"},
  };
  for (const Case& c : cases) {
    FakeCapture fake;
    quon_render::os::Registry registry(fake.port());
    FakeDisplays screens;
    screens.bounds[10] = {0, 0, 1920, 1080};
    screens.bounds[11] = {1920, 0, 1280, 720};
    StepClock clock(c.times);
    // gtest allows one stdout capture at a time, so it is ended right after the call, before the
    // next case begins another.
    testing::internal::CaptureStdout();
    const std::vector<ShownDisplay> got = Engine::prepare_displays(
        c.displays, screens.port(), quon_render::os::capture::OsDisplayCapture(registry), clock);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(got, c.displays);
    EXPECT_EQ(screens.arranged, c.arranged);
    std::vector<std::uint32_t> started;
    for (const FakeCapture::Start& s : fake.starts()) started.push_back(s.display);
    EXPECT_EQ(started, c.started);
    // The capture object passed in was a temporary and is gone by now, yet the captures it started
    // go on running.
    EXPECT_EQ(fake.running(), c.started.size());
  }
}

TEST(Engine, DroppingTheEngineStopsEveryCapture) {
  EngineRig r({10, 11});
  ASSERT_TRUE(r.ok());
  // Captures 10 and 11 were started by the rig before the engine existed, 12 by the engine. All
  // three must stop when it goes.
  r.engine->add_display(12, 1280, 720, 3);
  r.frame();
  EXPECT_EQ(r.fake.running(), 3u);
  // The fakes and the registry outlive the engine, so they can be read below. The rig's frame()
  // must not be called any more.
  r.engine.reset();
  EXPECT_EQ(r.fake.stops(), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(r.fake.running(), 0u);
  EXPECT_TRUE(r.registry.displays().empty());
}

TEST(Engine, AFrameWithoutMonitorsDrawsOnlyTheOverlay) {
  EngineRig r({});
  ASSERT_TRUE(r.ok());
  sr::Scene overlay;
  // The rectangle is x, y, width and height, so the panel covers 100 to 300 across and 100 to 200
  // down. The same area is registered as a hit target.
  overlay.draws.push_back(sr::PanelDraw{0, 0, 0, {100, 100, 200, 100}, {0.0f, 0.8f, 0.6f, 1.0f}, {}, {}});
  overlay.hits.push_back(sr::Hittable{"panel", 100, 100, 200, 100});
  const FrameOut out = r.frame({0, 0, 0}, {{0, 0}, 0, kArrangeOff}, overlay);
  EXPECT_TRUE(out.presented);
  EXPECT_TRUE(out.windows.empty());
  EXPECT_TRUE(r.fake.configures().empty());
  EXPECT_TRUE(r.fake.starts().empty());

  quon_render::gl_fixture::Picture p;
  p.width = kW;
  p.height = kH;
  p.rgba = r.surface().read_rgba();
  EXPECT_TRUE(quon_render::gl_fixture::write_png("engine-overlay-only", p.rgba, kW, kH));
  // The centre of the panel. Its colour of 0, 0.8 and 0.6 is about 0, 204 and 153 out of 255, and
  // the bounds leave some room around that.
  const auto inside = p.at(200, 150);
  EXPECT_LT(inside[0], 10);
  EXPECT_GT(inside[1], 180);
  EXPECT_GT(inside[2], 130);
  // Outside the panel the picture is the opaque black background.
  EXPECT_EQ(p.at(400, 300), (std::array<int, 4>{0, 0, 0, 255}));

  // The same overlay again: nothing changed, nothing presented.
  EXPECT_FALSE(r.frame({0, 0, 0}, {{0, 0}, 0, kArrangeOff}, overlay).presented);
}

}  // namespace
