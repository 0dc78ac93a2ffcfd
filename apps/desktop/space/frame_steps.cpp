// The frame steps of the compositor thread between the optics and the draw: the arrange gesture, the overlays
// and the arrange bar's click before it, the world cursor and the guide's marks after it.
#include <memory>

#include "glasses/link.hpp"
#include "space/frame_controls.hpp"
#include "space/frame_loop.hpp"
#include "space/glasses_ports.hpp"

namespace quon_app_lib::space {
namespace {

// The gesture's calls over the application's ports; a call the ports lack does nothing.
GesturePorts gesture_ports(const GlassesPorts& p) {
  GesturePorts g;
  g.chord_held = p.chord_held ? p.chord_held : [] { return false; };
  g.accessibility_trusted = p.accessibility_trusted ? p.accessibility_trusted : [] { return false; };
  g.arrange_start = p.arrange_start ? p.arrange_start : [] { return false; };
  g.arrange_enable = p.arrange_enable ? p.arrange_enable : [](bool) {};
  g.arrange_poll = p.arrange_poll ? p.arrange_poll : [] { return quon_os::arrange::Poll{}; };
  g.pointer_on = p.pointer_on ? p.pointer_on : [] { return std::optional<quon_os::pointer::On>(); };
  g.pointer_warp = p.pointer_warp ? p.pointer_warp : [](uint32_t, double, double) { return false; };
  g.pointer_visible = p.pointer_visible ? p.pointer_visible : [](bool) {};
  return g;
}

class ControlSteps final : public FrameSteps {
 public:
  ControlSteps(const AppHandle& app, GlassesPorts& ports) : app_(app), ports_(ports) {
    controls_.ports = gesture_ports(ports);
    controls_.calls.screen_recentre = [](const AppHandle& a) { recentre_request(a, false); };
    // The guide shows at the first opening with the glasses' display there.
    const auto display = ports.glasses_display ? ports.glasses_display() : std::nullopt;
    controls_.guide.glasses_present = display && display->first != 0;
    if (controls_.guide.glasses_present) controls_.guide.show = !lock_space(app)->monitors.saved.guide_done;
  }
  // The tap this thread started and the pointer it hid, on every way out.
  ~ControlSteps() override { controls_.end(); }

  FrameInput before_draw(const FrameView& view) override {
    if (!started_) {
      // The thread's start tried the tap.
      controls_.gesture.tap = view.tap_started ? kTapIdle : kTapOff;
      started_ = true;
    }
    controls_.lang = view.lang;
    controls_.screen_capable = view.screen_capable;
    if (view.first_frames) controls_.first_frames();
    const EngineView engine = engine_view(view.engine, view.view[0], view.view[1]);
    const link::GlassesLink* glasses = app_.try_state<link::GlassesLink>();
    const bool head_in_use = view.layout && glasses != nullptr && glasses->head() != nullptr;
    static const quon_render::engine::FrameOut kNone;
    FrameControls::Before b = controls_.before(app_, view.state, engine, view.last ? *view.last : kNone, view.ms,
                                               ports_.clock->now_ns(), head_in_use);
    guide_ended_ = b.guide_ended;
    return {b.pointer, std::move(b.overlay)};
  }

  bool after_draw(const FrameView&, const quon_render::engine::FrameOut& out) override {
    controls_.after(out);
    const bool ended = guide_ended_;
    guide_ended_ = false;
    return ended;
  }

 private:
  AppHandle app_;
  GlassesPorts& ports_;
  FrameControls controls_;
  bool started_ = false;
  bool guide_ended_ = false;
};

}  // namespace

std::unique_ptr<FrameSteps> make_frame_steps(const AppHandle& app, bool) {
  return std::make_unique<ControlSteps>(app, glasses_ports(app));
}

}  // namespace quon_app_lib::space
