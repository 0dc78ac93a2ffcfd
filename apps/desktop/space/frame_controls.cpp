/*
 * Joins the arrange gesture and the overlay builder into one state kept from frame to frame. The
 * previous frame's windows feed the gesture poll, the polled pointer feeds build_overlays, and its
 * over_bar answer feeds settle, so these three calls depend on each other in that order. The frame
 * drawn in between is read back by after, which leaves the cursor and the guide's mark for the
 * next before.
 */
#include "space/frame_controls.hpp"

#include <algorithm>
#include <cmath>

#include "store/events.hpp"

namespace quon_app_lib::space {

EngineView engine_view(quon_render::engine::Engine& engine, float width, float height) {
  EngineView v;
  const auto& space = engine.space();
  // fmax keeps a zero, negative or not-a-number size at 1, so the view never has an empty side.
  v.width = std::fmax(width, 1.0f);
  v.height = std::fmax(height, 1.0f);
  v.layout = space.spatial;
  v.displays = engine.displays().size();
  v.measure = space.measure;
  return v;
}

FrameControls FrameControls::start(GesturePorts ports, GestureCalls calls, std::uint8_t lang, bool screen_capable,
                                   bool glasses_present, bool show_guide) {
  FrameControls c;
  c.ports = std::move(ports);
  c.calls = std::move(calls);
  // Reads c.ports because the parameter was moved from above and may hold empty functions by now.
  c.gesture = Gesture::start(c.ports);
  c.lang = lang;
  c.screen_capable = screen_capable;
  c.guide.glasses_present = glasses_present;
  c.guide.show = show_guide;
  return c;
}

FrameControls::Before FrameControls::before(const AppHandle& app, SpaceState& state, const EngineView& engine,
                                            const quon_render::engine::FrameOut& last, std::uint64_t ms,
                                            std::uint64_t now_ns, bool head_in_use) {
  const GestureStep step = gesture.poll(ports, last.windows, engine.width, engine.height);
  if (step.ask_accessibility) (void)emit_needs_permission(app, "accessibility");
  if (step.recenter) recenter_action(app, engine.layout, calls);

  OverlayInput in;
  in.width = engine.width;
  in.height = engine.height;
  in.bar_pointer = step.bar;
  in.cursor = gesture.cursor;
  in.last = &last;
  in.ms = ms;
  in.now_ns = now_ns;
  in.tap_running = gesture.tap != kTapOff;
  in.head_in_use = head_in_use;
  in.screen_capable = screen_capable;
  in.layout = engine.layout;
  in.displays = engine.displays;
  in.lang = lang;
  in.guide_measure = engine.measure;
  in.measure_notice = measure_notice;
  in.pointer_on = ports.pointer_on;
  OverlayOutput out = build_overlays(in, state, guide, gesture.bar_pressed);
  if (out.ask_accessibility) (void)emit_needs_permission(app, "accessibility");
  // Must run before gesture.pointer is returned below: until then the record says the gesture is
  // off. A press over the bar reaches the engine as kArrangeUp, so the same click can't also grab
  // a monitor.
  gesture.settle(step, out.over_bar);

  run_bar_action(app, out.action, engine.layout, calls);
  return {gesture.pointer, std::move(out.scene), out.guide_ended};
}

void FrameControls::after(const quon_render::engine::FrameOut& out) {
  gesture.follow(out);
  // The mark tells the guide's next frame about this frame only.
  guide.mark = std::any_of(out.events.begin(), out.events.end(), [](const quon_render::space::SpaceEvent& e) {
    return e.kind == quon_render::space::SpaceEvent::Kind::Moved;
  });
}

}  // namespace quon_app_lib::space
