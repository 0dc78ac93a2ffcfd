/*
 * Turns one pointer position and button state per call into chrome events. Each call runs the same
 * stages in order: attach or detach, hit test, arcs, pill, then press and release. The stages
 * decide by the mode the call began with, so a mode set by the last stage takes effect in the next
 * call. Geometry comes fresh from the caller's layout each time; what lasts between calls is the
 * mode, the hit, the three timers and the previous button state, from which presses and releases
 * are derived.
 */
#include "vorta/chrome_state.hpp"

#include <cmath>
#include <utility>

#include "base/num.hpp"

namespace vorta::chrome_state {
namespace {

using widgets::window_chrome::PickerKind;
using widgets::window_chrome::Point;
using widgets::window_chrome::Rect;
using widgets::window_chrome::slot_of;

constexpr std::uint64_t kLeaveMs = 350;   // outside the zone for longer than this closes the chrome
constexpr std::uint64_t kExpandMs = 351;  // the pill folds after this long away from it
constexpr std::uint64_t kHoldMs = 150;    // a title held this long starts a move

// Rectangles contain their edges; a rectangle without width is absent.
bool contains(const Rect& r, float x, float y) {
  return r.w > 0.0f && x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
}

// Time since the timer started; a clock that went back counts as no time.
std::uint64_t elapsed(const Timer& t, std::uint64_t now) { return now >= t.start ? now - t.start : 0; }

// update compares the index for these codes alone, so moving from menu row 2 to row 3 counts as a
// change although the code stays the same.
bool indexed(HitCode code) {
  return code == kHitMenuRow || code == kHitBadge || code == kHitPickerOption || code == kHitSwitch;
}

bool nav_control(HitCode code) {
  return code == kHitBack || code == kHitForward || code == kHitLabel || code == kHitReload || code == kHitBadge ||
         code == kHitPin;
}

float distance(float x, float y, Point c) {
  const float dx = x - c.x;
  const float dy = y - c.y;
  return std::sqrt(dx * dx + dy * dy);
}

// How near the pointer is to one arc's corner, within an ellipse reaching 110 s (2.5 times that upward).
Arc arc_toward(float x, float y, Point corner, float s, bool hovered) {
  const float dx = x - corner.x;
  const float dy = y - corner.y;
  // Dividing by the radii turns the ellipse into a unit circle: at s = 1, a pointer 55 to the
  // right of the corner has r = 0.5.
  const float rx = 110.0f * s;
  const float ry = dy < 0.0f ? 2.5f * 110.0f * s : 110.0f * s;
  const float qx = dx / rx;
  const float qy = dy / ry;
  const float r = std::sqrt(qx * qx + qy * qy);
  if (!(r <= 1.0f)) return Arc{};
  // With s = 1 and dx = 55 the progress is 0.5 and the lean 6.6; dx = 100 would lean 12 and is
  // limited to 10.
  return Arc{1.0f - r, base::clamp_or_keep(0.12f * dx, -10.0f * s, 10.0f * s),
             base::clamp_or_keep(0.12f * dy, -10.0f * s, 10.0f * s), hovered};
}

}  // namespace

// One rectangle spans bar, window and handle, so a pointer crossing a gap between them stays in
// the zone and starts no leave timer.
bool in_zone(const ChromeLayout& l, float x, float y, float s) {
  const float top = l.has_nav() ? l.nav.y : l.K;
  return x >= l.m - 44.0f * s && x <= l.m + l.W + 44.0f * s && y >= top - 44.0f * s &&
         y <= l.handle.y + l.handle.h + 44.0f * s;
}

// The first match wins, so the order of the tests decides overlaps. A pointer outside an open
// picker or menu falls through to the other controls, which is how update recognises a release
// that dismisses them.
Hit chrome_hit(const ChromeLayout& l, Mode mode, float x, float y) {
  if (mode == Mode::PickerOpen) {
    if (contains(l.picker, x, y) || contains(l.desc, x, y)) {
      for (std::uint8_t i = 0; i < l.options.size(); ++i) {
        if (contains(l.options[i], x, y)) return Hit{kHitPickerOption, i};
      }
      return Hit{kHitPicker, 0};
    }
  } else if (mode == Mode::MenuOpen && contains(l.menu, x, y)) {
    // With rows 40 high, a pointer 90 below the menu's top gives 2.25, hence row 2. The clamp
    // keeps the quotient within a byte before it is converted.
    const float row = (y - l.menu.y) / l.menu_row_height;
    return Hit{kHitMenuRow, base::sat_cast<std::uint8_t>(base::clamp(row, 0.0f, 255.0f))};
  }

  // The arcs are tested before the buttons and win where both match. A press on the title or a
  // move must not turn into a resize hit.
  if (mode != Mode::TitlePressed && mode != Mode::Moving &&
      l.presentation != widgets::window_chrome::Presentation::Fill) {
    // A handle 52 high gives a reach of 42.
    const float reach = l.handle.h * 42.0f / 52.0f;
    if (distance(x, y, l.corner_left) < reach) return Hit{kHitArcLeft, 0};
    if (distance(x, y, l.corner_right) < reach) return Hit{kHitArcRight, 0};
  }

  if (contains(l.close, x, y)) return Hit{kHitClose, 0};
  if (contains(l.more, x, y)) return Hit{kHitMore, 0};
  for (std::uint8_t i = 0; i < l.badges.size(); ++i) {
    if (contains(l.badges[i], x, y)) return Hit{kHitBadge, i};
  }
  for (std::uint8_t i = 0; i < l.switches.size(); ++i) {
    if (contains(l.switches[i], x, y)) return Hit{kHitSwitch, i};
  }
  if (contains(l.title, x, y)) return Hit{kHitTitle, 0};
  if (contains(l.handle, x, y)) return Hit{kHitHandle, 0};

  if (l.has_nav()) {
    if (contains(l.back, x, y)) return Hit{kHitBack, 0};
    if (contains(l.forward, x, y)) return Hit{kHitForward, 0};
    if (contains(l.label, x, y)) return Hit{kHitLabel, 0};
    if (contains(l.reload, x, y)) return Hit{kHitReload, 0};
    if (contains(l.pin, x, y)) return Hit{kHitPin, 0};
  }

  if (contains(Rect{l.m, l.K, l.W, l.H}, x, y)) return Hit{kHitWindow, 0};
  return Hit{};
}

ChromeView ChromeMachine::view() const {
  return ChromeView{window, arc_left, arc_right, hit, hit_index, nav, expanded, presentation, picker, mode};
}

std::vector<ChromeEvent> ChromeMachine::update(const ChromeInput& in) {
  std::vector<ChromeEvent> events;
  // The switch below reads entry but writes mode, so the release that opens a menu cannot also
  // close it within the same call.
  const Mode entry = mode;
  const bool was_held = held;
  // Stored before the early returns, so a button already down when the chrome attaches does not
  // count as a new press in the next call.
  held = in.held;
  presentation = in.layout.presentation;

  const ChromeLayout& l = in.layout;
  const float s = in.scale;
  const float x = in.cursor.x;
  const float y = in.cursor.y;
  const std::uint64_t now = in.now;
  const bool inside = in_zone(l, x, y, s);

  // Attachment.
  if (!window) {
    if (!inside) return events;
    title_timer = leave_timer = expand_timer = Timer{};
    arc_left = arc_right = Arc{};
    nav = expanded = false;
    hit = kHitNone;
    hit_index = 0;
    window = in.window;
    mode = Mode::Hover;
    events.push_back(ChromeEvent{EventKind::Attached, 0, 0, 0, in.window});
  } else if (inside || entry == Mode::MenuOpen || entry == Mode::PickerOpen || is_grab(entry)) {
    leave_timer = Timer{};
  } else {
    if (!leave_timer.running) leave_timer = Timer{true, now};
    // A timer started at 1000 still holds at 1350 and detaches at 1351. Returning here also skips
    // any release seen in the same call.
    if (elapsed(leave_timer, now) > kLeaveMs) {
      events.push_back(ChromeEvent{EventKind::Detached, 0, 0, 0, *window});
      window.reset();
      mode = Mode::Idle;
      hit = kHitNone;
      hit_index = 0;
      nav = expanded = false;
      title_timer = leave_timer = expand_timer = Timer{};
      arc_left = arc_right = Arc{};
      return events;
    }
  }
  const std::uint32_t win = *window;
  auto emit = [&](EventKind kind, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0) {
    events.push_back(ChromeEvent{kind, a, b, c, win});
  };
  auto feedback = [&](std::uint8_t level) { events.push_back(ChromeEvent{EventKind::Feedback, level, 0, 0, 0}); };

  // Hit test.
  const Hit h = chrome_hit(l, entry, x, y);
  const bool changed = h.code != hit || (indexed(h.code) && h.index != hit_index);
  // None and Window lie below kHitClose and give no feedback; a grab stays silent while the
  // pointer crosses controls.
  if (changed && h.code >= kHitClose && !is_grab(entry)) feedback(0);
  hit = h.code;
  hit_index = h.index;

  // Arcs.
  arc_left = arc_toward(x, y, l.corner_left, s, hit == kHitArcLeft);
  arc_right = arc_toward(x, y, l.corner_right, s, hit == kHitArcRight);

  // Navigation bar and pill.
  nav = (y < l.K + 0.15f * l.H && !is_grab(entry)) || nav_control(hit);
  const Rect near_handle{l.handle.x - 14.0f * s, l.handle.y - 14.0f * s, l.handle.w + 28.0f * s,
                         l.handle.h + 28.0f * s};
  if (entry == Mode::TitlePressed || entry == Mode::MenuOpen || entry == Mode::PickerOpen || hit == kHitMenuRow ||
      contains(near_handle, x, y)) {
    expanded = true;
    expand_timer = Timer{};
  } else if (expanded) {
    if (!expand_timer.running) expand_timer = Timer{true, now};
    // The timer starts in the first call that finds the pointer away, so folding takes at least
    // one later call.
    if (elapsed(expand_timer, now) >= kExpandMs) {
      expanded = false;
      expand_timer = Timer{};
    }
  }

  // Press and release.
  const bool pressed = held && !was_held;
  const bool released = was_held && !held;
  switch (entry) {
    case Mode::Idle:
      break;
    case Mode::Hover:
      // Arcs and the title react to the press because they can start a drag; the other controls
      // act on release, by what is under the pointer then.
      if (pressed) {
        if (hit == kHitArcLeft || hit == kHitArcRight) {
          const bool left = hit == kHitArcLeft;
          mode = left ? Mode::ResizingLeft : Mode::ResizingRight;
          emit(EventKind::ResizeStarted, left ? 1 : 0);
          feedback(2);
        } else if (hit == kHitTitle) {
          mode = Mode::TitlePressed;
          title_timer = Timer{true, now};
        }
      } else if (released) {
        bool acted = true;
        switch (hit) {
          case kHitClose:
            emit(EventKind::CloseClicked);
            break;
          case kHitMore:
            mode = Mode::MenuOpen;
            emit(EventKind::MenuOpened);
            break;
          case kHitBack:
          case kHitForward:
          case kHitLabel:
          case kHitReload:
          case kHitPin:
            emit(EventKind::NavPressed, std::to_underlying(hit), hit_index);
            break;
          case kHitBadge:
            // Only the badge that anchors the strip picker opens it; other badges are reported to
            // the owner.
            if (const auto& strip = l.slots[slot_of(PickerKind::Strip)]; strip && strip->anchor == hit_index) {
              mode = Mode::PickerOpen;
              picker = PickerKind::Strip;
              picker_hover.reset();
            } else {
              emit(EventKind::BadgePressed, hit_index);
            }
            break;
          case kHitSwitch:
            emit(EventKind::SwitchPressed, hit_index);
            break;
          default:
            acted = false;
        }
        if (acted) feedback(1);
      }
      break;
    case Mode::TitlePressed:
      // Release is tested before the hold time, so if the next call after the press comes 200 ms
      // later and already sees the release, it is still a click.
      if (released) {
        mode = Mode::Hover;
        title_timer = Timer{};
        emit(EventKind::TitleClicked);
        feedback(1);
      } else if (held && title_timer.running && elapsed(title_timer, now) >= kHoldMs) {
        mode = Mode::Moving;
        title_timer = Timer{};
        emit(EventKind::MoveStarted);
        feedback(2);
      }
      break;
    case Mode::Moving:
      if (released) {
        mode = Mode::Hover;
        emit(EventKind::MoveEnded);
      }
      break;
    case Mode::ResizingLeft:
    case Mode::ResizingRight:
      if (released) {
        mode = Mode::Hover;
        emit(EventKind::ResizeEnded);
      }
      break;
    case Mode::MenuOpen:
      if (!released) break;
      if (hit == kHitClose) {
        mode = Mode::Hover;
        emit(EventKind::MenuClosed);
        emit(EventKind::CloseClicked);
      } else if (hit == kHitMenuRow) {
        std::optional<PickerKind> kind;
        for (PickerKind k : {PickerKind::List, PickerKind::SecondList}) {
          // The first kind anchored at this row wins, List before SecondList. Such a row opens its
          // picker and sends no MenuChosen.
          if (const auto& slot = l.slots[slot_of(k)]; !kind && slot && slot->anchor == hit_index) kind = k;
        }
        if (kind) {
          emit(EventKind::MenuClosed);
          mode = Mode::PickerOpen;
          picker = *kind;
          picker_hover.reset();
          feedback(1);
        } else {
          mode = Mode::Hover;
          emit(EventKind::MenuChosen, hit_index);
          emit(EventKind::MenuClosed);
          feedback(1);
        }
      } else {
        mode = Mode::Hover;
        emit(EventKind::MenuClosed);
      }
      break;
    case Mode::PickerOpen: {
      const auto& slot = l.slots[slot_of(picker)];
      // flag mutes the hover events and keeps the picker open after a choice; a missing slot
      // counts as false.
      const bool flag = slot && slot->flag;
      if (hit == kHitPickerOption) {
        // Going straight from option 1 to option 3 sends one event for 3 and none ending 1; the
        // ending event comes when the pointer leaves the options.
        if (picker_hover != hit_index) {
          picker_hover = hit_index;
          if (!flag) emit(EventKind::PickerHover, std::to_underlying(picker), 1, hit_index);
        }
      } else if (picker_hover) {
        const std::uint8_t was = *picker_hover;
        picker_hover.reset();
        if (!flag) emit(EventKind::PickerHover, std::to_underlying(picker), 0, was);
      }
      if (released) {
        const bool chosen = hit == kHitPickerOption;
        if (chosen) {
          emit(EventKind::PickerChosen, hit_index, std::to_underlying(picker));
          feedback(1);
        }
        // A release inside the picker but on no option leaves it open. After a choice that closes
        // it, the hover is dropped without an ending event, so PickerClosed also marks its end.
        if ((chosen && !flag) || (!chosen && hit != kHitPicker)) {
          mode = Mode::Hover;
          picker_hover.reset();
          emit(EventKind::PickerClosed);
        }
      }
      break;
    }
  }
  return events;
}

}  // namespace vorta::chrome_state
