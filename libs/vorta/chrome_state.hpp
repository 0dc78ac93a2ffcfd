#pragma once
// The window chrome's state machine: which window's chrome is open, which control the pointer is on, what a
// press or a release means, and when the chrome closes again. The owner calls ChromeMachine::update at most
// once a frame with the layout of one window (the attached one, else the one under the pointer) and acts on the
// events it returns. Time comes only from the caller's `now`, in milliseconds.
#include <cstdint>
#include <optional>
#include <vector>

#include "vorta/widgets/window_chrome.hpp"

namespace vorta::chrome_state {

using widgets::window_chrome::ChromeLayout;

// Hit codes: what the pointer is on.
enum class HitCode : std::uint8_t {
  None = 0,
  Window = 1,
  Close = 2,
  Title = 3,
  More = 4,
  Back = 5,
  Forward = 6,
  Label = 7,  // the label or the address field
  Reload = 8,
  ArcLeft = 9,
  ArcRight = 10,
  MenuRow = 11,  // index: the row
  Badge = 12,    // index: the badge
  Handle = 13,
  PickerOption = 14,  // index: the option
  Picker = 15,        // in the picker but on no option
  Pin = 16,
  Switch = 17,  // index: the switch
};

inline constexpr HitCode kHitNone = HitCode::None;
inline constexpr HitCode kHitWindow = HitCode::Window;
inline constexpr HitCode kHitClose = HitCode::Close;
inline constexpr HitCode kHitTitle = HitCode::Title;
inline constexpr HitCode kHitMore = HitCode::More;
inline constexpr HitCode kHitBack = HitCode::Back;
inline constexpr HitCode kHitForward = HitCode::Forward;
inline constexpr HitCode kHitLabel = HitCode::Label;
inline constexpr HitCode kHitReload = HitCode::Reload;
inline constexpr HitCode kHitArcLeft = HitCode::ArcLeft;
inline constexpr HitCode kHitArcRight = HitCode::ArcRight;
inline constexpr HitCode kHitMenuRow = HitCode::MenuRow;
inline constexpr HitCode kHitBadge = HitCode::Badge;
inline constexpr HitCode kHitHandle = HitCode::Handle;
inline constexpr HitCode kHitPickerOption = HitCode::PickerOption;
inline constexpr HitCode kHitPicker = HitCode::Picker;
inline constexpr HitCode kHitPin = HitCode::Pin;
inline constexpr HitCode kHitSwitch = HitCode::Switch;

struct Hit {
  HitCode code = kHitNone;
  std::uint8_t index = 0;
  bool operator==(const Hit&) const = default;
};

// The machine's mode, with the values it is stored as. Moving and the two Resizing values are the grab modes:
// in them the chrome stays with its window wherever the pointer goes.
enum class Mode : std::uint8_t {
  ResizingRight = 0,  // Resizing by the right arc
  ResizingLeft = 1,   // Resizing by the left arc
  Idle = 2,           // attached to no window
  Hover = 3,          // one window's chrome is open and follows the pointer
  TitlePressed = 4,   // the title is held; a move starts after 150 ms
  Moving = 5,
  MenuOpen = 7,
  PickerOpen = 8,
};

constexpr bool is_resizing(Mode m) { return m == Mode::ResizingLeft || m == Mode::ResizingRight; }
constexpr bool is_grab(Mode m) { return m == Mode::Moving || is_resizing(m); }

// One resize arc: how near the pointer is and how far the arc leans toward it.
struct Arc {
  float progress = 0;  // 0 at the edge of its reach, 1 at the corner
  float dx = 0;        // pixels, within +-10 s
  float dy = 0;
  bool hovered = false;  // the pointer is on this arc's handle
  bool operator==(const Arc&) const = default;
};

struct Timer {
  bool running = false;
  std::uint64_t start = 0;  // ms
  bool operator==(const Timer&) const = default;
};

// The machine's visible state.
struct ChromeView {
  std::optional<std::uint32_t> window;
  Arc arc_left;
  Arc arc_right;
  HitCode hit = kHitNone;
  std::uint8_t hit_index = 0;
  bool nav = false;       // the navigation bar is kept shown
  bool expanded = false;  // the pill is shown
  widgets::window_chrome::Presentation presentation = widgets::window_chrome::Presentation::Normal;
  widgets::window_chrome::PickerKind picker = widgets::window_chrome::PickerKind::Strip;
  Mode mode = Mode::Idle;
  bool operator==(const ChromeView&) const = default;
};

struct ChromeInput {
  std::uint64_t now = 0;  // ms of the caller's clock
  ChromeLayout layout;    // the window's layout; its presentation byte carries the presentation
  std::uint32_t window = 0;
  widgets::window_chrome::Point cursor;  // the pointer in the layout's canvas; -1000000 for both without one
  float scale = 1;                       // s, positive and finite
  bool held = false;
};

enum class EventKind : std::uint8_t {
  Attached = 0,
  Detached = 1,
  TitleClicked = 2,  // pressed and released within 150 ms
  CloseClicked = 3,
  MoveStarted = 4,
  MoveEnded = 5,
  ResizeStarted = 6,  // a: 1 left arc, 0 right arc
  ResizeEnded = 7,
  MenuOpened = 8,
  MenuClosed = 9,
  MenuChosen = 10,    // a: the row
  NavPressed = 11,    // a: the hit code's value, b: its index
  BadgePressed = 12,  // a: the badge
  PickerHover = 13,   // a: the picker kind's value, b: 1 hovered / 0 hover ended, c: option
  PickerChosen = 14,  // a: option, b: the picker kind's value
  PickerClosed = 15,
  SwitchPressed = 16,  // a: the switch
  Feedback = 17,       // a: 0 the hovered control changed, 1 an action was taken, 2 a grab began; window 0
};

struct ChromeEvent {
  EventKind kind = EventKind::Attached;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t c = 0;
  std::uint32_t window = 0;
  bool operator==(const ChromeEvent&) const = default;
};

// The pointer (x, y) lies within 44 s of the window, its navigation bar and its handle.
bool in_zone(const ChromeLayout& layout, float x, float y, float s);

// What the pointer at (x, y) of the layout's canvas is on, in the given mode.
Hit chrome_hit(const ChromeLayout& layout, Mode mode, float x, float y);

struct ChromeMachine {
  Timer title_timer;
  Timer leave_timer;
  Timer expand_timer;
  std::optional<std::uint32_t> window;
  Arc arc_left;
  Arc arc_right;
  std::optional<std::uint8_t> picker_hover;  // the hovered option of the open picker
  HitCode hit = kHitNone;
  std::uint8_t hit_index = 0;
  bool held = false;
  bool nav = false;
  bool expanded = false;
  widgets::window_chrome::PickerKind picker = widgets::window_chrome::PickerKind::Strip;  // the open picker's
  widgets::window_chrome::Presentation presentation = widgets::window_chrome::Presentation::Normal;
  Mode mode = Mode::Idle;

  bool operator==(const ChromeMachine&) const = default;

  // One step; returns the events it emitted, in order.
  std::vector<ChromeEvent> update(const ChromeInput& in);
  // Back to the state of a new machine, silently.
  void reset() { *this = ChromeMachine{}; }
  ChromeView view() const;
};

}  // namespace vorta::chrome_state
