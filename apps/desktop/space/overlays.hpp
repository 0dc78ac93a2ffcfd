#pragma once
// What the compositor thread draws above the monitors each frame: the arrange bar, a frame around the monitor
// under the world cursor, the world cursor, the onboarding guide and at most one notice, in that order.
//
// Pure over what one frame reads: the caller passes the view size, the pointer, the last frame's output, the
// times and the calls that reach the machine (pointer position, text measuring), and holds the space lock
// while the state's fields are read.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quon_os/x11/pointer.hpp"
#include "quon_render/arrange_bar.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/guide.hpp"
#include "quon_render/monitors.hpp"
#include "quon_render/scene_render.hpp"
#include "quon_render/space.hpp"
#include "space/space.hpp"

namespace quon_app_lib::space {

// The language of the texts drawn in the glasses (0 English, 1 Spanish, 2 Japanese, 3 Chinese, 4 Korean) from
// the first preferred language tag: when the tag is two bytes long, or longer with a character starting at its
// third byte, its first two bytes decide; anything else is English.
std::uint8_t language_code(std::string_view preferred);

// The view scale: min(view width, 1920) / 1920.
float view_scale(float view_width);

enum class NoticeKind : std::uint8_t { SwitchingToSpace, SwitchingToScreen, ScreenFull, FollowHint };

struct Notice {
  std::string_view text;
  std::string_view icon;
};

// The text and icon of a notice in a language (a code above 4 reads as English).
Notice notice(NoticeKind kind, std::uint8_t lang);

// The notice that shows at `now_ns` (the space's clock): a pending switch, else an unexpired screen-full
// notice, else an unexpired follow hint.
std::optional<NoticeKind> current_notice(const SpaceState& state, std::uint64_t now_ns);

// The monitor list of the layout in force has room for one more.
bool can_add(const quon_render::monitors::Monitors& monitors);

// The frame around the monitor under the world cursor: the bounding box of its window's corners in the last
// frame; none when the last frame names no hovered display or lists no window of it.
std::optional<quon_render::scene_render::PanelDraw> hovered_frame(const quon_render::engine::FrameOut& last);

// The world cursor's ring and disc centred on (x, y) at scale s.
std::array<quon_render::scene_render::PanelDraw, 2> cursor_panels(float x, float y, float s);

// The onboarding guide as one compositor thread keeps it.
struct GuideState {
  std::optional<quon_render::guide::Guide> guide;
  bool show = false;             // show the guide once the first frames are there
  bool first_frames = false;     // every tile has had a captured frame
  bool prompted = false;         // the guide asked for the accessibility permission
  bool mark = false;             // the layout changed in the previous frame
  bool glasses_present = false;  // the thread found the glasses' display at its start
};

// What one frame's overlays read besides the space state.
struct OverlayInput {
  float width = 1;
  float height = 1;
  // What the bar gets of the pointer: arrange kNotArranging while no gesture is active.
  quon_render::space::PointerIn bar_pointer;
  std::array<float, 2> cursor{};  // the world cursor
  const quon_render::engine::FrameOut* last = nullptr;
  std::uint64_t ms = 0;      // since the thread started
  std::uint64_t now_ns = 0;  // the space clock, for the notices
  bool tap_running = false;  // the arrange tap runs
  bool head_in_use = false;  // a head tracker exists and the layout is Space
  bool screen_capable = false;
  bool layout = true;        // the engine's: true Space
  std::size_t displays = 0;  // the engine's
  std::uint8_t lang = 0;
  quon_render::space::Measure guide_measure;  // the engine's text measurer
  std::function<double(std::string_view text, double size)> measure_notice;
  std::function<std::optional<quon_os::pointer::On>()> pointer_on;
};

struct OverlayOutput {
  quon_render::scene_render::Scene scene;  // draws and hit targets in drawing order
  std::uint8_t action = quon_render::arrange_bar::kNoClick;
  bool over_bar = false;
  bool guide_ended = false;        // post GuideDone true after the lock is released
  bool ask_accessibility = false;  // emit "quon://needs-permission" "accessibility"
};

// One frame's overlays; takes the state's guide replay request. `bar_pressed` is the bar's memory between frames.
OverlayOutput build_overlays(const OverlayInput& in, SpaceState& state, GuideState& guide, bool& bar_pressed);

}  // namespace quon_app_lib::space
