#pragma once
// The compositor thread's input side and overlays, as one object the frame loop calls around `Engine::frame`:
// `before` polls the arrange gesture, builds the overlays and carries out the bar's click (in that order, under
// the space lock); `after` takes what the frame answered (the engine's cursor, the layout-changed mark for the
// guide); `end` disarms the tap and shows the pointer.
#include <cstdint>
#include <functional>
#include <string_view>

#include "quon_render/engine.hpp"
#include "quon_render/scene_render.hpp"
#include "quon_render/space.hpp"
#include "shell/app.hpp"
#include "space/gesture.hpp"
#include "space/overlays.hpp"
#include "space/space.hpp"

namespace quon_app_lib::space {

// What a frame reads of the engine.
struct EngineView {
  float width = 1;  // the configured surface size, each at least 1
  float height = 1;
  bool layout = true;  // true Space
  std::size_t displays = 0;
  quon_render::space::Measure measure;  // the engine's text measurer
};

// What a frame reads of `engine`, whose surface is width x height.
EngineView engine_view(quon_render::engine::Engine& engine, float width, float height);

struct FrameControls {
  GesturePorts ports;
  GestureCalls calls;
  Gesture gesture;
  GuideState guide;
  std::uint8_t lang = 0;
  bool screen_capable = false;
  std::function<double(std::string_view text, double size)> measure_notice;  // none: the system font's

  // At the thread's start: the tap started (Gesture::start); show_guide: the glasses' display was found and the
  // saved space's guide is not done; glasses_present: that display was found.
  static FrameControls start(GesturePorts ports, GestureCalls calls, std::uint8_t lang, bool screen_capable,
                             bool glasses_present, bool show_guide);

  struct Before {
    quon_render::space::PointerIn pointer;  // for Engine::frame
    quon_render::scene_render::Scene overlay;
    bool guide_ended = false;  // post GuideDone true once the lock is released
  };

  // Frame steps 7 to 9, under the space lock: the gesture (a permission request, a recentre), the overlays, the
  // bar's action. `last`: the previous frame's answer; ms since the thread started; head_in_use: a head tracker
  // exists and the layout is Space.
  Before before(const AppHandle& app, SpaceState& state, const EngineView& engine,
                const quon_render::engine::FrameOut& last, std::uint64_t ms, std::uint64_t now_ns, bool head_in_use);

  // After Engine::frame: the world cursor follows the engine's while arranging; a layout change marks the guide.
  void after(const quon_render::engine::FrameOut& out);

  // The first frames are there: a guide waiting for them shows.
  void first_frames() { guide.first_frames = true; }

  // At the thread's end, on every path.
  void end() { gesture.end(ports); }
};

}  // namespace quon_app_lib::space
