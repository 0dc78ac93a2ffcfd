#pragma once
// The monitor space: the virtual monitors the wearer sees in the glasses, each showing one display and each a
// tile of the spatial workspace. On top of the workspace it keeps which display a tile shows, at which size and
// aspect, under which key, in which drawing order, the optics of the glasses view, the chrome caches of every
// monitor window and the state of the spatial session that runs once a frame.
//
// Two kinds, fixed at creation: the space kind (`spatial`: monitors stand at their own angles and the head turns
// the view over them) and the screen kind (one flat screen; the monitors stand side by side in one row ordered by
// their saved angle, and the head is not followed).
//
// Pure: no clock (time comes in as now_ms), no GPU, no platform; text widths come from the measurer the
// application supplies. One thread at a time, under the owner's lock.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quon_render/placement.hpp"
#include "vorta/chrome_state.hpp"
#include "vorta/scene.hpp"
#include "vorta/spatial_session.hpp"
#include "vorta/widgets/window_chrome_scene.hpp"
#include "vorta/widgets/window_menu.hpp"
#include "vorta/workspace.hpp"

namespace quon_render::space {

// Languages of the texts drawn in the glasses. A code above kKorean reads as English.
inline constexpr std::uint8_t kEnglish = 0;
inline constexpr std::uint8_t kSpanish = 1;
inline constexpr std::uint8_t kJapanese = 2;
inline constexpr std::uint8_t kChinese = 3;
inline constexpr std::uint8_t kKorean = 4;

// Centring animation length.
inline constexpr std::uint64_t kCentringMs = 450;

// Answers the width in pixels of a text at a font size in pixels.
using Measure = std::function<float(std::string_view text, float size)>;

struct Monitor {
  bool placed = false;  // screen kind: it came with a saved position
  float yaw = 0;        // screen kind: that position's first coordinate (orders the row); only when placed
  std::uint32_t tile = 0;
  std::uint32_t display = 0;
  std::uint32_t key = 0;  // its number in the title
  float aspect = 0;       // width / height; 16 / 9 when the height is 0
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Monitor&) const = default;
};

// One monitor's start and end position of a centring animation (workspace base positions).
struct CenterTarget {
  float from_x = 0;
  float from_y = 0;
  std::uint32_t tile = 0;
  float to_x = 0;
  float to_y = 0;
  bool operator==(const CenterTarget&) const = default;
};

struct Centring {
  std::vector<CenterTarget> targets;
  std::uint64_t start_ms = 0;
};

// A monitor's position at the start of its grab (scaled and panned, as `arrangement` reports it).
struct Drag {
  std::uint32_t tile = 0;
  float x = 0;
  float y = 0;
};

// A window's chrome inputs at its last chrome rebuild.
struct ChromeInputs {
  vorta::chrome_state::ChromeView view;
  float width = 0;
  float height = 0;
  bool operator==(const ChromeInputs&) const = default;
};

// The saved place of a monitor being restored.
struct SavedPlacement {
  std::optional<std::array<float, 2>> pos;
  std::optional<std::array<float, 2>> size;
};

// The pointer sample of a frame.
struct PointerIn {
  std::array<float, 2> position{};  // on the glasses view, view pixels
  bool moved = false;               // the world cursor moved this frame
  // kArrangeOff: the arrange gesture is not held (no pointer input this frame). While it is held: kArrangeDown
  // when the button is down and the pointer is not on the arrange bar, else kArrangeUp.
  std::uint8_t arrange = 2;
};

inline constexpr std::uint8_t kArrangeUp = 0;
inline constexpr std::uint8_t kArrangeDown = 1;
inline constexpr std::uint8_t kArrangeOff = 2;

// One monitor window of a frame.
struct WindowOut {
  // Only in frames in which the window's chrome inputs changed; none: keep the chrome drawn last time.
  std::optional<std::vector<vorta::scene::SceneNode>> chrome_scene;
  QuadPlacement tile;    // the captured display (always visible; the compositor culls it)
  QuadPlacement chrome;  // the chrome texture; visible only while pointer input is present
  std::uint32_t display = 0;
  std::uint32_t key = 0;  // the tile id, also the chrome key
};

// What the application must act on.
struct SpaceEvent {
  enum class Kind : std::uint32_t {
    Close = 0,   // display: remove that monitor
    Moved = 1,   // the arrangement changed: read `arrangement` again
    Resize = 2,  // display, width, height: set that monitor's resolution
  };
  Kind kind = Kind::Moved;
  std::uint32_t display = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SpaceEvent&) const = default;
};

struct TickOut {
  std::vector<WindowOut> windows;            // drawing order, bottom first
  std::vector<SpaceEvent> events;            // in the order they arose
  std::optional<std::uint32_t> pointed;      // display of the monitor the session reports as pointed at
  std::optional<std::uint32_t> drop_target;  // while dragging: the display the dragged monitor would swap with
  bool pointer_active = false;
  std::array<float, 2> cursor{};  // the session's cursor on the view
  bool moving = false;            // a grab is in progress
};

// What a monitor window's menu row does.
enum class Row : std::uint8_t {
  Center = 0,
  Resolution = 1,  // opens the resolution list
  ResetSize = 2,
  CloseRow = 3,
};

using MenuEntry = std::pair<Row, vorta::widgets::window_chrome::MenuRow>;

// One size of the resolution list.
struct ResolutionOption {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The resolution list's picker kind: a list beside its menu row.
inline constexpr vorta::widgets::window_chrome::PickerKind kResolutionList =
    vorta::widgets::window_chrome::PickerKind::List;

inline constexpr std::array<ResolutionOption, 5> kResolutions{{
    {1280, 720},
    {1920, 1080},
    {2560, 1440},
    {3840, 1080},
    {1080, 1920},
}};

struct Space {
  vorta::workspace::Workspace workspace;
  vorta::chrome_state::ChromeMachine chrome;
  vorta::spatial_session::SessionCursor cursor;  // the world cursor and the grab
  std::vector<Monitor> monitors;                 // in the order they were added
  std::vector<std::uint32_t> stack;              // tile ids, bottom first: the drawing order
  std::vector<std::uint32_t> row;                // screen kind: tile ids left to right
  std::optional<Centring> centring;
  std::optional<Drag> drag;
  vorta::workspace::Optics optics;
  Measure measure;
  std::map<std::uint32_t, vorta::widgets::window_chrome::ChromeConfig> configs;
  std::map<std::uint32_t, ChromeInputs> views;
  std::array<float, 2> view_size{};
  float ui_scale = 0;
  std::uint32_t next_id = 1;
  bool spatial = true;
  bool chrome_on = false;  // pointer input was present at the last tick
  std::uint8_t lang = kEnglish;

  // width and height: the glasses view in pixels (each at least 1); focal: the focal length in view pixels.
  Space(float width, float height, float focal, bool spatial, std::uint8_t lang, Measure measure);

  // Does nothing when the size is the same and the focal length moved by less than 0.5; else drops every cached
  // chrome configuration and view.
  void set_optics(float width, float height, float focal);
  // Answers the new monitor's tile id. The focus stays where it was, when a tile had it.
  std::uint32_t add_monitor(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t key,
                            const std::optional<SavedPlacement>& placement);
  void remove_monitor(std::uint32_t display);
  // The monitor shows `now_display` at width x height; it keeps its tile, key and height and follows the aspect.
  void replace_monitor(std::uint32_t old_display, std::uint32_t now_display, std::uint32_t width, std::uint32_t height);
  // The monitor's position (and, in the space kind, its size); none for an unknown display.
  std::optional<Placement> arrangement(std::uint32_t display) const;
  std::optional<vorta::workspace::Angular> angular(std::uint32_t display) const;
  // Screen kind: lays the row out again (nothing in the space kind).
  void layout_row();

  // One frame. pose: yaw, pitch, roll in degrees; now_ms: milliseconds of the caller's clock.
  TickOut tick(std::array<float, 3> pose, std::uint64_t now_ms, const PointerIn& pointer);

  // Every monitor's tile, in monitors order.
  std::vector<std::uint32_t> tile_ids() const;
  const Monitor* monitor_of_tile(std::uint32_t tile) const;
  const Monitor* monitor_of_display(std::uint32_t display) const;
  // The other monitor whose angular rectangle holds this tile's position, when there is one.
  std::optional<std::uint32_t> overlapping_monitor(std::uint32_t tile) const;

  // The tile's chrome configuration, built into configs when missing.
  const vorta::widgets::window_chrome::ChromeConfig& cached_config(std::uint32_t tile);

 private:
  // The tile's base position among all monitor tiles, scaled and panned.
  vorta::workspace::Direction shown_position(std::uint32_t tile, std::span<const std::uint32_t> ids) const;
  void handle_event(const vorta::chrome_state::ChromeEvent& e, std::span<const std::uint32_t> ids, std::uint64_t now_ms,
                    std::vector<SpaceEvent>& events);
  void drop(const Drag& start, std::span<const std::uint32_t> ids);
  // Ends every motion of a tile that is being removed.
  void forget_motion(std::uint32_t tile);
  void choose_row(std::uint32_t tile, std::uint8_t index, std::span<const std::uint32_t> ids, std::uint64_t now_ms,
                  std::vector<SpaceEvent>& events);

  vorta::spatial_session::SpatialInput input_;  // reused from frame to frame
};

// The menu rows of a monitor window and what each does.
std::vector<MenuEntry> monitor_menu(std::span<const Monitor> monitors, std::uint32_t tile);
// A monitor window's chrome configuration: built once, then copied from the space's configs.
vorta::widgets::window_chrome::ChromeConfig chrome_config(Space& space, std::uint32_t tile);

// The largest size of aspect `aspect` (width / height) that fits a box.
vorta::workspace::Size fit_aspect(float box_width, float box_height, float aspect);

// Texts of the window menu in a language (codes above kKorean read as English).
// The label of a menu row id ("hud.window.menu." and a name); empty for an id it does not know.
std::string_view menu_label(std::string_view id, std::uint8_t lang);
// The title word ("Screen").
std::string_view title_word(std::uint8_t lang);
// The name of a resolution; empty when the size has none.
std::string_view resolution_name(std::uint32_t width, std::uint32_t height, std::uint8_t lang);
// 720 / max(height, 1), limited to 0.25 .. 1.
float sharpness(std::uint32_t height);

}  // namespace quon_render::space
