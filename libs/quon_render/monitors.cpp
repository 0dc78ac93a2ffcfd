/*
 * Answers each event by changing the manager's state and returning the actions that follow from
 * it, in order. A monitor lives in a saved list under its key, and gets an entry in `live` only
 * when `Created` answers a `CreateDisplay`. A mode change makes a similar round trip through
 * `SetMode`, `ModeSet`, `Settle` and `Settled`. The phone link and the running space both keep
 * displays alive, so these are dropped when neither is left. The limits of both also bound the
 * list, so they must be set before a list is activated.
 */
#include "quon_render/monitors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

#include "base/num.hpp"

namespace quon_render::monitors {

port::VirtualDisplaySpec SavedMonitor::spec() const {
  return port::VirtualDisplaySpec{fmt::format("Quonix {}", key), width, height, true};
}

// The zero keys become 1, 2 and 3 when the list goes through the `Monitors` constructor.
std::vector<SavedMonitor> three() { return std::vector<SavedMonitor>(3, SavedMonitor{{}, {}, 1280, 720, 0}); }

SavedSpace SavedSpace::defaults() { return SavedSpace{three(), three(), false}; }

namespace {

// For {1, 2, 4} this gives 3, and for an empty set 1.
std::uint32_t lowest_free(const std::set<std::uint32_t>& used) {
  std::uint32_t k = 1;
  while (used.contains(k)) ++k;  // at most one step per used key
  return k;
}

// Two passes, so that a monitor without a key never takes one that a later monitor rightly holds.
// With keys 0, 2, 2, 1 the first pass keeps the first 2 and the 1; the second gives the others 3
// and 4, so the list ends as 3, 2, 4, 1.
void repair_keys(std::vector<SavedMonitor>& list) {
  std::set<std::uint32_t> used;
  std::vector<std::size_t> aside;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].key == 0 || used.contains(list[i].key)) {
      aside.push_back(i);
    } else {
      used.insert(list[i].key);
    }
  }
  for (const std::size_t i : aside) {
    list[i].key = lowest_free(used);
    used.insert(list[i].key);
  }
}

}  // namespace

std::uint32_t SavedSpace::free_key(bool space) const {
  std::set<std::uint32_t> used;
  for (const SavedMonitor& m : space ? monitors : screen) used.insert(m.key);
  return lowest_free(used);
}

// Every later lookup goes by key, so keys must be unique within a list before the first event. The
// repaired keys reach the file only with the next `Save`.
Monitors::Monitors(SavedSpace s, bool pref) : saved(std::move(s)), preferred(pref) {
  repair_keys(saved.monitors);
  repair_keys(saved.screen);
}

// The smallest of the limits that apply. The test before the subtraction keeps the unsigned result
// from wrapping: 3 displays present with a cap of 2 gives 0. A running limit of 2 with 1 present
// and a cap of 4 gives 2.
std::uint64_t Monitors::room() const {
  std::uint64_t r = running ? std::min<std::uint64_t>(running->limit, kMaxMonitors) : kMaxMonitors;
  if (phone) r = std::min(r, phone->present > phone->cap ? 0 : phone->cap - phone->present);
  return r;
}

// Null when the list in force has no such key. The pointer goes into the vector, so it must not be
// used after the list grows or shrinks.
SavedMonitor* Monitors::monitor(std::uint32_t key) {
  auto& l = current();
  auto it = std::find_if(l.begin(), l.end(), [&](const SavedMonitor& m) { return m.key == key; });
  return it == l.end() ? nullptr : &*it;
}

Live* Monitors::live_key(std::uint32_t key) {
  auto it = std::find_if(live.begin(), live.end(), [&](const Live& l) { return l.key == key; });
  return it == live.end() ? nullptr : &*it;
}

// A display id is looked up among the live monitors only, so a monitor without a display can be
// reached by its key alone.
std::optional<std::uint32_t> Monitors::find_key(std::uint32_t by_display, std::uint32_t id) {
  if (by_display == 1) {
    auto it = std::find_if(live.begin(), live.end(), [&](const Live& l) { return l.display == id; });
    if (it == live.end()) return std::nullopt;
    return it->key;
  }
  if (monitor(id) == nullptr) return std::nullopt;
  return id;
}

// The saved lists and the phone's arrangement stay as they are.
void Monitors::drop_live(std::vector<Action>& out) {
  for (const Live& l : live) out.push_back(action::DestroyDisplay{l.display});
  live.clear();
  not_shown.clear();
}

// `room` reads `running` and `phone`, so the caller sets them first. The two lists number their
// monitors separately, and key 1 can stand for a different monitor in each; the live ones of the
// other kind must therefore go before this list is compared by key.
void Monitors::activate(bool kind, std::vector<Action>& out) {
  if (active && *active != kind) drop_live(out);
  // Read before `active` is overwritten. When the kind was already in force, as when a phone joins
  // a running space, the list is not trimmed.
  const bool was = active == kind;
  active = kind;
  auto& l = list(kind);
  if (!was) {
    const std::uint64_t r = room();
    // The trim is lasting: three saved monitors with room for 2 lose the third, in the file too.
    if (l.size() > r) {
      l.resize(static_cast<std::size_t>(r));
      save(out);
    }
  }
  for (const SavedMonitor& m : l) {
    if (live_key(m.key) == nullptr) out.push_back(action::CreateDisplay{m.spec(), m.key});
  }
}

// Display ids lead to keys through `live`, then to the list in force. Placements of displays that
// are not live here are skipped.
void Monitors::apply(const std::vector<Placement>& placements) {
  for (const Placement& p : placements) {
    auto it = std::find_if(live.begin(), live.end(), [&](const Live& l) { return l.display == p.display; });
    if (it == live.end()) continue;
    if (SavedMonitor* m = monitor(it->key)) {
      m->pos = p.pos;
      m->size = p.size;
    }
  }
}

// A `return` inside the visitor leaves only the lambda, so the actions gathered up to there are
// still returned.
std::vector<Action> Monitors::update(Event ev) {
  std::vector<Action> out;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Preference>) {
          const bool changed = preferred != e.space;
          preferred = e.space;
          // An active kind overrides the preference, so the change shows only when none is active.
          if (!active && changed) out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::PhoneStarted>) {
          phone = Phone{e.present, e.cap};
          activate(current_kind(), out);
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::PhoneCap>) {
          // A new cap neither trims the list nor creates displays; it counts the next time `room`
          // is asked.
          if (phone && phone->cap != e.cap) {
            phone->cap = e.cap;
            out.push_back(action::Publish{});
          }
        } else if constexpr (std::is_same_v<E, event::PhoneStopped>) {
          phone.reset();
          arrangement.reset();
          // A running space still needs the displays, so they outlive the phone.
          if (!running) {
            drop_live(out);
            active.reset();
          }
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::SpaceStarted>) {
          // Negative and NaN widths count as 0.
          const std::uint64_t screens = base::sat_cast<std::uint64_t>(std::floor(e.width / 1280.0f));
          // A width of 2560 gives 2 monitors and 1000 still gives 1. `running` is set before
          // `activate`, which reads the limit through `room`.
          running = Running{e.space, e.space ? kMaxMonitors : std::max<std::uint64_t>(1, screens)};
          auto& l = list(e.space);
          if (l.empty()) {
            l.push_back(SavedMonitor{{}, {}, 1280, 720, saved.free_key(e.space)});
            save(out);
          }
          activate(e.space, out);
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::SpaceStopped>) {
          // Must come before the displays are dropped and `active` is reset, since both are needed
          // to find the monitors.
          apply(e.placements);
          e.placements.clear();
          save(out);
          running.reset();
          if (phone) {
            // The displays stay for the phone, so its last arrangement is put in force again.
            if (active && arrangement) out.push_back(action::Arrange{*arrangement});
          } else {
            drop_live(out);
            active.reset();
          }
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::Add>) {
          auto& l = current();
          if (l.size() >= room()) {
            if (running && !running->space) out.push_back(action::Full{});
            return;
          }
          const SavedMonitor m{{}, {}, 1280, 720, saved.free_key(current_kind())};
          l.push_back(m);
          // With no active kind the monitor is only saved, and its display is made at the next
          // activation.
          if (active) {
            out.push_back(action::CreateDisplay{m.spec(), m.key});
            adding_ = m.key;
          }
          save(out);
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::Remove>) {
          const auto key = find_key(e.by_display, e.id);
          if (!key) return;
          auto& l = current();
          // The last monitor can be removed only by the phone, and only while no space runs.
          if (l.size() <= 1 && !(e.origin == 2 && !running)) return;
          if (Live* lv = live_key(*key)) {
            // Copied out because erasing from `live` ends the use of `lv`.
            const std::uint32_t d = lv->display;
            if (running) out.push_back(action::RemoveFromSpace{d});
            out.push_back(action::DestroyDisplay{d});
            live.erase(live.begin() + (lv - live.data()));
            // Otherwise a later `Arrange` would name a destroyed display.
            if (arrangement) std::erase_if(*arrangement, [&](const PlacedDisplay& p) { return p.id == d; });
          }
          std::erase_if(l, [&](const SavedMonitor& m) { return m.key == *key; });
          not_shown.erase(*key);
          save(out);
          if (!running && active && arrangement) out.push_back(action::Arrange{*arrangement});
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::SetResolution>) {
          const auto key = find_key(e.by_display, e.id);
          if (!key) return;
          SavedMonitor* m = monitor(*key);
          if (m == nullptr || (m->width == e.width && m->height == e.height)) return;
          // Cross products compare the aspect ratios exactly, in 64 bits so they cannot overflow.
          // From 1280 x 720 to 1920 x 1080 both are 1382400 and the size is kept; to 1920 x 1200
          // they differ and it is cleared.
          if (std::uint64_t{m->width} * e.height != std::uint64_t{m->height} * e.width) m->size.reset();
          m->width = e.width;
          m->height = e.height;
          // The live entry keeps the old mode until `ModeSet` reports success.
          if (const Live* lv = live_key(*key)) out.push_back(action::SetMode{m->spec(), *key, lv->display});
          save(out);
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::PhoneArrangement>) {
          // Remembered even while a space runs, for use when it stops.
          arrangement = e.placed;
          if (!running && active) out.push_back(action::Arrange{e.placed});
        } else if constexpr (std::is_same_v<E, event::Placements>) {
          apply(e.placements);
          save(out);
        } else if constexpr (std::is_same_v<E, event::GuideDone>) {
          saved.guide_done = e.done;
          save(out);
        } else if constexpr (std::is_same_v<E, event::Created>) {
          SavedMonitor* m = monitor(e.key);
          const bool added = adding_ == e.key;
          if (added) adding_.reset();
          if (Live* lv = live_key(e.key)) {
            // A replacement display made after a failed mode change.
            if (!e.display) {
              // The old display is still live, so the saved mode returns to what it shows.
              if (m != nullptr) {
                m->width = lv->width;
                m->height = lv->height;
              }
              save(out);
              out.push_back(action::Publish{});
              return;
            }
            if (m != nullptr) {
              lv->width = m->width;
              lv->height = m->height;
            }
            const std::uint32_t old = lv->display;
            lv->display = *e.display;
            if (running) out.push_back(action::ReplaceInSpace{lv->width, lv->height, old, *e.display});
            out.push_back(action::DestroyDisplay{old});
            if (arrangement) {
              for (PlacedDisplay& p : *arrangement) {
                if (p.id == old) p.id = *e.display;
              }
            }
            out.push_back(action::Settle{*e.display});
            return;
          }
          if (e.display) {
            // The kind ended or the monitor was removed while its display was being made; nothing
            // would own it.
            if (!active || m == nullptr) {
              out.push_back(action::DestroyDisplay{*e.display});
              return;
            }
            const std::uint32_t w = m->width != 0 ? m->width : 1280;
            const std::uint32_t h = m->height != 0 ? m->height : 720;
            // After the live monitors that come before it in the list.
            const auto& l = current();
            const std::size_t index = static_cast<std::size_t>(m - l.data());
            std::size_t at = 0;
            // With list keys 1, 2, 3 and live keys 1, 3, a display for key 2 has index 1; only key
            // 1 comes before it, so it is inserted at 1.
            for (const Live& other : live) {
              auto it = std::find_if(l.begin(), l.end(), [&](const SavedMonitor& s) { return s.key == other.key; });
              if (it != l.end() && static_cast<std::size_t>(it - l.begin()) < index) ++at;
            }
            live.insert(live.begin() + static_cast<std::ptrdiff_t>(at), Live{w, h, e.key, *e.display});
            not_shown.erase(e.key);
            if (running) out.push_back(action::AddToSpace{w, h, *e.display, e.key});
            out.push_back(action::Publish{});
            return;
          }
          if (m == nullptr) return;
          if (added) {
            // A monitor the Add made just now and could not show is not kept.
            std::erase_if(current(), [&](const SavedMonitor& s) { return s.key == e.key; });
            save(out);
          } else {
            // A saved monitor the system has no room for stays saved as it is, only not shown.
            not_shown.insert(e.key);
          }
          out.push_back(action::Publish{});
        } else if constexpr (std::is_same_v<E, event::ModeSet>) {
          Live* lv = live_key(e.key);
          const SavedMonitor* m = monitor(e.key);
          // The monitor may have been removed since the mode change was asked for.
          if (lv == nullptr || m == nullptr) return;
          if (e.ok) {
            lv->width = m->width;
            lv->height = m->height;
            // Both ids are the same because the display stays and only its size changes.
            if (running) out.push_back(action::ReplaceInSpace{lv->width, lv->height, lv->display, lv->display});
            out.push_back(action::Settle{lv->display});
          } else {
            // The old display stays live until `Created` brings the replacement under the same
            // key.
            out.push_back(action::CreateDisplay{m->spec(), e.key});
          }
        } else if constexpr (std::is_same_v<E, event::Settled>) {
          if (running) {
            out.push_back(action::Follow{});
          } else if (active && arrangement) {
            out.push_back(action::Arrange{*arrangement});
          }
        }
      },
      ev);
  return out;
}

// Follows the order of `live`. A monitor with only one of position and size saved still gets a
// `place`, with the other left empty.
std::vector<Restored> Monitors::restore() const {
  std::vector<Restored> out;
  const auto& l = current_kind() ? saved.monitors : saved.screen;
  for (const Live& lv : live) {
    Restored r{lv.key, std::nullopt};
    auto it = std::find_if(l.begin(), l.end(), [&](const SavedMonitor& m) { return m.key == lv.key; });
    if (it != l.end() && (it->pos || it->size)) r.place = std::pair{it->pos, it->size};
    out.push_back(r);
  }
  return out;
}

}  // namespace quon_render::monitors
