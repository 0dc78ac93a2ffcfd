#pragma once
// The monitor manager: which virtual monitors exist, which of the two saved lists (the space kind's free
// monitors, the screen kind's monitors inside the anchored wide screen) is in force, and when each monitor's
// virtual display is created, resized, replaced, destroyed, shown in the glasses space or arranged. A pure state
// machine: `update` takes one event and answers the actions to carry out; it does no input or output itself.
// Also the saved space and its file, "espacio.json".
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "quon_remote/msg.hpp"
#include "quon_render/placement.hpp"
#include "quon_render/port.hpp"

namespace quon_render::monitors {

using Pair = std::array<float, 2>;
using quon_remote::msg::PlacedDisplay;

struct SavedMonitor {
  std::optional<Pair> pos;   // none: placed automatically
  std::optional<Pair> size;  // none: sized from the display
  std::uint32_t width = 0;   // pixels of the display's mode
  std::uint32_t height = 0;
  std::uint32_t key = 0;  // 0: not numbered yet
  bool operator==(const SavedMonitor&) const = default;

  // "Quonix {key}" at the monitor's width and height, HiDPI.
  port::VirtualDisplaySpec spec() const;
};

// Three monitors of 1280 x 720, unplaced, unnumbered.
std::vector<SavedMonitor> three();

struct SavedSpace {
  std::vector<SavedMonitor> monitors;  // the space kind
  std::vector<SavedMonitor> screen;    // the screen kind
  bool guide_done = false;
  bool operator==(const SavedSpace&) const = default;

  // Both lists `three`, the guide not done.
  static SavedSpace defaults();
  // The lowest key >= 1 that no monitor of the kind's list (true: space, false: screen) uses.
  std::uint32_t free_key(bool space) const;
};

// Reads "espacio.json" (base::load_kept_file): any fault of the file, down to one bad monitor, refuses the whole
// file, which is set aside as "espacio.json.bad" (or ".bad.1" ...) first; no space then (nor for a missing file),
// and the caller uses the defaults.
base::Kept<SavedSpace> read_saved_space(const std::filesystem::path& path);
// The saved space from the file's text, or none when the text is refused.
std::optional<SavedSpace> parse_saved_space(std::string_view text);
// The file's text: two-space pretty JSON in key order, floats in their shortest exact form, no final newline.
// A "pos" or "size" holding a float that is not finite is written as null (the monitor is placed afresh).
std::string saved_space_text(const SavedSpace& space);
// Writes the file atomically (the old file stays whole when this fails).
base::Result<void> write_saved_space(const std::filesystem::path& path, const SavedSpace& space);
// The shortest text that reads back as the same finite float: plain with at least one digit after the point
// when 1e-5 <= |x| < 1e16 (and for zero), else with a signed exponent ("1.5e-7", "1e+20").
std::string float_text(float x);

// The monitors whose virtual display exists.
struct Live {
  std::uint32_t width = 0;  // pixels of the display's mode
  std::uint32_t height = 0;
  std::uint32_t key = 0;
  std::uint32_t display = 0;
  bool operator==(const Live&) const = default;
};

namespace event {
struct Preference {
  bool space = false;
};
struct PhoneStarted {
  std::uint64_t present = 0;
  std::uint64_t cap = 0;
};
struct PhoneCap {
  std::uint64_t cap = 0;
};
struct PhoneStopped {};
struct SpaceStarted {
  bool space = false;
  float width = 0;  // the glasses display's width in points
};
struct SpaceStopped {
  std::vector<Placement> placements;
};
struct Add {};
struct Remove {
  std::uint8_t origin = 0;       // 0 UI, 1 glasses window menu, 2 phone
  std::uint32_t by_display = 0;  // 1: `id` is a display id; else a monitor key
  std::uint32_t id = 0;
};
struct SetResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t by_display = 0;
  std::uint32_t id = 0;
};
struct PhoneArrangement {
  std::vector<PlacedDisplay> placed;
};
struct Placements {
  std::vector<Placement> placements;
};
struct GuideDone {
  bool done = false;
};
struct Created {
  std::uint32_t key = 0;
  std::optional<std::uint32_t> display;
};
struct ModeSet {
  bool ok = false;
  std::uint32_t key = 0;
};
struct Settled {};
}  // namespace event

// The variant's index is the event's tag.
using Event =
    std::variant<event::Preference, event::PhoneStarted, event::PhoneCap, event::PhoneStopped, event::SpaceStarted,
                 event::SpaceStopped, event::Add, event::Remove, event::SetResolution, event::PhoneArrangement,
                 event::Placements, event::GuideDone, event::Created, event::ModeSet, event::Settled>;

namespace action {
struct CreateDisplay {
  port::VirtualDisplaySpec spec;
  std::uint32_t key = 0;
  bool operator==(const CreateDisplay&) const = default;
};
struct SetMode {
  port::VirtualDisplaySpec spec;
  std::uint32_t key = 0;
  std::uint32_t display = 0;
  bool operator==(const SetMode&) const = default;
};
struct DestroyDisplay {
  std::uint32_t display = 0;
  bool operator==(const DestroyDisplay&) const = default;
};
struct AddToSpace {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t display = 0;
  std::uint32_t key = 0;
  bool operator==(const AddToSpace&) const = default;
};
struct RemoveFromSpace {
  std::uint32_t display = 0;
  bool operator==(const RemoveFromSpace&) const = default;
};
struct ReplaceInSpace {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t old_display = 0;
  std::uint32_t new_display = 0;
  bool operator==(const ReplaceInSpace&) const = default;
};
struct Settle {
  std::uint32_t display = 0;
  bool operator==(const Settle&) const = default;
};
struct Follow {
  bool operator==(const Follow&) const = default;
};
struct Arrange {
  std::vector<PlacedDisplay> placed;
  bool operator==(const Arrange&) const = default;
};
struct Save {
  SavedSpace space;
  bool operator==(const Save&) const = default;
};
struct Publish {
  bool operator==(const Publish&) const = default;
};
struct Full {
  bool operator==(const Full&) const = default;
};
}  // namespace action

// The variant's index is the action's number.
using Action = std::variant<action::CreateDisplay, action::SetMode, action::DestroyDisplay, action::AddToSpace,
                            action::RemoveFromSpace, action::ReplaceInSpace, action::Settle, action::Follow,
                            action::Arrange, action::Save, action::Publish, action::Full>;

// What the application does for the actions that are not the host's or the engine's. `update` never calls it.
template <class E>
concept Effects = requires(E& e, const SavedSpace& space, std::uint32_t display, std::span<const PlacedDisplay> placed,
                           const port::VirtualDisplaySpec& spec) {
  // The screen kind's list is full: tell the wearer.
  e.full();
  // Writes "espacio.json" (a failure is dropped).
  e.save(space);
  // Waits in the background until the display's bounds change (every 100 ms, at most 20 times), then posts
  // `Settled`.
  e.settle(display);
  // Arranges the system's displays after the phone's arrangement.
  e.arrange(placed);
  // Changes the virtual display's mode; true when it took effect.
  { e.set_mode(display, spec) } -> std::same_as<bool>;
};

// Where a live monitor was in the glasses space; none of the two when it was never placed.
struct Restored {
  std::uint32_t key = 0;
  std::optional<std::pair<std::optional<Pair>, std::optional<Pair>>> place;  // (pos, size)
  bool operator==(const Restored&) const = default;
};

struct Phone {
  std::uint64_t present = 0;  // the system's displays when the phone link started, ours not counted
  std::uint64_t cap = 0;      // the displays the phone takes
  bool operator==(const Phone&) const = default;
};

struct Running {
  bool space = false;  // the kind
  std::uint64_t limit = 0;
  bool operator==(const Running&) const = default;
};

inline constexpr std::size_t kMaxMonitors = 6;

class Monitors {
 public:
  // Repairs the keys of each list: a key of 0 or one met before in the list gets, in list order, the lowest
  // key >= 1 the list does not use.
  Monitors(SavedSpace saved, bool preferred);

  std::vector<Action> update(Event event);
  std::vector<Restored> restore() const;

  // The kind in force: the active one, else the preferred one.
  bool current_kind() const { return active.value_or(preferred); }
  // The monitor limit now.
  std::uint64_t room() const;

  std::optional<Phone> phone;
  SavedSpace saved;
  std::vector<Live> live;  // in the order of the current list
  std::optional<std::vector<PlacedDisplay>> arrangement;
  std::optional<Running> running;
  bool preferred = false;
  std::optional<bool> active;
  // Monitors of the current list whose display the system could not make (no room): kept in the list as they are,
  // left out of the space, tried again at the next activation.
  std::set<std::uint32_t> not_shown;

 private:
  std::vector<SavedMonitor>& list(bool kind) { return kind ? saved.monitors : saved.screen; }
  std::vector<SavedMonitor>& current() { return list(current_kind()); }
  SavedMonitor* monitor(std::uint32_t key);
  Live* live_key(std::uint32_t key);
  std::optional<std::uint32_t> find_key(std::uint32_t by_display, std::uint32_t id);
  void activate(bool kind, std::vector<Action>& out);
  void drop_live(std::vector<Action>& out);
  void apply(const std::vector<Placement>& placements);
  void save(std::vector<Action>& out) { out.push_back(action::Save{saved}); }

  std::optional<std::uint32_t> adding_;  // the monitor an Add is creating a display for, until its Created
};

}  // namespace quon_render::monitors
