/*
 * Turns the polled chord, motion and clicks into a world cursor and a pointer record for the
 * engine. The tap moves from off to idle when it starts, to active while the chord is held, and
 * back to idle on release. poll updates the cursor and answers what the bar should see, settle
 * then completes the engine's record, and follow takes back the engine's cursor after the draw.
 * Requests for the rest of the application go through the free functions at the end.
 */
#include "space/gesture.hpp"

#include <cmath>

#include "glasses/link.hpp"
#include "quon_compositor/quad.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::space {
namespace {

namespace quad = quon_compositor::quad;
using quon_render::space::kArrangeDown;
using quon_render::space::kArrangeOff;
using quon_render::space::kArrangeUp;

// Maps the unit square onto the window's four corners in the view. Callers treat an empty result
// as a window that can't be hit.
std::optional<quad::Homography> homography(const quon_render::space::WindowOut& w) {
  const auto& c = w.tile.corners;
  return quad::square_to_quad({quad::Point{c[0].x, c[0].y}, quad::Point{c[1].x, c[1].y}, quad::Point{c[2].x, c[2].y},
                               quad::Point{c[3].x, c[3].y}});
}

// Limits to [0, hi]; not-a-number becomes 0.
float limit(float v, float hi) {
  if (!(v > 0)) return 0;
  return v > hi ? hi : v;
}

}  // namespace

Gesture Gesture::start(const GesturePorts& ports) {
  Gesture g;
  if (ports.accessibility_trusted()) {
    if (ports.arrange_start()) {
      g.tap = kTapIdle;
    } else {
      ports.arrange_enable(false);
    }
  }
  return g;
}

GestureStep Gesture::poll(const GesturePorts& ports, std::span<const quon_render::space::WindowOut> windows, float w,
                          float h) {
  GestureStep step;
  // Frames without a polled chord: the previous cursor, no gesture.
  const auto idle = [&] {
    // Keeps the cursor and the last moved flag, and turns the gesture off for both the bar and the
    // engine.
    pointer = {cursor, pointer.moved, kArrangeOff};
    step.bar = pointer;
    return step;
  };

  if (tap == kTapOff) {
    const bool held = ports.chord_held();
    bool started = false;
    // Acts only on the press itself: chord_seen stays true while the chord is held, so a refused
    // start asks for permission once per press, not once per frame. A start that works goes on to
    // the poll in this same frame.
    if (held && !chord_seen) {
      const bool trusted = ports.accessibility_trusted();
      if (trusted && ports.arrange_start()) {
        tap = kTapIdle;
        started = true;
      } else {
        if (trusted) ports.arrange_enable(false);  // the start failed
        step.ask_accessibility = true;
      }
    }
    if (!started) {
      chord_seen = held;
      return idle();
    }
  }

  const quon_os::arrange::Poll p = ports.arrange_poll();
  // Stays off until settle knows whether the bar lies under the cursor.
  pointer.arrange = kArrangeOff;

  if (p.chord) {
    const bool first = !arranging;
    if (first) {
      // The view's centre is the fallback when the desktop pointer is on no display with a window
      // in the last frame.
      cursor = {0.5f * w, 0.5f * h};
      if (const auto on = ports.pointer_on(); on && on->display != 0) {
        for (const auto& win : windows) {
          if (win.display != on->display) continue;
          if (const auto hm = homography(win)) {
            const auto& m = *hm;
            const float u = static_cast<float>(on->x);
            const float v = static_cast<float>(on->y);
            // The perspective divisor: both coordinates are divided by it. For a flat window at
            // (100, 50), 400 wide and 200 high, the pointer at (0.5, 0.5) starts the cursor at
            // (300, 150).
            const float d = m[6] * u + m[7] * v + m[8];
            cursor = {(m[0] * u + m[1] * v + m[2]) / d, (m[3] * u + m[4] * v + m[5]) / d};
          }
          break;
        }
      }
      if (tap != kTapActive) ports.pointer_visible(false);
      tap = kTapActive;
    }
    // Faster motion travels further. A step of (3, 4) is 5 pixels long, so the gain is 1.1 and the
    // cursor moves (3.3, 4.4); from 50 pixels on the gain stays at 2.
    const double gain = 1.0 + std::fmin(kGainPerPixel * std::sqrt(p.dx * p.dx + p.dy * p.dy), kGainCap);
    cursor[0] = limit(static_cast<float>(cursor[0] + p.dx * gain), w);
    cursor[1] = limit(static_cast<float>(cursor[1] + p.dy * gain), h);
    const bool motion = p.dx != 0 || p.dy != 0;
    pointer.moved = motion || first;
    // Remembers whether the gesture did anything. Holding and releasing the chord without motion
    // or a press leaves the desktop pointer where it was.
    touched = touched || motion || p.pressed;
    step.recenter = p.recenter;
    arranging = true;
    step.bar = {cursor, pointer.moved, p.pressed ? kArrangeDown : kArrangeUp};
    pointer.position = cursor;
    return step;
  }

  if (arranging) {
    if (touched) {
      // Searches from the end of the list, so where windows overlap the later one wins. With no
      // window under the cursor, nothing is warped.
      for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto hm = homography(*it);
        if (!hm) continue;
        const auto uv = quad::unapply(*hm, cursor[0], cursor[1]);
        if (uv && uv->u >= 0 && uv->u <= 1 && uv->v >= 0 && uv->v <= 1) {
          ports.pointer_warp(it->display, uv->u, uv->v);
          break;
        }
      }
    }
    // Shown after the warp, so it reappears already at its new place.
    if (tap == kTapActive) ports.pointer_visible(true);
    tap = kTapIdle;
    touched = false;
  }
  arranging = false;
  return idle();
}

void Gesture::settle(const GestureStep& step, bool over_bar) {
  // Without a gesture, the record that poll left stands.
  if (step.bar.arrange == kArrangeOff) return;
  pointer = {cursor, step.bar.moved, over_bar ? kArrangeUp : step.bar.arrange};
}

void Gesture::follow(const quon_render::engine::FrameOut& out) {
  // Without an active engine pointer the cursor keeps the position poll gave it.
  if (arranging && out.pointer_active) cursor = out.cursor;
}

// Leaves the tap off, so a second call does nothing.
void Gesture::end(const GesturePorts& ports) {
  if (tap != kTapOff) ports.arrange_enable(false);
  if (tap == kTapActive) ports.pointer_visible(true);
  tap = kTapOff;
  arranging = false;
}

BarRequest bar_request(std::uint8_t action) {
  switch (action) {
    case 0:
      return BarRequest::Add;
    case 1:
      return BarRequest::Recenter;
    case 2:
      return BarRequest::Anchor;
    default:
      return BarRequest::None;
  }
}

void recenter_action(const AppHandle& app, bool layout, const GestureCalls& calls) {
  if (!layout) {
    if (calls.screen_recentre) calls.screen_recentre(app);
    return;
  }
  if (const auto head = app.state<link::GlassesLink>().head()) head->recenter();
}

void run_bar_action(const AppHandle& app, std::uint8_t action, bool layout, const GestureCalls& calls) {
  switch (bar_request(action)) {
    case BarRequest::Add:
      post_monitor_event(app, quon_render::monitors::event::Add{});
      break;
    case BarRequest::Recenter:
      recenter_action(app, layout, calls);
      break;
    case BarRequest::Anchor:
      // Captures the opposite of the current layout now, so the task doesn't depend on what the
      // layout is when the main thread runs it.
      app.post_main([app, space = !layout] { settings::apply(app, {settings::Setting::Kind::Anchor, space}); });
      break;
    case BarRequest::None:
      break;
  }
}

}  // namespace quon_app_lib::space
