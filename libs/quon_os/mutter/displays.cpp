/*
 * Reads Mutter's monitor configuration over D-Bus, turns it into the display list the rest of the
 * program uses, and sends changed configurations back. A reply is parsed into a State; the queries
 * look things up in it, while a change copies it, edits the copy and applies the whole of it.
 * Displays are known outside by numeric ids that a process-wide registry ties to connector names;
 * the registry also holds which monitors are ours and the configuration to restore. States are
 * cached until Mutter signals a change. Changes run one at a time, and the registry and cache
 * locks are not held during a bus call.
 */
#include "quon_os/mutter/displays.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/num.hpp"
#include "quon_os/mutter/bus.hpp"
#include "quon_os/os_log.hpp"

namespace quon_os::mutter::displays {
namespace {

using bus::Variant;

constexpr size_t kMaxListed = 16;

Variant child(GVariant* v, size_t i) { return Variant{g_variant_get_child_value(v, i)}; }

// Copied, because the characters belong to the variant, which callers drop soon after.
std::string text_of(GVariant* v) {
  const char* s = g_variant_get_string(v, nullptr);
  return s != nullptr ? s : "";
}

// A missing key and a value of another type both count as false.
bool bool_in(GVariant* dict, const char* key) {
  Variant v{g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN)};
  return v && g_variant_get_boolean(v.get()) != FALSE;
}

// One (ssss) monitor spec: its connector.
std::string connector_of_spec(GVariant* spec) {
  Variant c = child(spec, 0);
  return text_of(c.get());
}

// Odd transforms are the quarter turns, 90 and 270 degrees, plain or flipped; there width and
// height trade places.
bool turned(uint32_t transform) { return transform % 2 == 1; }

// One mutex guards all of it. It is not recursive, so code holding it must not call id_of,
// connector_of or our_name, which take it themselves.
struct Registry {
  std::mutex mu;
  std::map<std::string, uint32_t> ids;
  uint32_t next = 1;
  std::map<std::string, std::string> ours;  // connector -> name
  std::optional<State> recorded;            // before the first change
  std::function<void(uint32_t)> on_change;
  bool listening = false;
  bus::Subscription changes;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: the bus thread may call it until the process ends
  return *r;
}

// Records the physical monitors' configuration before the first change.
void record(const State& s) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Only the first state is kept, so later changes don't overwrite what restore goes back to; once
  // restore has taken it, the next change records anew.
  if (!r.recorded) r.recorded = s;
}

}  // namespace

// Turns a GetCurrentState reply into a State; none when the reply is null or of another shape. The
// whole type is checked once up front, which is what lets the code below read children by fixed
// index and type without testing each. Empty lists pass and give empty vectors.
std::optional<State> parse(GVariant* reply) {
  if (reply == nullptr ||
      !g_variant_is_of_type(reply, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")))
    return std::nullopt;
  State s;
  Variant serial = child(reply, 0);
  s.serial = g_variant_get_uint32(serial.get());
  Variant monitors = child(reply, 1);
  for (size_t i = 0; i < g_variant_n_children(monitors.get()); ++i) {
    Variant m = child(monitors.get(), i);
    Monitor mon;
    Variant spec = child(m.get(), 0);
    const char *c = nullptr, *v = nullptr, *p = nullptr, *sn = nullptr;
    // The & forms borrow the strings from `spec`, so they are copied into the monitor while it is
    // alive.
    g_variant_get(spec.get(), "(&s&s&s&s)", &c, &v, &p, &sn);
    mon.connector = c;
    mon.vendor = v;
    mon.product = p;
    mon.serial = sn;
    Variant modes = child(m.get(), 1);
    for (size_t k = 0; k < g_variant_n_children(modes.get()); ++k) {
      Variant md = child(modes.get(), k);
      Mode mode;
      Variant id = child(md.get(), 0), w = child(md.get(), 1), h = child(md.get(), 2), hz = child(md.get(), 3);
      // Children 4 and 5, a double and a list of doubles, are skipped; the properties are the
      // seventh member.
      Variant props = child(md.get(), 6);
      mode.id = text_of(id.get());
      mode.width = g_variant_get_int32(w.get());
      mode.height = g_variant_get_int32(h.get());
      mode.refresh = g_variant_get_double(hz.get());
      mode.current = bool_in(props.get(), "is-current");
      mode.preferred = bool_in(props.get(), "is-preferred");
      mon.modes.push_back(std::move(mode));
    }
    Variant props = child(m.get(), 2);
    mon.builtin = bool_in(props.get(), "is-builtin");
    s.monitors.push_back(std::move(mon));
  }
  Variant logical = child(reply, 2);
  for (size_t i = 0; i < g_variant_n_children(logical.get()); ++i) {
    Variant l = child(logical.get(), i);
    Logical lm;
    Variant x = child(l.get(), 0), y = child(l.get(), 1), scale = child(l.get(), 2), transform = child(l.get(), 3),
            primary = child(l.get(), 4), specs = child(l.get(), 5);
    lm.x = g_variant_get_int32(x.get());
    lm.y = g_variant_get_int32(y.get());
    lm.scale = g_variant_get_double(scale.get());
    lm.transform = g_variant_get_uint32(transform.get());
    lm.primary = g_variant_get_boolean(primary.get()) != FALSE;
    for (size_t k = 0; k < g_variant_n_children(specs.get()); ++k) {
      Variant spec = child(specs.get(), k);
      lm.connectors.push_back(connector_of_spec(spec.get()));
    }
    s.logical.push_back(std::move(lm));
  }
  Variant props = child(reply, 3);
  Variant layout{g_variant_lookup_value(props.get(), "layout-mode", G_VARIANT_TYPE_UINT32)};
  // Without the property the field keeps its default.
  if (layout) s.layout_mode = g_variant_get_uint32(layout.get());
  return s;
}

// Null when no mode is marked current, which the callers take as a monitor that is off. The
// pointer looks into `m` and lasts no longer than its mode list.
const Mode* current_mode(const Monitor& m) {
  for (const Mode& mode : m.modes)
    if (mode.current) return &mode;
  return nullptr;
}

// Monitors that mirror each other share one logical monitor, so several connectors can lead to the
// same result. Null when the connector is in none.
const Logical* logical_of(const State& s, const std::string& connector) {
  for (const Logical& l : s.logical)
    if (std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end()) return &l;
  return nullptr;
}

namespace {

const Monitor* monitor_of(const State& s, const std::string& connector) {
  for (const Monitor& m : s.monitors)
    if (m.connector == connector) return &m;
  return nullptr;
}

Monitor* monitor_of(State& s, const std::string& connector) {
  for (Monitor& m : s.monitors)
    if (m.connector == connector) return &m;
  return nullptr;
}

// The mode's size as it stands on the desktop: 1920x1080 with transform 1 becomes 1080x1920.
// Negative sizes count as 0.
display::Pixels mode_pixels(const Mode& m, uint32_t transform) {
  const auto w = static_cast<uint32_t>(std::max(m.width, 0)), h = static_cast<uint32_t>(std::max(m.height, 0));
  return turned(transform) ? display::Pixels{h, w} : display::Pixels{w, h};
}

}  // namespace

// The size a logical monitor takes up in the layout, in the same units as its x and y. The first
// connector speaks for a mirrored group. Empty when there is no connector or no current mode.
display::Pixels logical_size(const State& s, const Logical& l) {
  if (l.connectors.empty()) return {};
  const Monitor* m = monitor_of(s, l.connectors.front());
  const Mode* mode = m != nullptr ? current_mode(*m) : nullptr;
  if (mode == nullptr) return {};
  display::Pixels p = mode_pixels(*mode, l.transform);
  // In layout mode 1 places are in scaled units, so 3840x2160 at scale 2 takes up 1920x1080; in
  // the other modes the pixels count as they are.
  if (s.layout_mode == 1 && l.scale > 0) {
    p.width = base::round_to<uint32_t>(p.width / l.scale);
    p.height = base::round_to<uint32_t>(p.height / l.scale);
  }
  return p;
}

// Builds the arguments of ApplyMonitorsConfig from the whole state, not from a difference: a
// monitor missing from `state.logical` is missing from the request. The serial is the one the
// state was read with, so edits must start from a recent state. The result is a floating reference
// for the call to take over.
GVariant* apply_args(const State& state, uint32_t method) {
  GVariantBuilder logical;
  g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  for (const Logical& l : state.logical) {
    GVariantBuilder monitors;
    g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(ssa{sv})"));
    for (const std::string& c : l.connectors) {
      const Monitor* m = monitor_of(state, c);
      const Mode* mode = m != nullptr ? current_mode(*m) : nullptr;
      // A monitor without a current mode has no mode id to send and is left out of its group.
      if (mode == nullptr) continue;
      g_variant_builder_add(&monitors, "(ss@a{sv})", c.c_str(), mode->id.c_str(),
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    }
    g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", l.x, l.y, l.scale, l.transform, l.primary ? TRUE : FALSE,
                          g_variant_builder_end(&monitors));
  }
  return g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", state.serial, method, g_variant_builder_end(&logical),
                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

// Makes the display list from a state. `our_name` is passed in, and may be empty, in which case no
// display counts as ours. Ids come from the registry, so its lock must not be held here.
std::vector<display::DisplayInfo> list_of(
    const State& s, const std::function<std::optional<std::string>(const std::string&)>& our_name) {
  std::vector<display::DisplayInfo> out;
  // 0 stands for no primary, as ids start at 1.
  uint32_t main = 0;
  for (const Logical& l : s.logical)
    if (l.primary && !l.connectors.empty()) main = id_of(l.connectors.front());
  for (const Monitor& m : s.monitors) {
    if (out.size() >= kMaxListed) break;
    const Logical* l = logical_of(s, m.connector);
    const Mode* mode = current_mode(m);
    if (l == nullptr || mode == nullptr || l->connectors.front() != m.connector) continue;  // off, or a mirror
    display::DisplayInfo info;
    info.id = id_of(m.connector);
    const display::Pixels px = mode_pixels(*mode, l->transform);
    info.pixel_width = px.width;
    info.pixel_height = px.height;
    const display::Pixels size = logical_size(s, *l);
    info.width = size.width;
    info.height = size.height;
    info.x = l->x;
    info.y = l->y;
    const auto hz = base::round_to<uint32_t>(mode->refresh);
    // A rate that comes out as 0 is given as 60, so readers never get a zero rate.
    info.refresh = hz == 0 ? 60 : hz;
    info.is_main = info.id == main;
    info.is_builtin = m.builtin;
    const auto ours = our_name ? our_name(m.connector) : std::nullopt;
    info.is_ours = ours.has_value();
    if (ours) {
      info.name = *ours;
    } else if (!m.product.empty() && m.product != "unknown") {
      info.name = m.product;
    } else {
      // Numbered by place in the list: with two displays already listed, the third is "Display 3".
      info.name = m.builtin ? "Built-in Display" : fmt::format("Display {}", out.size() + 1);
    }
    out.push_back(std::move(info));
  }
  // When no logical monitor is primary, the display at the origin becomes the main one, or else
  // the first, so a list that isn't empty still has one.
  if (main == 0 && !out.empty()) {
    auto at_origin = std::find_if(out.begin(), out.end(), [](const auto& d) { return d.x == 0 && d.y == 0; });
    (at_origin != out.end() ? *at_origin : out.front()).is_main = true;
  }
  return out;
}

// Edits the state only; nothing goes to Mutter. It returns false, with the state untouched, when
// the monitor, the mode or its logical monitor is missing.
bool set_mode_in(State& s, const std::string& connector, const std::string& mode_id) {
  Monitor* m = monitor_of(s, connector);
  if (m == nullptr) return false;
  auto chosen = std::find_if(m->modes.begin(), m->modes.end(), [&](const Mode& x) { return x.id == mode_id; });
  const Logical* l = logical_of(s, connector);
  if (chosen == m->modes.end() || l == nullptr) return false;
  // Measured before the current mode is switched, as logical_size reads that mark.
  const display::Pixels before = logical_size(s, *l);
  for (Mode& x : m->modes) x.current = &x == &*chosen;
  const display::Pixels after = logical_size(s, *l);
  // Worked in 64 bits: the sizes are unsigned, and a shrinking monitor gives a negative
  // difference.
  const int64_t right = int64_t{l->x} + before.width, bottom = int64_t{l->y} + before.height;
  const int64_t dx = int64_t{after.width} - before.width, dy = int64_t{after.height} - before.height;
  // Monitors beyond the old right or bottom edge move along, so growth makes no overlap and
  // shrinking no gap. Going from 1920x1080 to 2560x1440 at the origin with scale 1 moves a
  // neighbour at (1920, 0) to (2560, 0), and one at (0, 1080) to (0, 1440).
  for (Logical& o : s.logical) {
    if (&o == l) continue;
    if (o.x >= right) o.x = static_cast<int32_t>(o.x + dx);
    if (o.y >= bottom) o.y = static_cast<int32_t>(o.y + dy);
  }
  return true;
}

// Stops at the first id that has no logical monitor, with the earlier placements already written;
// the caller must then throw the state away, as arrange does with its copy.
bool place_in(State& s, std::span<const display::Placement> placements) {
  for (const display::Placement& p : placements) {
    const auto connector = connector_of(p.id);
    Logical* l = nullptr;
    for (Logical& x : s.logical)
      if (connector && std::find(x.connectors.begin(), x.connectors.end(), *connector) != x.connectors.end()) l = &x;
    if (l == nullptr) return false;
    l->x = p.x;
    l->y = p.y;
  }
  return true;
}

// Gives the connector this id. Other connectors holding the id lose it first, so connector_of
// finds a single match; the connector's own former id is overwritten.
void rebind(const std::string& connector, uint32_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.ids, [&](const auto& e) { return e.second == id; });
  r.ids[connector] = id;
}

// The id for a connector, handed out on first sight and kept after the monitor goes away, so one
// that returns on the same connector has the same id unless rebind changed it.
uint32_t id_of(const std::string& connector) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto [it, added] = r.ids.try_emplace(connector, r.next);
  if (added) ++r.next;
  return it->second;
}

std::optional<std::string> connector_of(uint32_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [c, i] : r.ids)
    if (i == id) return c;
  return std::nullopt;
}

// Marks a connector as one of our own monitors: list_of shows it under this name, external leaves
// it out, and restore does not put it back to a recorded place.
void claim(const std::string& connector, const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ours[connector] = name;
}

// Only the mark goes; the connector's id stays.
void unclaim(const std::string& connector) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ours.erase(connector);
}

std::optional<std::string> our_name(const std::string& connector) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.ours.find(connector);
  if (it == r.ours.end()) return std::nullopt;
  return it->second;
}

namespace {

// The last state Mutter answered, kept until it says its monitors changed: every pointer move, display list and
// mode lookup reads it, and each reading would otherwise wait for Mutter's main loop, which a busy compositor
// reaches late. A kept state is also dropped after kStateMaxAge, should a change ever come without its signal.
constexpr auto kStateMaxAge = std::chrono::seconds(1);

// Guarded by a lock of its own, which is not taken together with the registry's.
struct StateCache {
  std::mutex mu;
  uint64_t generation = 0;  // counts changes: an answer asked for before a change is not kept
  std::optional<State> state;
  std::chrono::steady_clock::time_point taken;
};

StateCache& state_cache() {
  static auto* c = new StateCache;  // never destroyed: the bus thread may drop its state until the process ends
  return *c;
}

// Both steps are needed: the reset drops the kept state, and the new generation keeps out an
// answer that is still on its way.
void forget_state() {
  auto& c = state_cache();
  std::lock_guard lock(c.mu);
  ++c.generation;
  c.state.reset();
}

// Listens to MonitorsChanged once for the process: the kept state is dropped first, then the reconfigure notice
// runs, so the notice reads the new state. True once the subscription is in place (an answer asked for after
// that may be kept: the bus delivers every change Mutter makes after answering it).
bool listen() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    // Set before subscribing, so a second caller does not subscribe too. Until the subscription is
    // stored that caller gets false and simply does not cache its answer.
    if (r.listening) return static_cast<bool>(r.changes);
    r.listening = true;
  }
  // Subscribed without the registry's lock: the handler takes it on the bus thread.
  auto sub = bus::subscribe(bus::kDisplayConfig, bus::kDisplayConfig, "MonitorsChanged", bus::kDisplayConfigPath,
                            [](const char*, GVariant*) {
                              forget_state();
                              auto& reg = registry();
                              std::function<void(uint32_t)> f;
                              {
                                std::lock_guard g(reg.mu);
                                f = reg.on_change;
                              }
                              // Called on a copy with the lock released, so the callback may use
                              // the functions here that take it. The 0 names no display, since ids
                              // start at 1.
                              if (f) f(0);
                            });
  std::lock_guard lock(r.mu);
  r.changes = std::move(sub);
  return static_cast<bool>(r.changes);
}

}  // namespace

// The current state, from the cache or else from Mutter. A miss blocks on the bus with no lock
// held, so several threads may ask at once; each gets a copy of its own.
base::Result<State> current() {
  const bool keep = listen();
  auto& c = state_cache();
  uint64_t generation = 0;
  {
    std::lock_guard lock(c.mu);
    // The cache is the whole process's, with no caller owning it: its age is on the machine's steady clock.
    if (keep && c.state && std::chrono::steady_clock::now() - c.taken < kStateMaxAge) return *c.state;
    generation = c.generation;
  }
  auto reply =
      bus::call(bus::kDisplayConfig, bus::kDisplayConfigPath, bus::kDisplayConfig, "GetCurrentState", nullptr, nullptr);
  if (!reply) return std::unexpected(reply.error());
  auto s = parse(reply->get());
  if (!s) return base::fail(base::ErrorKind::Invalid, "Mutter contestó un estado de monitores que no se entiende");
  std::lock_guard lock(c.mu);
  // If the generation was 7 before the call and a change made it 8 meanwhile, the answer still
  // goes to this caller but is not kept for others.
  if (keep && c.generation == generation) {
    c.state = *s;
    c.taken = std::chrono::steady_clock::now();
  }
  return *s;
}

// Sends the whole state to Mutter. The cache is dropped before the call, so readers don't get the
// old state from it, and again after, since a reader may have stored the old state while the call
// ran. This holds on failure too.
base::Result<void> apply(const State& s) {
  forget_state();
  auto reply = bus::call(bus::kDisplayConfig, bus::kDisplayConfigPath, bus::kDisplayConfig, "ApplyMonitorsConfig",
                         apply_args(s, 1), nullptr);
  forget_state();
  if (!reply) {
    os_log::write(2, fmt::format("[quon] Mutter no aplicó la configuración de monitores: {}", reply.error().message));
    return std::unexpected(reply.error());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------

namespace {

std::optional<std::string> ours_of(const std::string& connector) { return our_name(connector); }

// The monitor and logical monitor of an active display.
struct Found {
  State state;
  const Monitor* monitor = nullptr;
  const Logical* logical = nullptr;
  const Mode* mode = nullptr;
};

// None when the id is unknown, when Mutter doesn't answer, or when the monitor is gone or off; on
// success all three pointers are set.
std::optional<Found> find(uint32_t id) {
  const auto connector = connector_of(id);
  if (!connector) return std::nullopt;
  auto s = current();
  if (!s) return std::nullopt;
  Found f{std::move(*s)};
  // Looked up only after the state has moved into `f`, so that they point at its final home.
  f.monitor = monitor_of(f.state, *connector);
  f.logical = logical_of(f.state, *connector);
  f.mode = f.monitor != nullptr ? current_mode(*f.monitor) : nullptr;
  if (f.monitor == nullptr || f.logical == nullptr || f.mode == nullptr) return std::nullopt;
  return f;
}

// One choice for each mode, in the same order: set_mode uses the picked index on the monitor's own
// list, so nothing may be filtered out or sorted here.
std::vector<display::ModeChoice> choices(const Monitor& m) {
  std::vector<display::ModeChoice> out;
  for (const Mode& x : m.modes) {
    const auto w = static_cast<uint32_t>(std::max(x.width, 0)), h = static_cast<uint32_t>(std::max(x.height, 0));
    out.push_back({w, h, w, x.refresh});
  }
  return out;
}

// A height of 0 is taken as 1 to avoid dividing by zero.
double aspect_of(const Mode& m) { return double(m.width) / double(m.height == 0 ? 1 : m.height); }

// Serialises the changes this process makes.
std::mutex& change_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Empty also when Mutter could not be asked, so an empty list does not prove there are no
// monitors.
std::vector<display::DisplayInfo> list() {
  auto s = current();
  if (!s) return {};
  return list_of(*s, ours_of);
}

std::vector<uint32_t> external() {
  std::vector<uint32_t> out;
  for (const auto& d : list())
    if (!d.is_builtin && !d.is_ours) out.push_back(d.id);
  return out;
}

std::optional<display::Bounds> bounds(uint32_t id) {
  auto f = find(id);
  if (!f) return std::nullopt;
  const display::Pixels size = logical_size(f->state, *f->logical);
  return display::Bounds{f->logical->x, f->logical->y, size.width, size.height};
}

std::optional<display::Pixels> pixels(uint32_t id) {
  auto f = find(id);
  if (!f) return std::nullopt;
  return mode_pixels(*f->mode, f->logical->transform);
}

// 0 when there is no display or no answer from Mutter.
uint32_t main_id() {
  for (const auto& d : list())
    if (d.is_main) return d.id;
  return 0;
}

// Our own names are found without asking Mutter. Unlike list_of this makes up no label: a monitor
// without a usable product name gives none.
std::optional<std::string> name(uint32_t id) {
  const auto connector = connector_of(id);
  if (!connector) return std::nullopt;
  if (auto ours = our_name(*connector)) return ours;
  auto s = current();
  if (!s) return std::nullopt;
  const Monitor* m = monitor_of(*s, *connector);
  if (m == nullptr || m->product.empty() || m->product == "unknown") return std::nullopt;
  return m->product;
}

double refresh(uint32_t id) {
  auto f = find(id);
  return f ? f->mode->refresh : 0;
}

bool is_ours(uint32_t id) {
  const auto connector = connector_of(id);
  return connector && our_name(*connector).has_value();
}

// Shape and choices both come from the unturned modes, so a rotated monitor compares like with
// like.
std::vector<display::Pixels> modes(uint32_t id, size_t capacity) {
  auto f = find(id);
  if (!f) return {};
  const auto all = choices(*f->monitor);
  return display::offered_modes(all, aspect_of(*f->mode), capacity);
}

bool set_mode(uint32_t id, uint32_t width, uint32_t height) {
  // Held from reading the state to applying it, so two changes can't both start from the same
  // state and undo each other.
  std::lock_guard lock(change_mutex());
  auto f = find(id);
  if (!f) return false;
  const auto all = choices(*f->monitor);
  const auto pick = display::pick_mode(all, aspect_of(*f->mode), f->mode->refresh, width, height);
  if (!pick) return false;
  record(f->state);
  const std::string mode_id = f->monitor->modes[*pick].id;
  // Already in that mode: success, without making Mutter reconfigure.
  if (mode_id == f->mode->id) return true;
  State next = f->state;
  if (!set_mode_in(next, f->monitor->connector, mode_id)) return false;
  return apply(next).has_value();
}

// Moves the displays `ids[i]` to `xs[i]`, `ys[i]`; the three lists must have equal length and not
// be empty. The final places come from arrange_layout, and an empty layout is a refusal.
bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys,
             base::Clock& clock) {
  if (ids.empty() || ids.size() != xs.size() || ids.size() != ys.size()) return false;
  // Taken before the lock, so the time logged includes waiting for another change.
  const uint64_t start = clock.now_ns();
  std::lock_guard lock(change_mutex());
  auto s = current();
  if (!s) return false;
  std::vector<display::Online> online;
  uint32_t main = 0;
  for (const auto& d : list_of(*s, ours_of)) {
    online.push_back({d.id, display::Bounds{d.x, d.y, uint32_t(d.width), uint32_t(d.height)}, d.is_builtin, d.is_ours});
    if (d.is_main) main = d.id;
  }
  const auto layout = display::arrange_layout(online, main, ids, xs, ys);
  if (layout.empty()) return false;
  record(*s);
  State next = *s;
  if (!place_in(next, layout)) return false;
  // A layout equal to the present one succeeds without a call to Mutter.
  const bool ok = next == *s || apply(next).has_value();
  const double ms = static_cast<double>(clock.now_ns() - start) / 1e6;
  std::fprintf(stderr, "[quon][arrange] %u monitores: %.0f ms\n", unsigned(ids.size()), ms);
  return ok;
}

// Switches to the monitor's preferred size at the rate nearest `refresh`; 0 or less means the rate
// it has now. False when no mode is marked preferred.
bool use_native(uint32_t id, double refresh) {
  std::lock_guard lock(change_mutex());
  auto f = find(id);
  if (!f) return false;
  const double target = refresh > 0 ? refresh : f->mode->refresh;
  const Mode* best = nullptr;
  // First pass, for the size: the widest preferred mode, and between equal widths the one nearest
  // the target rate.
  for (const Mode& m : f->monitor->modes) {
    if (!m.preferred) continue;
    if (best == nullptr || m.width > best->width ||
        (m.width == best->width && std::fabs(m.refresh - target) < std::fabs(best->refresh - target)))
      best = &m;
  }
  if (best == nullptr) return false;
  // Second pass, for the rate, over modes not marked preferred too. With a target of 60 and
  // 3840x2160 preferred at 30, a 3840x2160 mode at 59.94 wins, being 0.06 away and not 30.
  for (const Mode& m : f->monitor->modes) {
    if (m.width == best->width && m.height == best->height &&
        std::fabs(m.refresh - target) < std::fabs(best->refresh - target))
      best = &m;
  }
  const Mode* cur = f->mode;
  // Rates within 0.5 count as equal, so 59.94 in place of 60 causes no mode switch.
  if (cur->width == best->width && cur->height == best->height && std::fabs(cur->refresh - best->refresh) <= 0.5)
    return true;
  record(f->state);
  State next = f->state;
  if (!set_mode_in(next, f->monitor->connector, best->id)) return false;
  return apply(next).has_value();
}

// Goes back to the configuration recorded before the first change, as far as the monitors present
// now allow.
void restore() {
  std::lock_guard lock(change_mutex());
  std::optional<State> rec;
  {
    auto& r = registry();
    std::lock_guard g(r.mu);
    // Taken out of the registry, so a second restore does nothing until another change has
    // recorded a state.
    rec = std::exchange(r.recorded, std::nullopt);
  }
  if (!rec) return;
  auto now = current();
  if (!now) return;
  // The recorded places and modes of the physical monitors still there; the logical monitors of anything else
  // (ours, or monitors plugged in since) go right of them, in their present order.
  State next = *now;
  // The rest of `next` stays as it is now: Mutter needs the present serial, and the mode lists
  // must be those of today's monitors.
  next.logical.clear();
  int64_t right = 0;
  for (const Logical& l : rec->logical) {
    Logical kept = l;
    // A mirrored group keeps the members that are still plugged in and not ours; it is dropped
    // only when none remain.
    std::erase_if(kept.connectors, [&](const std::string& c) { return monitor_of(*now, c) == nullptr || our_name(c); });
    if (kept.connectors.empty()) continue;
    for (const std::string& c : kept.connectors) {
      const Monitor* was = monitor_of(*rec, c);
      const Mode* mode = was != nullptr ? current_mode(*was) : nullptr;
      Monitor* m = monitor_of(next, c);
      if (mode == nullptr || m == nullptr) continue;
      // Checked first, because a recorded mode the monitor no longer offers would leave it with no
      // current mode; it then keeps the present one.
      if (std::any_of(m->modes.begin(), m->modes.end(), [&](const Mode& x) { return x.id == mode->id; }))
        for (Mode& x : m->modes) x.current = x.id == mode->id;
    }
    next.logical.push_back(std::move(kept));
    // The right edge of everything restored so far, measured after the modes are set back because
    // the width depends on them.
    right = std::max(right, int64_t{next.logical.back().x} + logical_size(next, next.logical.back()).width);
  }
  for (const Logical& l : now->logical) {
    if (l.connectors.empty()) continue;
    const bool placed = std::any_of(next.logical.begin(), next.logical.end(), [&](const Logical& k) {
      return std::find(k.connectors.begin(), k.connectors.end(), l.connectors.front()) != k.connectors.end();
    });
    if (placed) continue;
    // With restored monitors ending at 4480, a first extra one 1280 wide goes to x 4480 and the
    // next to 5760.
    Logical moved = l;
    moved.x = static_cast<int32_t>(right);
    moved.y = 0;
    // The recorded primary takes precedence over whichever is primary now.
    moved.primary = false;
    right += logical_size(next, moved).width;
    next.logical.push_back(std::move(moved));
  }
  // The recorded primary may have been unplugged; the first logical monitor then takes its place.
  if (std::none_of(next.logical.begin(), next.logical.end(), [](const Logical& l) { return l.primary; }) &&
      !next.logical.empty())
    next.logical.front().primary = true;
  if (!(next == *now)) (void)apply(next);
}

// Replaces the earlier callback, which runs on the bus thread. It is stored before listening
// starts, so the first signal finds it, and the lock is released first because listen takes the
// same one.
void on_reconfigure(std::function<void(uint32_t)> fn) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.on_change = std::move(fn);
  }
  listen();
}

}  // namespace quon_os::mutter::displays
