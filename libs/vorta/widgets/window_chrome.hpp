#pragma once
// Geometry of the controls that float around one window: the grab handle and the title pill under it (close,
// title, more, and in the fill presentation the switches), the menu that opens upward from the pill, the
// pickers, the navigation bar above the window and the two bottom corners where the resize arcs sit. The same
// layout serves drawing and hit testing, so both see exactly the same rectangles.
//
// All values are pixels of the chrome canvas, which holds the window at x = 24 s (the margin m) and y = 130 s
// (the top band K); s is the scale. Rectangles are (x, y, w, h) in canvas pixels; a zero width means the
// rectangle is not present. Pure: every call recomputes everything from its arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/geometry.hpp"

namespace vorta::widgets::window_chrome {

using Point = base::Point;
using Rect = base::Rect;

// Which buttons a navigation bar shows. Absent: the window has no navigation bar.
struct NavFlags {
  bool back = false;
  bool forward = false;
  bool address = false;  // address mode (an address field) instead of label mode (the window's title)
  bool reload = false;
  bool operator==(const NavFlags&) const = default;
};

// The kinds of picker a window's chrome can open, one picker of each at most.
enum class PickerKind : std::uint8_t {
  Strip = 0,       // a strip of cells under a navigation badge
  List = 1,        // a list beside a menu row; it moves with the menu in the fill presentation
  SecondList = 2,  // another list beside a menu row
};

// The summary of one picker kind.
struct PickerSlot {
  std::uint64_t option_count = 0;
  std::uint8_t anchor = 0;  // the badge index (Strip) or the menu row (List, SecondList) it opens from
  bool flag = false;        // hovering options sends nothing and choosing one leaves the picker open
  bool operator==(const PickerSlot&) const = default;
};

// Indexed by kind (slot_of).
using PickerSlots = std::array<std::optional<PickerSlot>, 3>;

constexpr std::size_t slot_of(PickerKind kind) { return std::to_underlying(kind); }

// No picker is open.
inline constexpr std::optional<PickerKind> kNoPicker = std::nullopt;

// How the chrome is drawn.
enum class Presentation : std::uint8_t {
  Normal = 0,
  Fill = 1,     // a taller pill carrying the switches
  Minimal = 2,  // the flat screen: the chrome keeps to what it needs
};

struct ChromeLayout {
  float m = 0;  // 24 s
  float K = 0;  // 130 s
  float W = 0;
  float H = 0;
  Rect handle;
  Rect pill;
  Rect close;
  Rect title;
  Rect more;
  Rect menu;  // 268 s wide, menu_rows rows high
  float menu_row_height = 0;
  std::array<Rect, 8> switches{};  // fill presentation only
  float switch_sep_x = 0;          // 0: no separator
  Rect nav;                        // the navigation bar
  Rect back;
  Rect forward;
  Rect label;  // the label or the address field
  std::array<Rect, 3> badges{};
  Rect reload;
  Rect pin;  // fill presentation only
  std::optional<NavFlags> flags;
  std::optional<PickerKind> open_slot;  // the open picker's kind
  PickerSlots slots{};                  // the slots that count as present; an absent one is empty
  Rect picker;                          // the open picker's panel
  std::array<Rect, 5> options{};        // its option rectangles
  Rect desc;                            // the strip picker's description box
  Point corner_left;                    // the window's bottom-left corner (left resize arc)
  Point corner_right;                   // the window's bottom-right corner (right resize arc)
  bool nav_filled = false;              // the navigation bar has been laid out for the fill presentation
  Presentation presentation = Presentation::Normal;

  bool has_nav() const { return nav.w > 0.0f; }

  // The fill presentation: a taller pill carrying up to 8 switches instead of the title, the menu re-placed
  // from the new more button, and (once) the navigation bar re-laid in label mode with an optional pin.
  ChromeLayout into_fill(std::uint64_t switch_count, bool pin_allowed, float title_width, float s) const;

  bool operator==(const ChromeLayout&) const = default;
};

// The layout of one window W x H at scale s. open_slot is the open picker's kind, or kNoPicker.
// title_width and address_width are measured text widths; pill_offset moves the pill down.
ChromeLayout chrome_layout(const std::optional<NavFlags>& flags, std::uint64_t menu_rows, std::uint64_t badge_count,
                           const PickerSlots& pickers, std::optional<PickerKind> open_slot, float W, float H, float s,
                           float title_width, float address_width, float pill_offset);

}  // namespace vorta::widgets::window_chrome
