/*
 * Builds one frame of what is drawn above the monitors as a single scene. build_overlays starts
 * the scene with the arrange bar's draws and hit targets, then adds the hover frame, the cursor,
 * the guide and the notice, so list order is drawing order. The guide and the notice come as
 * nodes, which sr::reconcile turns into scenes for append to join on. What must survive a frame
 * lives with the caller, in GuideState, SpaceState and bar_pressed. update_guide has to run before
 * guide_frame, so that a guide created in this frame is also drawn in it.
 */
#include "space/overlays.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "base/text.hpp"
#include "quon_os/raster.hpp"
#include "vorta/widgets/toast.hpp"

namespace quon_app_lib::space {
namespace {

namespace sr = quon_render::scene_render;

struct NoticeTexts {
  // The index is the code language_code returns, so both must keep the same order.
  std::array<std::string_view, 5> texts;  // en, es, ja, zh, ko
  std::string_view icon;
};

// In NoticeKind order.
constexpr std::array<NoticeTexts, 4> kNotices{{
    {{"Switching to Space…", "Cambiando a Espacio…", "空間に切り替え中…", "正在切换到空间…", "공간으로 전환하는 중…"},
     "dot.viewfinder"},
    {{"Switching to Screen…", "Cambiando a Pantalla…", "スクリーンに切り替え中…", "正在切换到屏幕…",
      "스크린으로 전환하는 중…"},
     "dot.viewfinder"},
    {{"The screen is full: close a monitor, or switch to Space to have more",
      "La pantalla está llena: cierra un monitor o cambia a Espacio para tener más",
      "画面がいっぱいです：モニターを閉じるか、スペースに切り替えてください",
      "屏幕已满：请关闭一个显示器，或切换到空间模式以添加更多",
      "화면이 가득 찼어요: 모니터를 닫거나, 공간으로 전환해서 더 추가하세요"},
     "plus"},
    {{"Set the glasses to Follow with their button", "Pon las gafas en Seguir con su botón",
      "メガネのボタンで「追従」に切り替えてください", "请用眼镜上的按钮切换到“跟随”",
      "안경 버튼으로 '따라가기'로 바꿔 주세요"},
     "dot.viewfinder"},
}};

// The preferred language as the 32-byte buffer of the platform call holds it: at most 31 bytes, up to the
// first NUL.
constexpr std::size_t kLanguageBuffer = 32;

sr::Rgba amber(float alpha) { return {255.0f / 255.0f, 180.0f / 255.0f, 84.0f / 255.0f, alpha}; }

// Takes `from` by value so its elements can be moved out; the order within each list is kept.
void append(sr::Scene& to, sr::Scene from) {
  for (sr::Draw& d : from.draws) to.draws.push_back(std::move(d));
  for (sr::Hittable& h : from.hits) to.hits.push_back(std::move(h));
}

// Creates or replaces the guide as the replay request, the show flag and the first frames say.
void update_guide(const OverlayInput& in, SpaceState& state, GuideState& g) {
  // The request is taken whatever follows: without glasses it is dropped, not kept for a later
  // frame.
  const bool replay = state.guide_replay;
  state.guide_replay = false;
  // Head use, display count and language reach the guide only here; frame() is not given them
  // again.
  const auto make = [&] { g.guide.emplace(in.head_in_use, in.displays, in.lang); };
  if (replay && g.glasses_present) {
    g.guide.reset();
    if (g.first_frames) {
      make();
    } else {
      // Too early to draw, so the request is kept as the show flag, which the branch below honours
      // once the first frames are there.
      g.show = true;
    }
  } else if (g.show && g.first_frames) {
    make();
    // Cleared so the guide is built once; left set, it would restart on every frame.
    g.show = false;
  }
}

// One guide frame; its scene is appended to `out`.
void guide_frame(const OverlayInput& in, GuideState& g, OverlayOutput& out) {
  namespace guide = quon_render::guide;
  if (!g.guide) return;
  const std::optional<quon_os::pointer::On> on = in.pointer_on ? in.pointer_on() : std::nullopt;
  guide::GuideInput gi;
  // Display 0 counts as being on no display.
  gi.pointer_on = on && on->display != 0;
  gi.pointer_display = on ? on->display : 0;
  if (in.last) gi.monitors = in.last->windows;
  gi.view_width = in.width;
  gi.view_height = in.height;
  gi.now = in.ms;
  gi.arranging = in.bar_pointer.arrange != quon_render::arrange_bar::kNotArranging;
  gi.arranged = g.mark;
  const guide::GuideView view = g.guide->frame(gi);
  // The guide sees a layout change in exactly one frame, so the mark is cleared once frame() has
  // had it.
  g.mark = false;

  const auto steps = g.guide->steps();
  const std::size_t pos = g.guide->pos();
  // The bound is tested before indexing because pos may lie past the last step. `prompted` belongs
  // to GuideState, not to the guide, so a replayed guide does not ask again.
  if (pos < steps.size() && steps[pos] == guide::Step::ArrangeStep && !in.tap_running && !g.prompted) {
    out.ask_accessibility = true;
    g.prompted = true;
  }
  if (std::holds_alternative<guide::Over>(view)) {
    // The ending frame draws nothing of the guide, and with the guide gone later frames return at
    // the top.
    g.guide.reset();
    out.guide_ended = true;
    return;
  }
  // guide_scene needs something callable; without a measurer each text counts as 0 wide.
  const quon_render::space::Measure measure =
      in.guide_measure ? in.guide_measure : quon_render::space::Measure([](std::string_view, float) { return 0.0f; });
  const auto nodes = guide::guide_scene(view, in.lang, measure, in.width, in.height);
  append(out.scene, sr::reconcile(nodes));
}

}  // namespace

// "es-MX" gives 1 because its third byte '-' starts a character, and so does "eso", since only two
// bytes are compared. The comparison is case-sensitive: "ES" gives 0.
std::uint8_t language_code(std::string_view preferred) {
  const std::size_t nul = preferred.find('\0');
  if (nul != std::string_view::npos) preferred = preferred.substr(0, nul);
  // The cut counts bytes and may split a character, so the UTF-8 conversion comes after it.
  if (preferred.size() > kLanguageBuffer - 1) preferred = preferred.substr(0, kLanguageBuffer - 1);
  const std::string code = base::utf8_lossy(preferred);
  // UTF-8 continuation bytes have the top bits 10. If the third byte is one, the second byte
  // belongs to a longer character and the tag does not start with two whole ones.
  const bool two = code.size() == 2 || (code.size() > 2 && (static_cast<unsigned char>(code[2]) & 0xC0) != 0x80);
  if (!two) return 0;
  const std::string_view first = std::string_view(code).substr(0, 2);
  if (first == "es") return 1;
  if (first == "ja") return 2;
  if (first == "zh") return 3;
  if (first == "ko") return 4;
  return 0;
}

// A width of 1280 gives about 0.67; 1920 and 3840 both give 1, so overlays shrink on small views
// but do not grow on large ones.
float view_scale(float view_width) { return std::fmin(view_width, 1920.0f) / 1920.0f; }

// The kind indexes the table unchecked, so NoticeKind and kNotices must grow together. The
// returned views point at string literals and stay valid.
Notice notice(NoticeKind kind, std::uint8_t lang) {
  const NoticeTexts& n = kNotices[static_cast<std::size_t>(kind)];
  return {n.texts[lang < n.texts.size() ? lang : 0], n.icon};
}

// pending_switch holds the target, so the first test asks whether a switch is pending and the
// second which way it goes. Deadlines are exclusive: at now_ns equal to the deadline the notice is
// gone.
std::optional<NoticeKind> current_notice(const SpaceState& state, std::uint64_t now_ns) {
  if (state.pending_switch) return *state.pending_switch ? NoticeKind::SwitchingToSpace : NoticeKind::SwitchingToScreen;
  if (state.screen_full_until && now_ns < *state.screen_full_until) return NoticeKind::ScreenFull;
  if (state.follow_hint_until && now_ns < *state.follow_hint_until) return NoticeKind::FollowHint;
  return std::nullopt;
}

// A true current_kind selects the Space list, false the screen list. With room() at 3, two entries
// leave room and three do not.
bool can_add(const quon_render::monitors::Monitors& monitors) {
  const auto& list = monitors.current_kind() ? monitors.saved.monitors : monitors.saved.screen;
  return list.size() < monitors.room();
}

std::optional<sr::PanelDraw> hovered_frame(const quon_render::engine::FrameOut& last) {
  if (!last.pointed) return std::nullopt;
  for (const quon_render::space::WindowOut& w : last.windows) {
    if (w.display != *last.pointed) continue;
    const auto& c = w.tile.corners;
    // The minimum and maximum run over all four corners because a tilted window has no side
    // parallel to the axes. Corner x values 100, 500, 520 and 90 give x0 = 90 and a width of 430.
    const float x0 = std::fmin(std::fmin(c[0].x, c[1].x), std::fmin(c[2].x, c[3].x));
    const float x1 = std::fmax(std::fmax(c[0].x, c[1].x), std::fmax(c[2].x, c[3].x));
    const float y0 = std::fmin(std::fmin(c[0].y, c[1].y), std::fmin(c[2].y, c[3].y));
    const float y1 = std::fmax(std::fmax(c[0].y, c[1].y), std::fmax(c[2].y, c[3].y));
    sr::PanelDraw p;
    p.radius = w.tile.radius_px;
    p.border = 4;
    p.glow_radius = 24;
    p.rect = {x0, y0, x1 - x0, y1 - y0};
    p.fill = amber(0.08f);
    p.border_colour = amber(1.0f);
    p.glow_colour = amber(0.45f);
    return p;
  }
  return std::nullopt;
}

// Each radius is half its square's side, which makes both panels circles. At s = 1 and x = 100 the
// ring spans 83.5 to 116.5 and the disc 85 to 115, so the dark ring reaches 1.5 beyond the white
// disc. The ring comes first so that the disc is drawn over it.
std::array<sr::PanelDraw, 2> cursor_panels(float x, float y, float s) {
  sr::PanelDraw ring;
  ring.radius = 16.5f * s;
  ring.border = 1.5f * s;
  ring.glow_radius = 0;
  ring.rect = {x - 16.5f * s, y - 16.5f * s, 33.0f * s, 33.0f * s};
  ring.fill = {0, 0, 0, 0};
  ring.border_colour = {0, 0, 0, 0.2f};
  ring.glow_colour = {0, 0, 0, 0};
  sr::PanelDraw disc;
  disc.radius = 15.0f * s;
  disc.border = 2.0f * s;
  disc.glow_radius = 10.0f * s;
  disc.rect = {x - 15.0f * s, y - 15.0f * s, 30.0f * s, 30.0f * s};
  disc.fill = {1, 1, 1, 0.2f};
  disc.border_colour = {1, 1, 1, 0.92f};
  disc.glow_colour = {1, 1, 1, 0.22f};
  return {ring, disc};
}

OverlayOutput build_overlays(const OverlayInput& in, SpaceState& state, GuideState& guide, bool& bar_pressed) {
  namespace bar = quon_render::arrange_bar;
  OverlayOutput out;
  const float s = view_scale(in.width);

  // The arrange bar starts the list.
  bar::ArrangeBar b;
  // The layout only counts when the screen kind is available; otherwise the bar gets kOneKind.
  const std::uint8_t mode = in.screen_capable ? (in.layout ? bar::kSpaceKind : bar::kScreenKind) : bar::kOneKind;
  b.frame(bar_pressed, in.bar_pointer.position[0], in.bar_pointer.position[1], in.bar_pointer.arrange,
          can_add(state.monitors), mode, in.width);
  out.scene.draws = std::move(b.draws);
  out.scene.hits = std::move(b.hits);
  out.over_bar = b.over;
  out.action = b.clicked;

  if (in.last) {
    if (auto frame = hovered_frame(*in.last)) out.scene.draws.emplace_back(*frame);
  }

  if (in.bar_pointer.arrange != bar::kNotArranging) {
    for (const sr::PanelDraw& p : cursor_panels(in.cursor[0], in.cursor[1], s)) out.scene.draws.emplace_back(p);
  }

  update_guide(in, state, guide);
  guide_frame(in, guide, out);

  if (const auto kind = current_notice(state, in.now_ns)) {
    const Notice n = notice(*kind, in.lang);
    // The text must be measured at the size it is drawn with, so the width and the 1.3 factor
    // below both start from f.
    const float f = 28.0f * s;
    const double measured = in.measure_notice ? in.measure_notice(n.text, f) : quon_os::raster::measure_text(n.text, f);
    const auto nodes = vorta::widgets::toast::toast_scene(n.text, n.icon, vorta::scene::Color{0},
                                                          static_cast<float>(measured), 1.3f * f, in.width, s);
    append(out.scene, sr::reconcile(nodes));
  }
  return out;
}

}  // namespace quon_app_lib::space
