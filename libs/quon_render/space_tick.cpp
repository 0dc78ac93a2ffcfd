// One frame of the monitor space: the centring animation, the spatial session with every window's chrome
// inputs, what the session's events mean for the monitors, and the windows in drawing order.
#include <algorithm>
#include <cmath>

#include "base/num.hpp"
#include "quon_render/space.hpp"
#include "vorta/widgets/window_chrome_scene.hpp"

namespace quon_render::space {
namespace {

namespace ws = vorta::workspace;
namespace wc = vorta::widgets::window_chrome;
using vorta::chrome_state::ChromeEvent;
using vorta::chrome_state::EventKind;

constexpr float kRadiansPerDegree = 0.017453292f;
// A position far outside the view, given to the session when there is no pointer input, together
// with `pointer_present` set to false.
constexpr float kNoPointer = -10000.0f;

// The chrome quad is the window grown by 24 s on both sides, 130 s above and 186 s below.
constexpr float kChromeExtraWidth = 2.0f * 24.0f;
// The last two terms are the 186 below the window. At a `ui_scale` of 1, a 1920 x 1080 window gets
// a chrome of 1968 x 1396.
constexpr float kChromeExtraHeight = 130.0f + 110.0f + 76.0f;

QuadPlacement placement(const vorta::spatial::Quad& q, bool visible, float width, float height, float radius) {
  QuadPlacement p;
  p.visible = visible;
  for (std::size_t i = 0; i < 4; ++i) p.corners[i] = SurfacePoint{q[i].x, q[i].y};
  p.width_px = width;
  p.height_px = height;
  p.radius_px = radius;
  p.opacity = 1.0f;
  return p;
}

// The chrome inputs a window's layout is made from, out of its chrome configuration.
vorta::spatial_session::WindowChrome window_chrome(const wc::ChromeConfig& c, std::uint32_t tile) {
  vorta::spatial_session::WindowChrome w;
  w.menu_rows = c.menu.size();
  w.badge_count = 0;
  for (const wc::ChromePicker& p : c.pickers) {
    // The first picker of a slot wins; a later one of the same kind leaves the slot as it is.
    if (auto& slot = w.pickers[wc::slot_of(p.kind)]; !slot) {
      slot = wc::PickerSlot{p.options.size(), p.anchor, p.flag};
    }
  }
  w.id = tile;
  w.title_width = c.title_width;
  return w;
}

}  // namespace

// The order matters: centring moves the tiles before the session lays them out, and the session's
// events are handled before the windows are sorted. A click that raises a window therefore changes
// the drawing order in the same frame, while a position set by an event appears in the next,
// because `session.frame` is already computed.
TickOut Space::tick(std::array<float, 3> pose, std::uint64_t now_ms, const PointerIn& pointer) {
  // 1. The screen kind does not follow the head.
  vorta::cursor::HeadAngles head;
  if (spatial) {
    head = {pose[0] * kRadiansPerDegree, pose[1] * kRadiansPerDegree, pose[2] * kRadiansPerDegree};
  }

  // 2. Centring.
  if (centring) {
    // A clock value earlier than the start counts as zero elapsed time; the unsigned subtraction
    // would otherwise wrap to a huge number and end the animation at once.
    const float elapsed = static_cast<float>(now_ms >= centring->start_ms ? now_ms - centring->start_ms : 0);
    const float t = base::fmin(elapsed / static_cast<float>(kCentringMs), 1.0f);
    // Fast at first, slow at the end: after 225 of the 450 ms, t is 0.5 and e is about 0.89, so a
    // tile has covered 89 percent of its way.
    const float e = 1.0f - std::pow(1.0f - t, 3.2f);
    for (const CenterTarget& c : centring->targets) {
      workspace.set_custom_pos(c.tile, c.from_x + (c.to_x - c.from_x) * e, c.from_y + (c.to_y - c.from_y) * e);
    }
    // At this point e is 1 and the end positions have been written, so the workspace can close the
    // centring and later frames skip this step.
    if (t >= 1.0f) {
      workspace.finish_center();
      centring.reset();
    }
  }

  // 3 to 5. The session's input.
  const bool present = pointer.arrange != kArrangeOff;
  vorta::spatial_session::SpatialInput& in = input_;
  in.preferred = workspace.focus;
  in.optics = optics;
  in.ids.clear();
  for (const Monitor& m : monitors) in.ids.push_back(m.tile);
  in.windows.clear();
  if (present) {
    // Pointer input has just come back. With no remembered inputs, each window shown in this frame
    // gets a freshly built chrome scene.
    if (!chrome_on) views.clear();
    chrome_on = true;
    for (const Monitor& m : monitors) in.windows.push_back(window_chrome(cached_config(m.tile), m.tile));
  } else {
    chrome_on = false;
  }
  in.now = now_ms;
  in.head = head;
  in.view = ws::Size{view_size[0], view_size[1]};
  in.pointer = present ? vorta::spatial::Point{pointer.position[0], pointer.position[1]}
                       : vorta::spatial::Point{kNoPointer, kNoPointer};
  in.ui_scale = ui_scale;
  in.pointer_present = present;
  in.chrome = present;
  // The session is driven only in frames in which the cursor moved, but the button state below is
  // passed on even when the pointer rests.
  in.drive = present && pointer.moved;
  in.held = present && pointer.arrange == kArrangeDown;
  in.reveal = in.held;

  // 6.
  const vorta::spatial_session::SpatialOutput session =
      vorta::spatial_session::spatial_tick(workspace, chrome, cursor, in);

  // 7. The tile list stays the one the session saw: no event adds or removes a monitor.
  TickOut out;
  // The ids are a view into `input_`, which stays untouched until the next tick, so the handlers
  // can use it throughout.
  for (const ChromeEvent& e : session.events) handle_event(e, in.ids, now_ms, out.events);

  // 8. Windows.
  vorta::chrome_state::ChromeView idle;
  // Stands in for the windows the session's view is not about. It carries only the presentation,
  // so a change of the active window's other chrome state leaves their inputs equal and their
  // chrome is not rebuilt.
  idle.presentation = session.view.presentation;
  out.windows.reserve(session.frame.windows.size());
  for (const vorta::spatial::WindowFrame& f : session.frame.windows) {
    const Monitor* m = monitor_of_tile(f.id);
    if (m == nullptr) continue;
    const float w = f.width * f.scale;
    const float h = f.height * f.scale;
    WindowOut& win = out.windows.emplace_back();
    // The corner radius scales with the width: 28 at 1920 pixels, 14 at 960.
    win.tile = placement(f.quad, true, w, h, w * 28.0f / 1920.0f);
    win.display = m->display;
    win.key = f.id;
    const float cw = w + kChromeExtraWidth * ui_scale;
    const float ch = h + kChromeExtraHeight * ui_scale;
    if (!present) {
      win.chrome = placement(f.chrome_quad, false, cw, ch, 0.0f);
      continue;
    }
    win.chrome = placement(f.chrome_quad, true, cw, ch, 0.0f);
    const ChromeInputs inputs{session.view.window == f.id ? session.view : idle, w, h};
    // `try_emplace` stores the inputs only for a window not seen before. A new window is built at
    // once; a known one is built only if its view or size differs from the stored inputs.
    auto [it, fresh] = views.try_emplace(f.id, inputs);
    if (!fresh && it->second == inputs) continue;
    it->second = inputs;
    win.chrome_scene = wc::window_chrome_scene(cached_config(f.id), inputs.view, w, h, ui_scale);
  }
  auto position = [&](std::uint32_t key) {
    const auto it = std::find(stack.begin(), stack.end(), key);
    // A tile missing from the stack sorts with the bottom one. The stable sort keeps the session's
    // order between equal positions.
    return it == stack.end() ? std::size_t{0} : static_cast<std::size_t>(it - stack.begin());
  };
  std::stable_sort(out.windows.begin(), out.windows.end(),
                   [&](const WindowOut& a, const WindowOut& b) { return position(a.key) < position(b.key); });

  // 9.
  out.moving = session.grab != vorta::spatial_grab::kNoGrab;
  // `MoveEnded` has already cleared `drag` by now, so the frame of the release reports no drop
  // target.
  if (drag && out.moving) {
    if (const std::optional<std::uint32_t> other = overlapping_monitor(drag->tile)) {
      if (const Monitor* m = monitor_of_tile(*other)) out.drop_target = m->display;
    }
  }
  if (session.frame.hovered) {
    if (const Monitor* m = monitor_of_tile(session.frame.hovered_id)) out.pointed = m->display;
  }
  out.pointer_active = present;
  out.cursor = {session.cursor.x, session.cursor.y};
  return out;
}

void Space::handle_event(const ChromeEvent& e, std::span<const std::uint32_t> ids, std::uint64_t now_ms,
                         std::vector<SpaceEvent>& events) {
  const std::uint32_t tile = e.window;
  const Monitor* m = monitor_of_tile(tile);
  switch (e.kind) {
    case EventKind::Attached:
    case EventKind::TitleClicked:
      ws::apply(workspace, ws::Focus{tile}, optics);
      // Erasing before appending moves the tile to the top without a duplicate, and also adds a
      // tile the stack did not hold.
      std::erase(stack, tile);
      stack.push_back(tile);
      break;
    case EventKind::CloseClicked:
      if (m != nullptr) events.push_back(SpaceEvent{SpaceEvent::Kind::Close, m->display, 0, 0});
      break;
    case EventKind::MoveStarted: {
      // Remembers where the tile stood, because `drop` gives this place to the monitor it lands on
      // in the space kind.
      const ws::Direction p = shown_position(tile, ids);
      drag = Drag{tile, p.yaw, p.pitch};
      break;
    }
    case EventKind::MoveEnded: {
      // The drag is cleared before it is used, so it ends even when the event names another tile.
      // Only a matching tile is dropped, but `Moved` is sent in both cases.
      const std::optional<Drag> d = drag;
      drag.reset();
      if (d && d->tile == tile) drop(*d, ids);
      events.push_back(SpaceEvent{SpaceEvent::Kind::Moved, 0, 0, 0});
      break;
    }
    case EventKind::ResizeEnded:
      layout_row();
      events.push_back(SpaceEvent{SpaceEvent::Kind::Moved, 0, 0, 0});
      break;
    case EventKind::MenuChosen:
      choose_row(tile, e.a, ids, now_ms, events);
      break;
    case EventKind::PickerChosen:
      // `e.a` is the option's index and `e.b` the picker kind; index 3 asks for 3840 x 1080. Only
      // the event is sent: the monitor's record and its cached configuration stay as they are.
      if (e.b == std::to_underlying(kResolutionList) && m != nullptr && e.a < kResolutions.size()) {
        events.push_back(
            SpaceEvent{SpaceEvent::Kind::Resize, m->display, kResolutions[e.a].width, kResolutions[e.a].height});
      }
      break;
    default:
      break;
  }
}

// A monitor let go after a drag that started at `start`: the space kind swaps it with the monitor it was dropped
// on; the screen kind swaps their places in the row and lays the row out again, so it snaps back into a slot.
void Space::drop(const Drag& start, std::span<const std::uint32_t> ids) {
  const std::uint32_t tile = start.tile;
  const std::optional<std::uint32_t> other = overlapping_monitor(tile);
  if (spatial) {
    if (other) {
      // The other monitor's place must be read before the next line overwrites it; otherwise both
      // would end at the start of the drag. When nothing was hit, the dragged tile stays where it
      // was let go.
      const ws::Direction there = shown_position(*other, ids);
      workspace.set_custom_pos(*other, start.x, start.y);
      workspace.set_custom_pos(tile, there.yaw, there.pitch);
    }
    return;
  }
  if (other) {
    const auto a = std::find(row.begin(), row.end(), tile);
    const auto b = std::find(row.begin(), row.end(), *other);
    // With a row of 1, 2, 3, dropping 1 on 3 gives 3, 2, 1. Without a hit the order stays, and the
    // layout below still returns the tile to its slot.
    if (a != row.end() && b != row.end()) std::iter_swap(a, b);
  }
  layout_row();
}

void Space::choose_row(std::uint32_t tile, std::uint8_t index, std::span<const std::uint32_t> ids, std::uint64_t now_ms,
                       std::vector<SpaceEvent>& events) {
  const std::vector<MenuEntry> rows = monitor_menu(monitors, tile);
  if (index >= rows.size()) return;
  const Monitor* m = monitor_of_tile(tile);
  switch (rows[index].first) {
    case Row::Center: {
      Centring c;
      // Only records the moves; `tick` carries them out from the next frame on, as its centring
      // step has already run in this one. A centring still in progress is replaced.
      for (const ws::CenterMove& mv : workspace.begin_center(tile, ids, optics)) {
        c.targets.push_back(CenterTarget{mv.from.yaw, mv.from.pitch, mv.id, mv.to.yaw, mv.to.pitch});
      }
      c.start_ms = now_ms;
      centring = std::move(c);
      break;
    }
    case Row::Resolution:
      break;  // the list opens inside the chrome machine
    case Row::ResetSize: {
      if (m == nullptr) break;
      // The space kind fits the monitor into the whole view, the screen kind into the tile's base
      // size. A 16:9 monitor in a 40 x 40 box becomes 40 x 22.5.
      const ws::Size box =
          spatial ? ws::Size{optics.view_width, optics.height} : workspace.base_tile_size(tile, ids, optics);
      const ws::Size size = fit_aspect(box.width, box.height, m->aspect);
      workspace.set_custom_size(tile, size.width, size.height);
      // Forgetting the last inputs makes the next frame with pointer input that shows this window
      // rebuild its chrome.
      views.erase(tile);
      events.push_back(SpaceEvent{SpaceEvent::Kind::Moved, 0, 0, 0});
      break;
    }
    case Row::CloseRow:
      if (m != nullptr) events.push_back(SpaceEvent{SpaceEvent::Kind::Close, m->display, 0, 0});
      break;
  }
}

}  // namespace quon_render::space
