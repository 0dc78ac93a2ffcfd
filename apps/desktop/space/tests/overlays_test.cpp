// The overlays of one frame, built from scripted frame inputs without a GPU.
#include "space/overlays.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quon_render/arrange_bar.hpp"
#include "quon_render/guide.hpp"
#include "vorta/widgets/toast.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace sp = quon_render::space;
namespace sr = quon_render::scene_render;
namespace monitors = quon_render::monitors;
using space::NoticeKind;

// A tag with an unlisted or incomplete prefix gets code 0, the English one. What follows the two
// bytes need not be a separator, so "esp" gives the same code as "es-ES".
TEST(Language, TheFirstTwoBytesOfATagDecide) {
  const struct {
    std::string tag;
    uint8_t code;
  } cases[] = {
      {"es-ES", 1},
      {"zh-Hans", 3},
      {"zh-CN", 3},
      {"pt-BR", 0},
      {"", 0},
      {"e", 0},
      {"en", 0},
      {"es", 1},
      {"ja", 2},
      {"ko-KR", 4},
      {"esp", 1},
      {"e\xC3\xB1", 0},               // the third byte continues a character
      {"zh\xFF", 3},                  // a bad byte becomes a whole replacement character
      {std::string("es\0ja", 5), 1},  // read up to the first NUL
      {std::string(40, 'k'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(space::language_code(c.tag), c.code);
  }
}

TEST(Notices, TextsAndIconsByLanguage) {
  EXPECT_EQ(space::notice(NoticeKind::SwitchingToSpace, 0).text, "Switching to Space…");
  EXPECT_EQ(space::notice(NoticeKind::SwitchingToScreen, 4).text, "스크린으로 전환하는 중…");
  EXPECT_EQ(space::notice(NoticeKind::ScreenFull, 1).text,
            "La pantalla está llena: cierra un monitor o cambia a Espacio para tener más");
  EXPECT_EQ(space::notice(NoticeKind::ScreenFull, 2).text,
            "画面がいっぱいです：モニターを閉じるか、スペースに切り替えてください");
  EXPECT_EQ(space::notice(NoticeKind::FollowHint, 3).text, "请用眼镜上的按钮切换到“跟随”");
  // Code 9 belongs to no language, and the text falls back to English instead of failing.
  EXPECT_EQ(space::notice(NoticeKind::FollowHint, 9).text, "Set the glasses to Follow with their button");
  EXPECT_EQ(space::notice(NoticeKind::ScreenFull, 3).icon, "plus");
  EXPECT_EQ(space::notice(NoticeKind::FollowHint, 0).icon, "dot.viewfinder");
  // Two kinds share this icon, so an icon alone does not tell which notice is shown.
  EXPECT_EQ(space::notice(NoticeKind::SwitchingToScreen, 0).icon, "dot.viewfinder");
}

// Gives a state with no live displays. With preferred false the Screen list is the one in force,
// with true the Space list, unless a test sets the override.
space::SpaceState make_state(monitors::SavedSpace saved = monitors::SavedSpace::defaults(), bool preferred = false) {
  return space::SpaceState(monitors::Monitors(std::move(saved), preferred), {});
}

// The clock stands at 1000 in every row. A deadline must be later than now to count: 2000 shows,
// 1000 is already over. The first row has all three set and still shows the switch, which has no
// deadline of its own.
TEST(Notices, APendingSwitchComesFirstThenScreenFullThenTheFollowHint) {
  const struct {
    std::optional<bool> pending;
    std::optional<uint64_t> full;
    std::optional<uint64_t> hint;
    std::optional<NoticeKind> shown;
  } cases[] = {
      {true, 2000, 2000, NoticeKind::SwitchingToSpace},
      {false, 2000, std::nullopt, NoticeKind::SwitchingToScreen},
      {std::nullopt, 2000, 2000, NoticeKind::ScreenFull},
      {std::nullopt, 1000, 2000, NoticeKind::FollowHint},  // screen-full expired at now
      {std::nullopt, 999, 1000, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = make_state();
    state.pending_switch = c.pending;
    state.screen_full_until = c.full;
    state.follow_hint_until = c.hint;
    EXPECT_EQ(space::current_notice(state, 1000), c.shown);
  }
}

// The monitor count of the layout in force must stay below the room. Six in Space against a room
// of six says no, three in Screen says yes. A phone of Phone{1, 3} leaves 3 - 1 = 2 places, too
// few for the three already listed, and one with more own displays than places leaves none.
TEST(CanAdd, TheListOfTheLayoutInForceAgainstTheRoom) {
  monitors::SavedSpace six = monitors::SavedSpace::defaults();
  six.monitors.insert(six.monitors.end(), six.monitors.begin(), six.monitors.end());  // 6 in Space, 3 in Screen
  const struct {
    const char* name;
    bool preferred;
    std::optional<bool> active;
    std::optional<monitors::Running> running;
    std::optional<monitors::Phone> phone;
    bool can;
  } cases[] = {
      {"screen, no limit", false, std::nullopt, std::nullopt, std::nullopt, true},
      {"space list full", true, std::nullopt, std::nullopt, std::nullopt, false},
      {"the override picks Screen", true, false, std::nullopt, std::nullopt, true},
      {"the override picks Space", false, true, std::nullopt, std::nullopt, false},
      {"an open Screen of three", false, std::nullopt, monitors::Running{false, 3}, std::nullopt, false},
      {"an open Screen of four", false, std::nullopt, monitors::Running{false, 4}, std::nullopt, true},
      {"a limit above five is six", false, std::nullopt, monitors::Running{true, 9}, std::nullopt, true},
      {"a phone budget of two", false, std::nullopt, std::nullopt, monitors::Phone{1, 3}, false},
      {"a phone budget of three", false, std::nullopt, std::nullopt, monitors::Phone{1, 5}, true},
      {"a phone smaller than the own displays", false, std::nullopt, std::nullopt, monitors::Phone{4, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitors::Monitors m(six, c.preferred);
    // The override, the running space and the phone are set directly, without events, so each row
    // tests can_add on exactly this combination.
    m.active = c.active;
    m.running = c.running;
    m.phone = c.phone;
    EXPECT_EQ(space::can_add(m), c.can);
  }
}

sp::WindowOut overlay_window(uint32_t display, float x, float y, float w, float h, float radius = 0) {
  sp::WindowOut out;
  out.display = display;
  // Corners run from top left to top right, bottom right and bottom left. Index 1 is therefore the
  // top right corner, the one the tilt case below moves.
  out.tile.corners = {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}};
  out.tile.radius_px = radius;
  return out;
}

TEST(HoveredFrame, OnlyAroundAListedWindowOfTheHoveredDisplay) {
  quon_render::engine::FrameOut last;
  last.windows = {overlay_window(3, 0, 0, 10, 10), overlay_window(7, 100, 50, 300, 200, 12)};
  // Corner 1 goes from y 50 to 40 while the bottom stays at 250, so the expected box starts at 40
  // and is 210 high, not 200.
  last.windows[1].tile.corners[1].y = 40;  // a tilted top edge: the box takes the extremes
  EXPECT_EQ(space::hovered_frame(last), std::nullopt);
  // Display 9 is pointed at but has no window in the list, which must give no frame, just as with
  // no pointed display.
  last.pointed = 9;
  EXPECT_EQ(space::hovered_frame(last), std::nullopt);
  last.pointed = 7;
  const auto frame = space::hovered_frame(last);
  // Stops the test before the optional is dereferenced.
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->radius, 12);
  EXPECT_EQ(frame->border, 4);
  EXPECT_EQ(frame->glow_radius, 24);
  EXPECT_TRUE(sr::same(frame->rect, {100, 40, 300, 210}));
  // Fill, border and glow share one colour and differ in alpha alone: 0.08, 1 and 0.45.
  EXPECT_TRUE(sr::same(frame->fill, {1, 180.0f / 255, 84.0f / 255, 0.08f}));
  EXPECT_TRUE(sr::same(frame->border_colour, {1, 180.0f / 255, 84.0f / 255, 1}));
  EXPECT_TRUE(sr::same(frame->glow_colour, {1, 180.0f / 255, 84.0f / 255, 0.45f}));
}

// One frame's inputs with a measurer that gives 10 px per byte at any size.
struct Frame {
  space::OverlayInput in;
  quon_render::engine::FrameOut last;
  Frame(float w, float h) {
    in.width = w;
    in.height = h;
    // The input points at this object's own `last`, so a test fills `last` in place. A copied
    // Frame would still point at the first one's.
    in.last = &last;
    // Deadlines in these tests are measured against this time: a notice due to end at 5000 is
    // still showing.
    in.now_ns = 1000;
    // Bytes are counted, not characters: the "…" at the end of a notice takes three bytes and
    // measures 30 px. The expected toast is built with the same sum, so the two sides agree.
    in.measure_notice = [](std::string_view text, double) { return 10.0 * text.size(); };
    in.guide_measure = [](std::string_view text, float) { return 10.0f * text.size(); };
    // Answers with an empty optional, so no result hangs on where the machine's real pointer is.
    in.pointer_on = [] { return std::optional<quon_os::pointer::On>(); };
  }
  // Puts the arrange pointer and the drawn cursor on the same point with the button up. A test
  // that presses must set kArrangeDown after this call, since each call sets the button back to
  // up.
  void gesture(float x, float y) {
    in.bar_pointer = {{x, y}, true, sp::kArrangeUp};
    in.cursor = {x, y};
  }
};

// Returns the first draw with exactly this text, or null. The pointer reaches into `draws` and
// lasts as long as that vector is unchanged.
const sr::TextDraw* text_of(const std::vector<sr::Draw>& draws, std::string_view text) {
  for (const auto& d : draws) {
    if (const auto* t = d.get<sr::TextDraw>(); t && t->text == text) return t;
  }
  return nullptr;
}

// The scale is the view width over 1920, here 960 / 1920 = 0.5, and it reaches both the cursor and
// the notice.
TEST(Overlays, A960PixelViewDrawsAtHalfScale) {
  Frame f(960, 540);
  f.gesture(400, 300);
  auto state = make_state();
  state.screen_full_until = 5000;
  space::GuideState guide;
  bool pressed = false;
  const auto out = space::build_overlays(f.in, state, guide, pressed);

  const auto expected = space::cursor_panels(400, 300, 0.5f);
  EXPECT_EQ(expected[1].rect.width, 15);  // the disc 15 px across
  // The disc is centred on the pointer: 400 - 7.5 = 392.5 and 300 - 7.5 = 292.5.
  EXPECT_TRUE(sr::same(expected[1].rect, {392.5f, 292.5f, 15, 15}));
  // The first panel is 1.5 px wider than the disc, which leaves a rim of 0.75 px on each side if
  // both share a centre.
  EXPECT_EQ(expected[0].rect.width, 16.5f);
  EXPECT_EQ(expected[1].glow_radius, 5);
  int cursors = 0;
  for (const auto& d : out.scene.draws) {
    // Equality of the whole panel is asked for, so a cursor drawn at another scale or place is not
    // counted.
    if (const auto* p = d.get<sr::PanelDraw>(); p && (*p == expected[0] || *p == expected[1])) ++cursors;
  }
  EXPECT_EQ(cursors, 2);

  const auto* text = text_of(out.scene.draws, space::notice(NoticeKind::ScreenFull, 0).text);
  ASSERT_NE(text, nullptr);
  // The notice text is 28 px at full scale, so half scale gives 14.
  EXPECT_EQ(text->size, 14);
}

// Sets up a frame in which all five parts appear at once, then builds each part separately and
// joins them in the expected order. Comparing the joined list with the real one checks order,
// number and contents together.
TEST(Overlays, TheListRunsBarFrameCursorGuideNotice) {
  Frame f(1920, 1080);
  f.gesture(700, 500);
  f.in.displays = 1;
  f.in.tap_running = true;
  f.last.windows = {overlay_window(7, 600, 300, 700, 400, 8)};
  f.last.pointed = 7;
  auto state = make_state();
  state.pending_switch = false;
  state.guide_replay = true;
  space::GuideState guide;
  // A replay starts on this very frame only because the glasses are present and the first frames
  // have arrived; with either missing, no guide is made.
  guide.glasses_present = true;
  guide.first_frames = true;
  bool pressed = false;
  const auto out = space::build_overlays(f.in, state, guide, pressed);
  EXPECT_FALSE(state.guide_replay);
  ASSERT_TRUE(guide.guide);

  // The parts on their own, in order.
  namespace bar = quon_render::arrange_bar;
  // This bar has its own pressed flag, so building the expected draws does not disturb the state
  // used by the call under test.
  bar::ArrangeBar b;
  bool bar_pressed = false;
  b.frame(bar_pressed, 700, 500, bar::kChordHeld, space::can_add(state.monitors), bar::kOneKind, 1920);
  std::vector<sr::Draw> want = b.draws;
  // The dereference holds because display 7 is both pointed at and listed in `last`.
  want.emplace_back(*space::hovered_frame(f.last));
  for (const auto& p : space::cursor_panels(700, 500, 1)) want.emplace_back(p);
  quon_render::guide::Guide g(false, 1, 0);
  quon_render::guide::GuideInput gi;
  gi.monitors = f.last.windows;
  gi.view_width = 1920;
  gi.view_height = 1080;
  gi.arranging = true;
  const auto guide_draws =
      sr::reconcile(quon_render::guide::guide_scene(g.frame(gi), 0, f.in.guide_measure, 1920, 1080));
  // An empty guide would let the comparison below succeed without showing that the guide has its
  // place in the list.
  ASSERT_FALSE(guide_draws.draws.empty());
  want.insert(want.end(), guide_draws.draws.begin(), guide_draws.draws.end());
  const auto n = space::notice(NoticeKind::SwitchingToScreen, 0);
  // The arguments repeat what the builder must work out: a width of 10 px per byte, a line height
  // of 1.3 * 28 = 36.4 and scale 1 for a view 1920 wide.
  const auto toast = sr::reconcile(vorta::widgets::toast::toast_scene(n.text, n.icon, vorta::scene::Color{0},
                                                                      10.0f * n.text.size(), 1.3f * 28, 1920, 1));
  want.insert(want.end(), toast.draws.begin(), toast.draws.end());
  EXPECT_EQ(out.scene.draws, want);
  // Hits come from the bar, the guide and the toast; the hovered frame and the cursor add none, or
  // the sum would not match.
  EXPECT_EQ(out.scene.hits.size(), b.hits.size() + guide_draws.hits.size() + toast.hits.size());
  EXPECT_FALSE(out.ask_accessibility);  // the tap runs

  // Without a gesture: no bar and no cursor; the hovered frame stays.
  Frame idle(1920, 1080);
  // Copying the contents is enough, as idle.in.last already points at idle.last.
  idle.last = f.last;
  auto quiet = make_state();
  space::GuideState none;
  const auto plain = space::build_overlays(idle.in, quiet, none, pressed);
  ASSERT_EQ(plain.scene.draws.size(), 1u);
  EXPECT_EQ(plain.scene.draws[0], sr::Draw(*space::hovered_frame(f.last)));
  EXPECT_TRUE(plain.scene.hits.empty());
}

TEST(Overlays, TheBarAnswersItsClickAndTheScreenCapableMode) {
  namespace bar = quon_render::arrange_bar;
  Frame f(1920, 1080);
  f.in.screen_capable = true;
  f.in.layout = false;
  auto state = make_state();
  space::GuideState guide;
  bool pressed = false;
  // The first frame serves to lay out the bar, so that the button's place can be read from the
  // hits and not written into the test.
  f.gesture(0, 0);
  const auto first = space::build_overlays(f.in, state, guide, pressed);
  // The mode button is there; press it.
  const sr::Hittable* mode = nullptr;
  for (const auto& h : first.scene.hits) {
    // `mode` points into first.scene.hits, so `first` must stay alive until the click position has
    // been taken.
    if (h.id == "bar:mode") mode = &h;
  }
  ASSERT_NE(mode, nullptr);
  f.gesture(mode->x + mode->width / 2, mode->y + mode->height / 2);
  // Comes after gesture(), which would set the button back to up.
  f.in.bar_pointer.arrange = sp::kArrangeDown;
  // `pressed` is carried from call to call. It was false after the frame with the button up, so
  // this frame is the moment of the press and yields the action.
  const auto click = space::build_overlays(f.in, state, guide, pressed);
  EXPECT_EQ(click.action, bar::kMode);
  EXPECT_TRUE(click.over_bar);
  // The input is the same as before, but `pressed` now remembers the button is down, so holding it
  // gives no second action.
  const auto held = space::build_overlays(f.in, state, guide, pressed);
  EXPECT_EQ(held.action, bar::kNoClick);  // one click per press
}

// Follows a replay request through its outcomes: dropped without glasses, kept as `show` until
// frames arrive, turned into a guide, and finally replacing one that is already running.
TEST(Overlays, TheGuideReplayAndTheFirstFrames) {
  Frame f(1920, 1080);
  f.in.displays = 1;
  f.last.windows = {overlay_window(7, 600, 300, 700, 400)};
  bool pressed = false;

  // No glasses found at the thread's start: dropped.
  {
    auto state = make_state();
    state.guide_replay = true;
    space::GuideState guide;
    guide.first_frames = true;
    space::build_overlays(f.in, state, guide, pressed);
    // The request is used up even though no guide came of it, so it cannot fire later when glasses
    // turn up.
    EXPECT_FALSE(state.guide_replay);
    EXPECT_FALSE(guide.guide);
    EXPECT_FALSE(guide.show);
  }
  // Before the first frames: waits for them.
  auto state = make_state();
  state.guide_replay = true;
  space::GuideState guide;
  guide.glasses_present = true;
  auto out = space::build_overlays(f.in, state, guide, pressed);
  EXPECT_FALSE(guide.guide);
  // `show` keeps the wish across frames, so the guide can still start once first_frames is set.
  EXPECT_TRUE(guide.show);
  EXPECT_TRUE(out.scene.draws.empty());
  guide.first_frames = true;
  out = space::build_overlays(f.in, state, guide, pressed);
  EXPECT_TRUE(guide.guide);
  EXPECT_FALSE(guide.show);
  EXPECT_FALSE(out.scene.draws.empty());

  // A replay replaces a running guide.
  guide.mark = true;  // the one step is done: the summary shows
  // The builder takes the mark and clears it, so one mark completes one step.
  space::build_overlays(f.in, state, guide, pressed);
  ASSERT_TRUE(guide.guide && guide.guide->finished());
  EXPECT_FALSE(guide.mark);
  state.guide_replay = true;
  space::build_overlays(f.in, state, guide, pressed);
  ASSERT_TRUE(guide.guide);
  // A guide that is not finished proves a new one was made, since the old one had already reached
  // its summary.
  EXPECT_FALSE(guide.guide->finished());
}

TEST(Overlays, TheGuideAsksForAccessibilityOnceAndEndsOnce) {
  Frame f(1920, 1080);
  f.in.displays = 1;  // the arrange step only
  f.last.windows = {overlay_window(7, 600, 300, 700, 400)};
  auto state = make_state();
  space::GuideState guide;
  // Setting `show` directly starts the guide without a replay request, and here without
  // glasses_present.
  guide.show = true;
  guide.first_frames = true;
  bool pressed = false;
  int asks = 0;
  int ended = 0;
  const auto run = [&] {
    const auto out = space::build_overlays(f.in, state, guide, pressed);
    // Adding the flags counts them over all frames, so a second request or a second ending shows
    // up as 2.
    asks += out.ask_accessibility;
    ended += out.guide_ended;
    return out;
  };
  run();
  run();
  EXPECT_EQ(asks, 1);
  guide.mark = true;
  f.in.ms = 100;
  run();
  ASSERT_TRUE(guide.guide);
  // The hold time is read from the guide itself, so the boundary frames below follow it if the
  // duration changes.
  const uint64_t hold = guide.guide->hold_ms();
  // The summary was reached at 100, so this is the last millisecond in which the guide must still
  // stand; the next one ends it.
  f.in.ms = 100 + hold - 1;
  run();
  EXPECT_EQ(ended, 0);
  f.in.ms = 100 + hold;
  const auto out = run();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(guide.guide);
  EXPECT_TRUE(out.scene.draws.empty());
  // A replay in the same thread does not ask again.
  state.guide_replay = true;
  // Unlike `show`, a replay needs the glasses to be present.
  guide.glasses_present = true;
  run();
  run();
  EXPECT_TRUE(guide.guide);
  // The request for accessibility is remembered in `guide`, not in the inner guide object, so a
  // new inner guide does not repeat it.
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(ended, 1);
}

}  // namespace
