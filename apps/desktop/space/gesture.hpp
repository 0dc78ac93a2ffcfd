#pragma once
// The arrange gesture: while Control and Alt are held in the open space, the desktop pointer hides (on Wayland,
// where no program may hide it, it stays still) and its motion drives a world cursor over the glasses' view; a click
// acts on the monitor windows and the arrange bar, R recentres, and letting go puts the pointer back on the display
// whose monitor lies under the world cursor.
//
// Pure over what one frame reads: the chord tap and the pointer are reached through `GesturePorts`, the last
// frame's windows come from the caller, and what must happen elsewhere (a permission request, a recentre, the
// bar's actions) is answered for the caller to carry out.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "quon_os/arrange.hpp"
#include "quon_os/x11/pointer.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/space.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::space {

// The chord tap and the desktop pointer as the gesture reaches them.
struct GesturePorts {
  std::function<bool()> chord_held;
  std::function<bool()> accessibility_trusted;  // without prompting
  std::function<bool()> arrange_start;
  std::function<void(bool on)> arrange_enable;
  std::function<quon_os::arrange::Poll()> arrange_poll;
  std::function<std::optional<quon_os::pointer::On>()> pointer_on;
  std::function<bool(std::uint32_t display, double x, double y)> pointer_warp;
  std::function<void(bool show)> pointer_visible;
};

// The tap's state.
inline constexpr std::uint8_t kTapIdle = 0;    // running, pointer shown
inline constexpr std::uint8_t kTapActive = 1;  // running, gesture active, pointer hidden
inline constexpr std::uint8_t kTapOff = 2;     // not running

// Each coordinate of motion adds a gain of 0.02 per pixel, up to 1 more.
inline constexpr double kGainPerPixel = 0.02;
inline constexpr double kGainCap = 1.0;

// What a polled frame asks of the caller.
struct GestureStep {
  quon_render::space::PointerIn bar;  // what the arrange bar gets
  bool ask_accessibility = false;     // emit "quon://needs-permission" "accessibility"
  bool recenter = false;              // R was pressed during the gesture
};

struct Gesture {
  std::uint8_t tap = kTapOff;
  bool chord_seen = false;
  bool arranging = false;
  bool touched = false;
  std::array<float, 2> cursor{};          // the world cursor, view pixels
  quon_render::space::PointerIn pointer;  // what the engine gets
  bool bar_pressed = false;               // the arrange bar's memory between frames

  // At the start of the compositor thread: starts the tap when the process may read input; disarms it when the
  // start fails.
  static Gesture start(const GesturePorts& ports);

  // Steps before the overlays: the tap started on a new press of the chord, one poll, the world cursor moved,
  // the gesture started or ended. `windows`: the last frame's monitor windows; w, h: the view size.
  GestureStep poll(const GesturePorts& ports, std::span<const quon_render::space::WindowOut> windows, float w, float h);

  // After the bar answered: the engine's pointer record (a press over the bar is no press for the monitors).
  void settle(const GestureStep& step, bool over_bar);

  // After the frame: the engine's cursor (a monitor being dragged may hold it) while arranging.
  void follow(const quon_render::engine::FrameOut& out);

  // At the end of the thread: disarms a tap that runs and shows a pointer that is hidden.
  void end(const GesturePorts& ports);
};

// What the arrange bar's click does.
enum class BarRequest : std::uint8_t { None, Add, Recenter, Anchor };
BarRequest bar_request(std::uint8_t action);

// What the gesture's requests reach of the application.
struct GestureCalls {
  // The Screen layout's recentre: the glasses' control service recentres their anchored screen.
  std::function<void(const AppHandle& app)> screen_recentre;
};

// Recentre: the Screen layout asks the glasses; the Space layout recentres the head tracker, when one exists.
void recenter_action(const AppHandle& app, bool layout, const GestureCalls& calls);

// Carries out a bar click: Add posted to the monitors loop, a recentre, or the opposite "anchor" setting applied
// on the main thread.
void run_bar_action(const AppHandle& app, std::uint8_t action, bool layout, const GestureCalls& calls);

}  // namespace quon_app_lib::space
