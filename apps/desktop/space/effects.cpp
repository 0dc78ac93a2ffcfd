/*
 * Carries out the monitor manager's decisions on the real displays, through the functions held in
 * Machine and the virtual display host. A mode change first records the display's old bounds, and
 * settle later compares fresh readings with them on another thread before posting an event back to
 * the loop. Arranging turns the phone's angles into desktop positions around one centre display.
 * The recorded bounds belong to the object, so set_mode and settle must be called on the same one.
 */
#include "space/effects.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "quon_remote/display_layout.hpp"
#include "quon_render/os.hpp"
#include "space/saved_space.hpp"

namespace quon_app_lib::space {
namespace {

namespace layout = quon_remote::display_layout;
using quon_render::port::Bounds;

constexpr std::string_view kTarget = "quon_app_lib::space";

// A missing reader or unknown display gives empty bounds, which arrange skips because they have no
// area.
Bounds bounds_of(const Machine& m, uint32_t display) {
  if (!m.displays.bounds) return {};
  return m.displays.bounds(display).value_or(Bounds{});
}

// The first built-in display, else the primary one.
uint32_t centre_display(const Machine& m) {
  if (m.displays.list) {
    for (const auto& d : m.displays.list()) {
      if (d.built_in) return d.id;
    }
  }
  return m.displays.main_id ? m.displays.main_id() : 0;
}

}  // namespace

std::string coordinate_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // A whole number such as 1920 is written "1920" and gets ".0"; 0.5 has its point already, and
  // 1e+30 is left alone because of its "e".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf and nan stay as they are
  return s;
}

void OsEffects::full() {
  state_.screen_full_until = m_.clock->now_ns() + kScreenFullNs;
  (void)app_.emit("quon://screen-full", "5000");
}

void OsEffects::save(const quon_render::monitors::SavedSpace& space) {
  if (state_.may_save_space) write_space_file(app_, space);
}

void OsEffects::settle(uint32_t display) {
  const auto found = bounds_before_.find(display);
  const Bounds before = found != bounds_before_.end() ? found->second : bounds_of(m_, display);
  // Everything is captured by value, since the thread may outlive this object and the references
  // it holds.
  m_.spawn([app = app_, displays = m_.displays, clock = m_.clock, before, display] {
    for (int i = 0; i < kSettleReadings; ++i) {
      clock->sleep_ns(kSettleStepNs);
      const Bounds now = displays.bounds ? displays.bounds(display).value_or(Bounds{}) : Bounds{};
      // Stops at the first change. If nothing changes, the event is still posted after 20
      // readings, about 2 s, so the loop is not left waiting.
      if (now != before) break;
    }
    post_monitor_event(app, quon_render::monitors::event::Settled{});
  });
}

void OsEffects::arrange(std::span<const quon_remote::msg::PlacedDisplay> placed) {
  if (placed.empty()) return;
  std::vector<layout::Placed> input;
  for (const auto& p : placed) {
    const Bounds b = bounds_of(m_, p.id);
    // Written as a negation so that a NaN size is dropped too.
    if (!(b.width > 0) || !(b.height > 0)) continue;
    input.push_back({b.width, b.height, p.yaw, p.pitch, p.ang_w, p.ang_h, p.id});
  }
  if (input.empty()) return;
  const uint32_t centre = centre_display(m_);
  const Bounds cb = bounds_of(m_, centre);
  const std::vector<layout::Origin> origins = layout::layout_around(input, centre, {cb.width, cb.height});
  std::vector<quon_render::os::DisplayPosition> positions;
  positions.reserve(origins.size());
  for (const auto& o : origins) positions.push_back({o.id, o.x, o.y});
  quon_render::os::arrange_displays(m_.displays, positions);

  // From here on the work serves the log line alone, so the bounds are not read again when that
  // level is off.
  if (!base::logger::enabled(base::logger::Level::Info)) return;
  std::vector<uint32_t> unplaced;
  for (const uint32_t id : state_.host.active()) {
    if (std::none_of(placed.begin(), placed.end(), [&](const auto& p) { return p.id == id; })) unplaced.push_back(id);
  }
  std::string missing;
  if (!unplaced.empty()) missing = fmt::format(" (sin lugar: [{}])", fmt::join(unplaced, ", "));
  std::vector<std::string> after;
  for (const auto& o : origins) {
    const Bounds b = bounds_of(m_, o.id);
    after.push_back(fmt::format("({}, {}, {}, {}, {})", o.id, coordinate_text(b.x), coordinate_text(b.y),
                                coordinate_text(b.width), coordinate_text(b.height)));
  }
  base::logger::info(kTarget, "orden del teléfono: {} monitores{} → [{}]", origins.size(), missing,
                     fmt::join(after, ", "));
}

bool OsEffects::set_mode(uint32_t display, const quon_render::port::VirtualDisplaySpec& spec) {
  // Must come before the mode request, which can change these bounds. A second change to the same
  // display replaces the entry.
  bounds_before_[display] = bounds_of(m_, display);
  base::logger::info(kTarget, "monitor {}: resolución {}x{}", spec.name, spec.width, spec.height);
  return state_.host.set_mode(display, spec);
}

}  // namespace quon_app_lib::space
