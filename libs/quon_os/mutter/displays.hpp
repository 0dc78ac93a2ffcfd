#pragma once
// The displays as Mutter's org.gnome.Mutter.DisplayConfig shows them: GetCurrentState for the monitors, their modes
// and their places, ApplyMonitorsConfig for changes, MonitorsChanged as the notice of a change. A display's id is
// a number this process gives each connector ("Meta-0", "HDMI-1") the first time it sees it and keeps for it; the
// application's own virtual monitors are known by the streams the virtual-display module holds (it claims their
// connectors here).
//
// Every change is applied "temporary": it lasts while the session runs and the user's saved configuration stays
// as it was (a persistent change would also ask the user to confirm it). The physical monitors' configuration is
// recorded before the first change, for `restore`.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "quon_os/display.hpp"

namespace quon_os::mutter::displays {

struct Mode {
  std::string id;  // Mutter's mode id ("1920x1080@60.000")
  int32_t width = 0;
  int32_t height = 0;
  double refresh = 0;
  bool current = false;
  bool preferred = false;
  friend bool operator==(const Mode&, const Mode&) = default;
};

struct Monitor {
  std::string connector;
  std::string vendor;
  std::string product;  // the EDID's monitor name, as Mutter reads it
  std::string serial;
  std::vector<Mode> modes;
  bool builtin = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A place on the desktop shown by one or more monitors (more than one: mirrors).
struct Logical {
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1;
  uint32_t transform = 0;  // 0 normal, 1 90°, 2 180°, 3 270°, 4-7 the same flipped
  bool primary = false;
  std::vector<std::string> connectors;
  friend bool operator==(const Logical&, const Logical&) = default;
};

struct State {
  uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<Logical> logical;
  uint32_t layout_mode = 1;  // 1: logical sizes are mode sizes divided by the scale; 2: physical, mode sizes
  friend bool operator==(const State&, const State&) = default;
};

// GetCurrentState's reply, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"; none for another type.
std::optional<State> parse(GVariant* reply);

// ApplyMonitorsConfig's arguments for a state: every logical monitor with each of its monitors in its current
// mode. `method`: 1 temporary, 2 persistent.
GVariant* apply_args(const State& state, uint32_t method);

// The monitor's current mode; null when it shows nothing.
const Mode* current_mode(const Monitor& m);
// The logical monitor a connector shows; null when none.
const Logical* logical_of(const State& s, const std::string& connector);
// A logical monitor's size on the desktop (its first monitor's mode, turned, divided by the scale in logical
// layout); 0 x 0 when its monitor shows nothing.
display::Pixels logical_size(const State& s, const Logical& l);

// The displays of a state: the monitors that show a logical monitor, the first of mirrors only, at most 16, in
// Mutter's order; named by `our_name` for ours, else by the EDID name, else "Built-in Display" or "Display N".
std::vector<display::DisplayInfo> list_of(
    const State& s, const std::function<std::optional<std::string>(const std::string&)>& our_name);

// Sets the connector's monitor to the mode `mode_id`; logical monitors right of (below) it move by as much as its
// right (bottom) edge moved, so neighbours keep touching. False when there is no such monitor or mode.
bool set_mode_in(State& s, const std::string& connector, const std::string& mode_id);

// Moves logical monitors to the placements (ids as `id_of` gives them); false when one is unknown.
bool place_in(State& s, std::span<const display::Placement> placements);

// The id of a connector, given on first sight and kept for the life of the process (never 0).
uint32_t id_of(const std::string& connector);
// Gives a connector an id given before (a virtual monitor made again in another size keeps its id); the
// connector that had it loses it.
void rebind(const std::string& connector, uint32_t id);
// The connector of an id given before; none otherwise.
std::optional<std::string> connector_of(uint32_t id);

// The application's own monitors, claimed by the virtual-display module with the name it gave them.
void claim(const std::string& connector, const std::string& name);
void unclaim(const std::string& connector);
std::optional<std::string> our_name(const std::string& connector);

// The state now; the bus's error text when Mutter does not answer.
base::Result<State> current();
// Applies a state (method temporary); the bus's error text when Mutter refuses it.
base::Result<void> apply(const State& s);

// The display functions of quon_os::display on Mutter.
std::vector<display::DisplayInfo> list();
std::vector<uint32_t> external();
std::optional<display::Bounds> bounds(uint32_t id);
std::optional<display::Pixels> pixels(uint32_t id);
uint32_t main_id();
std::optional<std::string> name(uint32_t id);
double refresh(uint32_t id);
bool is_ours(uint32_t id);
std::vector<display::Pixels> modes(uint32_t id, size_t capacity);
bool set_mode(uint32_t id, uint32_t width, uint32_t height);
bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys,
             base::Clock& clock);
bool use_native(uint32_t id, double refresh);
// Puts back the recorded configuration of the physical monitors that are still there (ours stay, right of them);
// nothing when none was recorded.
void restore();
// Calls `fn` (0: any display) on the bus thread after every MonitorsChanged; a later call replaces it.
void on_reconfigure(std::function<void(uint32_t)> fn);

}  // namespace quon_os::mutter::displays
