/*
 * Takes one frame's input through a chain where each stage feeds the next: the drawn cursor gives
 * a direction, the direction moves a running grab, the moved tiles are projected, and the
 * projection picks the one window whose chrome is updated. Chrome events then begin or end grabs,
 * so a grab begun now first moves its tile on the next call. When a grab ends, the projection is
 * repeated, because dropping the tile may have changed the places already computed. The caller
 * must pass the same workspace, machine and cursor records on each call, since they carry the
 * interaction between frames.
 */
#include "vorta/spatial_session.hpp"

#include <algorithm>
#include <cmath>

namespace vorta::spatial_session {
namespace {

using chrome_state::ChromeEvent;
using chrome_state::EventKind;
using spatial::Point;
using spatial_grab::Grab;
using widgets::window_chrome::ChromeLayout;
using widgets::window_chrome::kNoPicker;
using widgets::window_chrome::Presentation;

// Null when no record has the id; the callers then go without chrome for that window.
const WindowChrome* chrome_of(const SpatialInput& in, std::uint32_t id) {
  for (const WindowChrome& w : in.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// The result points into the frame's own vector, so it must not be used after the frame is
// projected again.
const spatial::WindowFrame* frame_of(const spatial::ResolvedFrame& frame, std::uint32_t id) {
  for (const spatial::WindowFrame& w : frame.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

ChromeLayout layout_of(const WindowChrome& c, const spatial::WindowFrame& w,
                       std::optional<widgets::window_chrome::PickerKind> open_slot, float s) {
  // Width and height are multiplied by the window's scale so that the layout shares its units with
  // canvas_point.
  return widgets::window_chrome::chrome_layout(c.nav, c.menu_rows, c.badge_count, c.pickers, open_slot,
                                               w.width * w.scale, w.height * w.scale, s, c.title_width, c.address_width,
                                               c.pill_offset);
}

// The pointer carried onto the window's chrome canvas.
widgets::window_chrome::Point canvas_point(const spatial::WindowFrame& w, float s) {
  // The window's corner lies at (24 s, 130 s) on the canvas. With s 2, scale 0.5 and a cursor at
  // (100, 40) the result is (50 + 48, 20 + 260) = (98, 280).
  return {w.cursor.x * w.scale + 24.0f * s, w.cursor.y * w.scale + 130.0f * s};
}

}  // namespace

SpatialOutput spatial_tick(workspace::Workspace& ws, chrome_state::ChromeMachine& machine, SessionCursor& cur,
                           const SpatialInput& in) {
  const workspace::Optics& o = in.optics;
  const bool flat = o.flat;
  const float f = o.focal;
  const float vw = in.view.width;
  const float vh = in.view.height;
  const float s = in.ui_scale;
  const float sin_r = std::sin(in.head.roll);
  const float cos_r = std::cos(in.head.roll);

  // The direction seen at a view point.
  auto dir = [&](Point p) {
    // Offsets are taken from the view's centre and turned by the head's roll before they become
    // angles. Pitch is subtracted because y grows downwards. Without roll, the centre gives the
    // head's own yaw and pitch, and a point f to its right gives yaw + π/4.
    const float cx = p.x - vw / 2.0f;
    const float cy = p.y - vh / 2.0f;
    const float a = cos_r * cx - sin_r * cy;
    const float b = sin_r * cx + cos_r * cy;
    return workspace::Direction{in.head.yaw + std::atan2(a, f), in.head.pitch - std::atan2(b, f)};
  };

  // 1. The cursor: follows the pointer, or stays in the world and is leashed to the view.
  Point drawn;
  // Here the pointer also rewrites the world direction, so a later frame that is not driven goes
  // on from the same spot.
  if (!cur.valid || flat || in.drive) {
    drawn = in.pointer;
    const workspace::Direction d = dir(drawn);
    cur.cursor.yaw = d.yaw;
    cur.cursor.pitch = d.pitch;
    cur.valid = true;
  } else {
    const cursor::ScreenPoint p = cur.cursor.screen_leashed(in.head, vw, vh, f);
    drawn = Point{p.x, p.y};
    // Hiding is latched: once leashed, the cursor stays hidden in later frames until drive or
    // reveal clears it.
    if (p.leashed) cur.hidden = true;
  }
  if (in.drive || in.reveal) cur.hidden = false;

  // 2. What may be hovered.
  const Point hover = cur.hidden ? Point{spatial::kNoCursor, spatial::kNoCursor} : drawn;

  // 3. A grab in progress follows the cursor.
  if (cur.grab.mode != spatial_grab::kNoGrab) {
    // A window without a chrome record can still be grabbed; its extra bottom band is then 0.
    const WindowChrome* c = chrome_of(in, cur.grab.id);
    cur.grab.step(ws, o, in.ids, dir(drawn), s, c != nullptr ? c->pill_offset : 0.0f);
  }

  // 4. Projection.
  auto project = [&] {
    // The workspace is read anew on each call, so a second call sees a tile that has just been
    // dropped. The 24 and 130 must match those in canvas_point.
    return spatial::resolve_frame(ws, o, in.ids, in.preferred, vw, vh, hover.x, hover.y, 24.0f * s, 130.0f * s,
                                  186.0f * s, in.head, in.head);
  };
  SpatialOutput out;
  out.frame = project();

  // 5. The chrome of at most one window.
  if (in.chrome) {
    auto listed = [&](std::uint32_t id) { return std::find(in.ids.begin(), in.ids.end(), id) != in.ids.end(); };
    // This comes before the target is chosen, so that a window gone from ids cannot be picked
    // through the machine.
    if (machine.window && !listed(*machine.window)) machine.reset();

    const bool pointer = in.pointer_present;
    // The machine's current window keeps priority over the hover, and is still updated when the
    // pointer is gone.
    std::optional<std::uint32_t> target = machine.window;
    if (!target && pointer) {
      if (out.frame.hovered) {
        target = out.frame.hovered_id;
      } else {
        // With no window hovered, the pointer may still be on chrome outside a window's edges; the
        // first match in frame order wins.
        for (const spatial::WindowFrame& w : out.frame.windows) {
          const WindowChrome* c = w.mapped ? chrome_of(in, w.id) : nullptr;
          if (c == nullptr) continue;
          const auto at = canvas_point(w, s);
          if (chrome_state::in_zone(layout_of(*c, w, kNoPicker, s), at.x, at.y, s)) {
            target = w.id;
            break;
          }
        }
      }
    }

    const spatial::WindowFrame* w = target ? frame_of(out.frame, *target) : nullptr;
    const WindowChrome* c = target ? chrome_of(in, *target) : nullptr;
    // If any of these fails, the machine is not updated in this frame and there are no events.
    if (w != nullptr && w->mapped && c != nullptr) {
      const bool open = machine.window == target && machine.mode == chrome_state::Mode::PickerOpen;
      chrome_state::ChromeInput ci;
      ci.now = in.now;
      ci.layout = layout_of(*c, *w, open ? std::optional(machine.picker) : kNoPicker, s);
      ci.layout.presentation = flat ? Presentation::Minimal : Presentation::Normal;
      ci.window = *target;
      ci.cursor = pointer ? canvas_point(*w, s) : widgets::window_chrome::Point{spatial::kNoCursor, spatial::kNoCursor};
      ci.scale = s;
      ci.held = pointer && in.held;
      out.events = machine.update(ci);
    }
  }

  // 6 and 7. Grabs begin and end with the chrome's events, and end on release.
  bool ended = false;
  auto end_grab = [&] {
    // This makes a second call harmless: an end event and a release in the same frame drop the
    // tile once.
    if (cur.grab.mode == spatial_grab::kNoGrab) return;
    // Read before the mode is cleared, because only a move snaps into place; a resize just stops.
    const bool moved = cur.grab.mode == spatial_grab::kMove;
    cur.grab.mode = spatial_grab::kNoGrab;
    ended = true;
    if (moved) ws.snap_drop(cur.grab.id, in.ids, o);
  };
  const workspace::Direction d = dir(drawn);
  for (const ChromeEvent& e : out.events) {
    switch (e.kind) {
      case EventKind::MoveStarted:
        cur.grab = Grab::begin(ws, o, in.ids, e.window, d, spatial_grab::kMove);
        break;
      case EventKind::ResizeStarted:
        // a: 1 the left arc, which keeps the top-right corner; 0 the right arc.
        cur.grab = Grab::begin(ws, o, in.ids, e.window, d,
                               e.a == 1 ? spatial_grab::kResizeFromTopRight : spatial_grab::kResizeFromTopLeft);
        break;
      case EventKind::MoveEnded:
      case EventKind::ResizeEnded:
        end_grab();
        break;
      default:
        break;
    }
  }
  // Catches a release that brought no end event, for example while the chrome is not run.
  if (!in.held) end_grab();

  // 8. A grab that ended shows its final place in this frame.
  if (ended) out.frame = project();

  // 9.
  out.view = machine.view();
  out.view.presentation = flat ? Presentation::Minimal : Presentation::Normal;
  out.cursor = drawn;
  out.grab = cur.grab.mode;
  return out;
}

}  // namespace vorta::spatial_session
