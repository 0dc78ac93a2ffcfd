/*
 * Drives a Guide with made-up monitors, frame by frame, and checks each answer; then checks the
 * nodes that guide_scene builds from such answers. A FrameCase pairs a frame's state with its
 * expected view, input turns it into a GuideInput, and run feeds a list of them to one Guide, so a
 * frame's result depends on the frames before it. Shifting the monitors sideways stands for a turn
 * of the head. The scene tests give views straight to guide_scene with simple text measures, so
 * that the expected widths can be worked out by hand.
 */
#include "quon_render/guide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace quon_render::guide;
using quon_render::space::WindowOut;
using vorta::scene::Rect;
using vorta::scene::SceneNode;

constexpr float kGuideW = 1920;
constexpr float kGuideH = 1080;

// A monitor whose tile quad is the axis-aligned rectangle r.
WindowOut monitor(std::uint32_t display, Rect r) {
  WindowOut m;
  m.display = display;
  m.key = display;
  m.tile.visible = true;
  // The corners go round from the top left through the top right. For kRight they are (1400, 240),
  // (2000, 240), (2000, 840) and (1400, 840).
  m.tile.corners = {{{r.x, r.y}, {r.x + r.w, r.y}, {r.x + r.w, r.y + r.h}, {r.x, r.y + r.h}}};
  return m;
}

// One frame of a scripted run: the monitors, the pointer and the chord, and what the guide must answer.
struct FrameCase {
  // The cases below fill these fields by position, so their order must not change without changing
  // the cases too.
  std::vector<WindowOut> monitors;
  std::optional<std::uint32_t> pointer;  // the display under the pointer
  // The chord is held but nothing is settled yet: the arrange step then shows half progress, and
  // falls back to 0 on release.
  bool arranging = false;
  // Ends the arrange step, whether or not arranging is set in the same frame.
  bool arranged = false;
  GuideView expect;
};

GuideInput input(const FrameCase& f, std::uint64_t now) {
  GuideInput in;
  // Display 0 stands in when there is no pointer, so pointer_on is what tells the two situations
  // apart.
  in.pointer_on = f.pointer.has_value();
  in.pointer_display = f.pointer.value_or(0);
  in.monitors = f.monitors;
  in.view_width = kGuideW;
  in.view_height = kGuideH;
  in.now = now;
  in.arranging = f.arranging;
  in.arranged = f.arranged;
  return in;
}

// A frame's input without an expectation.
FrameCase bare(std::vector<WindowOut> monitors, std::optional<std::uint32_t> pointer = std::nullopt,
               bool arranging = false, bool arranged = false) {
  // Hidden only fills the expectation field; callers pass the result to input, which does not read
  // it.
  return {std::move(monitors), pointer, arranging, arranged, Hidden{}};
}

// Frames are 1 ms apart from 1000 and share one Guide. A mismatch does not stop the loop, so one
// wrong frame can make later ones fail too: look at the lowest index first.
void run(Guide& g, const std::vector<FrameCase>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(g.frame(input(frames[i], 1000 + i)), frames[i].expect) << "frame " << i;
  }
}

// side is 1 for a neighbour on the right and 0 for one on the left.
Showing show(std::uint32_t number, std::uint32_t count, Step step, std::uint8_t side, float progress,
             std::optional<Rect> target = std::nullopt) {
  return Showing{number, count, step, side, progress, target};
}

// The view centre is (960, 540).
const Rect kCentre{660, 240, 600, 600};  // holds the centre
const Rect kRight{1400, 240, 600, 600};  // centre (1700, 540): 740 px from the view centre
// Its centre is 1060 px from the view centre, further away than that of kRight.
const Rect kLeft{-400, 240, 600, 600};   // centre (-100, 540)

// A negative dx is a head turning right: the monitors slide left across the view.
Rect moved(Rect r, float dx) { return {r.x + dx, r.y, r.w, r.h}; }

TEST(GuideSteps, StepsByMonitorCountAndHeadTracking) {
  using enum Step;
  // The look step needs head tracking and at least two monitors, the mouse step needs two
  // monitors, and the arrange step is there in each case. Six monitors give the same steps as two.
  struct Case {
    bool look;
    std::size_t monitors;
    std::vector<Step> steps;
  } cases[] = {
      {true, 0, {ArrangeStep}},
      {true, 1, {ArrangeStep}},
      {false, 1, {ArrangeStep}},
      {false, 2, {MouseStep, ArrangeStep}},
      {true, 2, {LookStep, MouseStep, ArrangeStep}},
      {true, 6, {LookStep, MouseStep, ArrangeStep}},
  };
  for (const Case& c : cases) {
    Guide g(c.look, c.monitors, 0);
    EXPECT_EQ(std::vector<Step>(g.steps().begin(), g.steps().end()), c.steps) << c.look << " " << c.monitors;
    // A new guide stands at its first step with side 1 and no target; a target is chosen by a
    // frame, not by the constructor.
    EXPECT_EQ(g.pos(), 0u);
    EXPECT_EQ(g.side(), 1);
    EXPECT_FALSE(g.finished());
    EXPECT_FALSE(g.has_target());
  }
}

TEST(GuideSteps, OneMonitorShowsTheArrangeStepAsOneOfOne) {
  Guide g(true, 1, 0);
  run(g, {
             {{monitor(1, kCentre)}, 1, false, false, show(1, 1, Step::ArrangeStep, 1, 0)},
             {{monitor(1, kCentre)}, 1, true, false, show(1, 1, Step::ArrangeStep, 1, 0.5f)},
         });
  // The view of a later frame goes on into guide_scene, so the counter is checked from the guide's
  // state to the drawn text.
  const GuideView v = g.frame(input(bare({monitor(1, kCentre)}), 5000));
  const std::vector<SceneNode> scene = guide_scene(
      v, 0, [](std::string_view, float) { return 10.0f; }, kGuideW, kGuideH);
  const auto count = std::find_if(scene.begin(), scene.end(), [](const SceneNode& n) { return n.id == "guide.count"; });
  ASSERT_NE(count, scene.end());
  EXPECT_EQ(count->kind.get<vorta::scene::Text>()->text, "1 of 1");
}

// Look, mouse and arrange in a row: the head turns towards the right monitor, looks further away, reaches it;
// the mouse step keeps that monitor; the chord's state drives the arrange step; the summary runs out.
TEST(GuideSteps, ThreeStepsFrameByFrame) {
  Guide g(true, 2, 0);
  // Both monitors shift together, as they do when the head turns. With dx = -370 the right one's
  // centre is 370 px away, so progress is 1 - 370 / 740 = 0.5; with dx = -500 it spans x 900 to
  // 1500 and holds 960, which ends the look step.
  const auto at = [](float dx) { return std::vector{monitor(1, moved(kCentre, dx)), monitor(2, moved(kRight, dx))}; };
  run(g, {
             {at(0), std::nullopt, false, false, show(1, 3, Step::LookStep, 1, 0, kRight)},
             // Half the way: the right monitor's centre is 370 px from the view centre.
             {at(-370), std::nullopt, false, false, show(1, 3, Step::LookStep, 1, 0.5f, moved(kRight, -370))},
             // Further away than at the start: progress stays at 0.
             {at(200), std::nullopt, false, false, show(1, 3, Step::LookStep, 1, 0, moved(kRight, 200))},
             // The centre inside the right monitor ends the look step; the mouse step points at the same monitor.
             {at(-500), 1, false, false, show(2, 3, Step::MouseStep, 1, 0, moved(kRight, -500))},
             // The pointer reaching another monitor than the target does not end it.
             {at(0), 1, false, false, show(2, 3, Step::MouseStep, 1, 0, kRight)},
             {at(0), 2, false, false, show(3, 3, Step::ArrangeStep, 1, 0)},
             {at(0), 2, true, false, show(3, 3, Step::ArrangeStep, 1, 0.5f)},
             {at(0), 2, false, false, show(3, 3, Step::ArrangeStep, 1, 0)},
         });
  // The distance taken when the look step chose its target is still there after that step, though
  // the target itself has been dropped.
  EXPECT_EQ(g.start_distance(), 740);
  EXPECT_FALSE(g.has_target());

  const std::vector<Step> all{Step::LookStep, Step::MouseStep, Step::ArrangeStep};
  // The frame that reports the arrangement already answers with the summary, and its time becomes
  // the start of the hold.
  EXPECT_EQ(g.frame(input(bare(at(0), 2, true, true), 20000)), GuideView(AllSet{all}));
  EXPECT_EQ(g.finished(), 20000u);
  // An assert, because the times below are built on this number: 4536 ms is the last moment of the
  // summary and 4537 the first after it.
  ASSERT_EQ(g.hold_ms(), 4537u);
  // The summary shows until hold_ms has passed, with or without monitors, then the guide is over.
  EXPECT_EQ(g.frame(input(bare(at(0)), 20000 + 4536)), GuideView(AllSet{all}));
  EXPECT_EQ(g.frame(input(bare({}), 20000 + 4536)), GuideView(AllSet{all}));
  EXPECT_EQ(g.frame(input(bare(at(0)), 20000 + 4537)), GuideView(Over{}));
  EXPECT_EQ(g.frame(input(bare({}), 90000)), GuideView(Over{}));
}

TEST(GuideSteps, LookStepTargetsAndSides) {
  // In the first case both monitors hold the view centre, and monitor 1, listed first, counts as
  // the watched one although the centre of monitor 2 is nearer (440 px against 460). In the third,
  // monitor 3 is about 502 px away to the left and kRight 740 px to the right, yet the right one
  // is taken. In the fifth, monitor 2 is nearest (340 px), so its neighbour, monitor 1, becomes
  // the target.
  struct Case {
    const char* name;
    // The last case needs two frames to show that the distance is measured anew: the new target's
    // centre is at x = 560, 400 px away. Against the old 740 px progress would be about 0.46; the
    // expected 0 shows that 400 is now the start.
    std::vector<FrameCase> frames;
  } cases[] = {
      {"the centre already inside the neighbour: done on the first frame",
       {{{monitor(1, {0, 240, 1000, 600}), monitor(2, {900, 240, 1000, 600})},
         std::nullopt,
         false,
         false,
         show(2, 3, Step::MouseStep, 1, 0, Rect{900, 240, 1000, 600})}}},
      {"a neighbour to the left gives side 0",
       {{{monitor(1, kLeft), monitor(2, kCentre)},
         std::nullopt,
         false,
         false,
         show(1, 3, Step::LookStep, 0, 0, kLeft)}}},
      {"right wins over a nearer left one",
       {{{monitor(1, {-300, 0, 100, 100}), monitor(2, kCentre), monitor(3, {800, 0, 100, 100}), monitor(4, kRight)},
         std::nullopt,
         false,
         false,
         show(1, 3, Step::LookStep, 1, 0, kRight)}}},
      {"the nearest of two to the right",
       {{{monitor(1, {2500, 240, 600, 600}), monitor(2, kCentre), monitor(3, kRight)},
         std::nullopt,
         false,
         false,
         show(1, 3, Step::LookStep, 1, 0, kRight)}}},
      {"no monitor holds the centre: the nearest is watched",
       {{{monitor(1, {1900, 240, 400, 600}), monitor(2, {1100, 240, 400, 600})},
         std::nullopt,
         false,
         false,
         show(1, 3, Step::LookStep, 1, 0, Rect{1900, 240, 400, 600})}}},
      {"a lone monitor has no neighbour: the look step is skipped",
       {{{monitor(1, kCentre)}, std::nullopt, false, false, show(2, 3, Step::MouseStep, 1, 0, kCentre)}}},
      {"the target vanishes: a new neighbour is chosen, side and distance with it",
       {{{monitor(1, kCentre), monitor(2, kRight)},
         std::nullopt,
         false,
         false,
         show(1, 3, Step::LookStep, 1, 0, kRight)},
        {{monitor(1, kCentre), monitor(3, moved(kLeft, 660))},
         std::nullopt,
         false,
         false,
         show(1, 3, Step::LookStep, 0, 0, moved(kLeft, 660))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 2 given here fixes the steps and so the count of 3, while the frames hold one to four
    // monitors. That is why a lone monitor still reads as step 2 of 3.
    Guide g(true, 2, 0);
    run(g, c.frames);
  }
}

TEST(GuideSteps, LookStepEndsInTheFrameThePointerAlsoReachesTheTarget) {
  // One call to frame can pass more than one step. After the shift by -700 the right monitor spans
  // x 700 to 1300, which holds 960, and the pointer is on it, so the answer goes from step 1
  // straight to step 3.
  Guide g(true, 2, 0);
  run(g, {
             {{monitor(1, kCentre), monitor(2, kRight)}, 1, false, false, show(1, 3, Step::LookStep, 1, 0, kRight)},
             // Looking at the right monitor with the pointer already on it: look and mouse both end at once.
             {{monitor(1, moved(kCentre, -700)), monitor(2, moved(kRight, -700))},
              2,
              false,
              false,
              show(3, 3, Step::ArrangeStep, 1, 0)},
         });
}

TEST(GuideSteps, MouseStepWithoutHeadTracking) {
  // The target is the watched monitor, or its neighbour when the pointer is already on the watched
  // one, since that step would otherwise end at once. In the first case the second frame brings
  // monitor 2 to the centre with the pointer on it, but the target stays monitor 1 and only its
  // rectangle moves. side stays 1 even for a target on the left, as in the second case: the look
  // step is what sets it.
  struct Case {
    const char* name;
    std::vector<FrameCase> frames;
  } cases[] = {
      {"the pointer elsewhere: the watched monitor is the target and stays so",
       {{{monitor(1, kCentre), monitor(2, kRight)},
         std::nullopt,
         false,
         false,
         show(1, 2, Step::MouseStep, 1, 0, kCentre)},
        {{monitor(1, moved(kCentre, -700)), monitor(2, moved(kRight, -700))},
         2,
         false,
         false,
         show(1, 2, Step::MouseStep, 1, 0, moved(kCentre, -700))},
        {{monitor(1, kCentre), monitor(2, kRight)}, 1, false, false, show(2, 2, Step::ArrangeStep, 1, 0)}}},
      {"the pointer on the watched monitor: its neighbour is the target",
       {{{monitor(1, kCentre), monitor(2, kLeft)}, 1, false, false, show(1, 2, Step::MouseStep, 1, 0, kLeft)},
        {{monitor(1, kCentre), monitor(2, kLeft)}, 2, false, false, show(2, 2, Step::ArrangeStep, 1, 0)}}},
      {"the pointer on the only monitor: no target until it leaves",
       {{{monitor(1, kCentre)}, 1, false, false, show(1, 2, Step::MouseStep, 1, 0)},
        {{monitor(1, kCentre)}, std::nullopt, false, false, show(1, 2, Step::MouseStep, 1, 0, kCentre)}}},
      {"the target vanishes: the watched monitor is chosen again",
       {{{monitor(1, kCentre), monitor(2, kRight)},
         std::nullopt,
         false,
         false,
         show(1, 2, Step::MouseStep, 1, 0, kCentre)},
        {{monitor(2, kRight)}, std::nullopt, false, false, show(1, 2, Step::MouseStep, 1, 0, kRight)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guide g(false, 2, 0);
    run(g, c.frames);
  }
}

TEST(GuideSteps, NoMonitorsHidesAndChangesNothing) {
  Guide g(true, 2, 0);
  run(g, {{{monitor(1, kCentre), monitor(2, kRight)},
           std::nullopt,
           false,
           false,
           show(1, 3, Step::LookStep, 1, 0, kRight)}});
  for (int i = 0; i < 2; ++i) {
    // The input has the pointer on the target's display and the arrangement done, which could end
    // steps if monitors were there. Without monitors none of it counts, and the second pass shows
    // that repeating the frame changes nothing either.
    EXPECT_EQ(g.frame(input(bare({}, 2, true, true), 2000)), GuideView(Hidden{}));
    EXPECT_EQ(g.pos(), 0u);
    EXPECT_TRUE(g.has_target());
    EXPECT_EQ(g.target(), 2u);
    EXPECT_EQ(g.start_distance(), 740);
    EXPECT_FALSE(g.finished());
  }
  // Half-way, measured against the distance kept from before.
  run(g, {{{monitor(1, moved(kCentre, -370)), monitor(2, moved(kRight, -370))},
           std::nullopt,
           false,
           false,
           show(1, 3, Step::LookStep, 1, 0.5f, moved(kRight, -370))}});
}

TEST(GuideEnd, HoldIsTheReadingTimeOfTheSummary) {
  // The expected values fit words * 60000 / 238, rounded down: 18 words give 4537.8, so 4537, and
  // 9 words give 2268.9, so 2268. The words are those of the summary title and of one row for each
  // step the guide has, so fewer steps mean a shorter hold.
  struct Case {
    bool look;
    std::size_t monitors;
    std::uint8_t lang;
    std::uint64_t hold;
  } cases[] = {
      {true, 2, 0, 4537},   // 2 + 4 + 5 + 7 words
      {true, 1, 0, 2268},   // 2 + 7
      {false, 2, 0, 3529},  // 2 + 5 + 7
      {true, 1, 1, 2016},   // "Listo" + 7: "·" and "⌃⌥" are words
      {true, 1, 2, 1512},   // 1 + 5: the full-width text holds no white space but ASCII blanks
      {true, 2, 4, 4033},   // 2 + 3 + 4 + 7: "준비 완료" is two words
      {true, 1, 9, 2268},   // an unknown language reads as English
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Guide(c.look, c.monitors, c.lang).hold_ms(), c.hold) << int(c.lang) << " " << c.monitors;
  }
}

TEST(GuideEnd, AllSetUntilHoldThenOver) {
  Guide g(true, 1, 0);
  const std::vector<WindowOut> one{monitor(1, kCentre)};
  // arranged without arranging is enough to finish. The hold counts from this frame at 100, so
  // 2367 still shows the summary and 2368 is over.
  EXPECT_EQ(g.frame(input(bare(one, std::nullopt, false, true), 100)), GuideView(AllSet{{Step::ArrangeStep}}));
  EXPECT_EQ(g.frame(input(bare(one), 100 + 2267)), GuideView(AllSet{{Step::ArrangeStep}}));
  EXPECT_EQ(g.frame(input(bare(one), 100 + 2268)), GuideView(Over{}));
}

// ---- scene ----

// Every character (code point) is half the font size wide.
float half_em(std::string_view text, float size) {
  float n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "⌃⌥" is six bytes
  // but two characters, so it is 28 px wide at size 28.
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  return n * 0.5f * size;
}

const SceneNode& find(const std::vector<SceneNode>& scene, std::string_view id) {
  // Returned for an unknown id, so the caller still gets a valid reference after the failure is
  // recorded. A found node is a reference into the scene, which must outlive it.
  static const SceneNode missing;
  for (const SceneNode& n : scene) {
    if (n.id == id) return n;
  }
  ADD_FAILURE() << "no node " << id;
  return missing;
}

void expect_rect(const SceneNode& n, Rect r) {
  // Compared with a tolerance because the expected values, such as 58.3 or 277.92, have no exact
  // float form.
  EXPECT_NEAR(n.rect.x, r.x, 1e-3f) << n.id;
  EXPECT_NEAR(n.rect.y, r.y, 1e-3f) << n.id;
  EXPECT_NEAR(n.rect.w, r.w, 1e-3f) << n.id;
  EXPECT_NEAR(n.rect.h, r.h, 1e-3f) << n.id;
}

// Position and size scale alike, which fits rectangles measured from the panel's corner.
Rect scaled(Rect r, float s) { return {r.x * s, r.y * s, r.w * s, r.h * s}; }

TEST(GuideScene, ShowingStateGeometryAtTwoScales) {
  // The hint "Turn your head right: …" has 49 characters: T = 49 × 14 = 686 at s = 1.
  struct Case {
    // The panel is 212 + 686 = 898 wide and centred: (1920 - 898) / 2 = 511. Its bottom stays 120
    // px above the view's: 1080 - 778 - 182 = 120. The view of twice the size keeps s = 1, so the
    // panel only moves, while the half-size view halves everything, the gap included.
    float view_w, view_h, s;
    Rect panel;
  } cases[] = {
      {1920, 1080, 1, {511, 778, 898, 182}},
      {3840, 2160, 1, {1471, 1858, 898, 182}},
      {960, 540, 0.5f, {255.5f, 389, 449, 91}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view_w);
    const Rect target{100, 200, 300, 400};
    const std::vector<SceneNode> scene =
        guide_scene(show(2, 3, Step::LookStep, 1, 0.5f, target), 0, half_em, c.view_w, c.view_h);
    std::vector<std::string> ids;
    for (const SceneNode& n : scene) ids.push_back(n.id);
    // Comparing the whole list checks the order of the nodes as well as their presence.
    EXPECT_EQ(ids, (std::vector<std::string>{"guide.target", "guide", "guide.track", "guide.progress", "guide.glyph",
                                             "guide.count", "guide.text"}));
    const float s = c.s;
    const SceneNode& t = find(scene, "guide.target");
    EXPECT_EQ(t.parent, "");
    // The target's rectangle is already in view pixels, so it is the same at each scale; two of
    // its panel values do scale.
    expect_rect(t, target);
    EXPECT_EQ(t.kind, vorta::scene::NodeKind(
                          vorta::scene::Panel{0.06f, 12 * s, 4 * s, vorta::scene::kAmber, vorta::scene::kAmber}));
    const SceneNode& panel = find(scene, "guide");
    EXPECT_EQ(panel.parent, "");
    expect_rect(panel, c.panel);
    EXPECT_EQ(panel.kind, vorta::scene::NodeKind(
                              vorta::scene::Panel{1, 40 * s, 1, vorta::scene::kBlueGrey82, vorta::scene::kWhite14}));
    for (const SceneNode& n : scene) {
      if (n.id != "guide" && n.id != "guide.target") {
        EXPECT_EQ(n.parent, "guide") << n.id;
      }
      EXPECT_EQ(n.opacity, 1) << n.id;
    }
    // Child rectangles are relative to the panel: the track sits at 34 while the panel itself is
    // at 511. The ring spans 34 to 148 and is centred on 91, half of 182, as are the glyph (63.5 +
    // 27.5) and the two text lines taken together (58.3 to 123.7).
    expect_rect(find(scene, "guide.track"), scaled({34, 34, 114, 114}, s));
    expect_rect(find(scene, "guide.progress"), scaled({34, 34, 114, 114}, s));
    expect_rect(find(scene, "guide.glyph"), scaled({63.5f, 63.5f, 55, 55}, s));
    expect_rect(find(scene, "guide.count"), scaled({178, 58.3f, 686, 24.7f}, s));
    expect_rect(find(scene, "guide.text"), scaled({178, 87.3f, 686, 36.4f}, s));

    const auto* glyph = find(scene, "guide.glyph").kind.get<vorta::scene::Icon>();
    // Checked before the dereference, so that a missing node or one of another kind ends the test
    // instead of crashing it.
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(*glyph, (vorta::scene::Icon{"eye", 44 * s, vorta::scene::kNearWhite}));
    const auto* count = find(scene, "guide.count").kind.get<vorta::scene::Text>();
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, (vorta::scene::Text{"2 of 3", 19 * s, vorta::scene::kAlignLeft, vorta::scene::kAmber}));
    const auto* text = find(scene, "guide.text").kind.get<vorta::scene::Text>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, (vorta::scene::Text{"Turn your head right: your other monitor is there", 28 * s,
                                         vorta::scene::kAlignLeft, vorta::scene::kNearWhite}));
    const auto* track = find(scene, "guide.track").kind.get<vorta::scene::Arc>();
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(*track, (vorta::scene::Arc{50 * s, 0, 2 * std::numbers::pi_v<float>, 7 * s, vorta::scene::kWhite14, 1}));
    const auto* progress = find(scene, "guide.progress").kind.get<vorta::scene::Arc>();
    ASSERT_NE(progress, nullptr);
    EXPECT_FLOAT_EQ(progress->start, -std::numbers::pi_v<float> / 2);
    // The arc starts at -π/2, and a progress of 0.5 adds half of a full turn: -π/2 + 0.5 * 2π =
    // π/2.
    EXPECT_FLOAT_EQ(progress->end, std::numbers::pi_v<float> / 2);
    EXPECT_EQ(progress->color, vorta::scene::kAmber);
  }
}

TEST(GuideScene, CounterHintAndIconByLanguageAndStep) {
  struct Case {
    Showing view;
    // Language 200 is not a known one and must give the English text. Only the wording of the
    // counter and hint varies with the language; the icon follows the step.
    std::uint8_t lang;
    std::string count;
    std::string hint;
    std::string icon;
  } cases[] = {
      {show(2, 3, Step::MouseStep, 1, 0), 0, "2 of 3", "Move the mouse onto this monitor", "hand.point.up.left"},
      {show(2, 3, Step::MouseStep, 1, 0), 1, "2 de 3", "Lleva el mouse hasta este monitor", "hand.point.up.left"},
      {show(2, 3, Step::MouseStep, 1, 0), 2, "2 / 3", "マウスをこのモニターまで動かしてください", "hand.point.up.left"},
      {show(2, 3, Step::LookStep, 0, 0), 3, "2 / 3", "把头转向左边：另一个显示器在那里", "eye"},
      {show(1, 2, Step::LookStep, 1, 0), 4, "1 / 2", "고개를 오른쪽으로 돌려 보세요: 다른 모니터가 있어요", "eye"},
      {show(3, 3, Step::ArrangeStep, 1, 0), 1, "3 de 3", "Mantén ⌃⌥ y arrastra un monitor para moverlo", "move"},
      {show(1, 1, Step::ArrangeStep, 1, 0), 200, "1 of 1", "Hold ⌃⌥ and drag a monitor to move it", "move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count + " " + c.hint);
    const std::vector<SceneNode> scene = guide_scene(c.view, c.lang, half_em, kGuideW, kGuideH);
    EXPECT_EQ(find(scene, "guide.count").kind.get<vorta::scene::Text>()->text, c.count);
    EXPECT_EQ(find(scene, "guide.text").kind.get<vorta::scene::Text>()->text, c.hint);
    EXPECT_EQ(find(scene, "guide.glyph").kind.get<vorta::scene::Icon>()->name, c.icon);
    // Progress 0 and no target: neither node is there.
    for (const SceneNode& n : scene) {
      EXPECT_NE(n.id, "guide.progress");
      EXPECT_NE(n.id, "guide.target");
    }
  }
}

TEST(GuideScene, CounterWiderThanTheHintSetsTheWidth) {
  // The counter's 6 characters at 19 px are wider than a 2-character hint at 28 px.
  const auto measure = [](std::string_view text, float size) {
    // Tells the two texts apart by length: "2 of 3" has six bytes and the hint does not. The
    // counter gets 6 * 0.5 * 19 = 57 and the hint 2 * 0.5 * 28 = 28.
    return text.size() == 6 ? 6 * 0.5f * size : 2 * 0.5f * size;
  };
  const std::vector<SceneNode> scene = guide_scene(show(2, 3, Step::MouseStep, 1, 0), 0, measure, kGuideW, kGuideH);
  EXPECT_FLOAT_EQ(find(scene, "guide").rect.w, 212 + 57);
  // The hint's box takes the wider width too, although its own text measures 28.
  EXPECT_FLOAT_EQ(find(scene, "guide.text").rect.w, 57);
}

TEST(GuideScene, AllSetGeometryAtTwoScales) {
  struct Case {
    // The width is 51 + 33.6 + 15 + 476 + 51 = 626.6: margin, icon, gap, widest row, margin.
    // Unlike the panel of a step, this one is centred both ways: (1080 - 457.72) / 2 = 311.14.
    float view_w, view_h, s;
    Rect panel;
  } cases[] = {
      {1920, 1080, 1, {646.7f, 311.14f, 626.6f, 457.72f}},
      {960, 540, 0.5f, {323.35f, 155.57f, 313.3f, 228.86f}},
  };
  const std::vector<Step> steps{Step::LookStep, Step::MouseStep, Step::ArrangeStep};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view_w);
    const float s = c.s;
    const std::vector<SceneNode> scene = guide_scene(AllSet{steps}, 0, half_em, c.view_w, c.view_h);
    std::vector<std::string> ids;
    for (const SceneNode& n : scene) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"guide", "guide.track", "guide.progress", "guide.glyph", "guide.title",
                                             "guide.row0.icon", "guide.row0", "guide.row1.icon", "guide.row1",
                                             "guide.row2.icon", "guide.row2"}));
    expect_rect(find(scene, "guide"), c.panel);
    expect_rect(find(scene, "guide.track"), scaled({256.3f, 51, 114, 114}, s));
    expect_rect(find(scene, "guide.progress"), scaled({256.3f, 51, 114, 114}, s));
    expect_rect(find(scene, "guide.glyph"), scaled({285.8f, 80.5f, 55, 55}, s));
    expect_rect(find(scene, "guide.title"), scaled({0, 195, 626.6f, 47.32f}, s));
    // The widest row, "Hold ⌃⌥ to arrange · ⌃⌥R recenters" (34 characters, 476 px), sets the rows' block.
    // Each row's text is as wide as it measures.
    const float row_top[] = {277.92f, 322.72f, 367.52f};
    // At 14 px a character these are 23, 28 and 34 characters.
    const float row_w[] = {322, 392, 476};
    for (int i = 0; i < 3; ++i) {
      const std::string id = "guide.row" + std::to_string(i);
      // The title ends at 195 + 47.32 = 242.32 and the rows begin 30 below, each 44.8 high. The
      // icon is centred in its row, 272.32 + 5.6 = 277.92, and so is the text, 272.32 + 4.2 =
      // 276.52, which is where the 1.4 below comes from.
      expect_rect(find(scene, id + ".icon"), scaled({51, row_top[i], 33.6f, 33.6f}, s));
      expect_rect(find(scene, id), scaled({99.6f, row_top[i] - 1.4f, row_w[i], 36.4f}, s));
    }

    const auto* progress = find(scene, "guide.progress").kind.get<vorta::scene::Arc>();
    ASSERT_NE(progress, nullptr);
    // A full turn from -π/2, so the ring is closed.
    EXPECT_FLOAT_EQ(progress->end, 1.5f * std::numbers::pi_v<float>);
    EXPECT_EQ(find(scene, "guide.glyph").kind.get<vorta::scene::Icon>()->name, "checkmark");
    EXPECT_EQ(*find(scene, "guide.title").kind.get<vorta::scene::Text>(),
              (vorta::scene::Text{"All set", 36.4f * s, vorta::scene::kAlignCentre, vorta::scene::kNearWhite}));
    EXPECT_EQ(*find(scene, "guide.row1").kind.get<vorta::scene::Text>(),
              (vorta::scene::Text{"The mouse moves between them", 28 * s, vorta::scene::kAlignLeft,
                                  vorta::scene::kNearWhite}));
    EXPECT_EQ(*find(scene, "guide.row2.icon").kind.get<vorta::scene::Icon>(),
              (vorta::scene::Icon{"move", 28 * s, vorta::scene::kNearWhite}));
  }
}

TEST(GuideScene, AllSetWithAWideTitleAndHiddenOrOverDrawNothing) {
  // A title wider than the rows sets the panel's width; the rows' block is centred below it.
  const auto measure = [](std::string_view text, float size) { return text == "Listo" ? 800.0f : 0.25f * size; };
  const std::vector<SceneNode> scene = guide_scene(AllSet{{Step::ArrangeStep}}, 1, measure, kGuideW, kGuideH);
  // Row text, gap and icon: 0.25 * 28 = 7, 15 and 33.6, together 55.6. The title's 800 plus two
  // margins of 51 gives 902, so the block starts at (902 - 55.6) / 2 = 423.2.
  const float rows_w = 7 + 15 + 33.6f;
  EXPECT_FLOAT_EQ(find(scene, "guide").rect.w, 902);
  EXPECT_NEAR(find(scene, "guide.row0.icon").rect.x, (902 - rows_w) / 2, 1e-3f);
  EXPECT_EQ(find(scene, "guide.title").kind.get<vorta::scene::Text>()->text, "Listo");
  EXPECT_EQ(find(scene, "guide.row0").kind.get<vorta::scene::Text>()->text, "Mantén ⌃⌥ para acomodar · ⌃⌥R centra");

  // Both states give no nodes at all, not even an empty panel.
  EXPECT_TRUE(guide_scene(Hidden{}, 0, half_em, kGuideW, kGuideH).empty());
  EXPECT_TRUE(guide_scene(Over{}, 0, half_em, kGuideW, kGuideH).empty());
}

}  // namespace
