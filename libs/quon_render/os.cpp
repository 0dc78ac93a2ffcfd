/*
 * Keeps the newest frame of each captured display, and takes display names and positions through
 * the port tables. `start` gives the capture a sink that shares one `Latest` with the display's
 * slot in the map; each arriving frame replaces the one in that record, and `latest` reads it back
 * with its number. `start` and `stop` copy the capture table and move slots under the registry's
 * mutex, but call the table's start and stop after releasing it. The two display functions at the
 * end keep no state.
 */
#include "quon_render/os.hpp"

#include <algorithm>
#include <vector>

#include "base/num.hpp"
#include "base/text.hpp"
#include "vorta/profiles.hpp"

namespace quon_render::os {
namespace {

// The frame sink of one capture: the newest frame replaces the one held, which is let go outside the lock.
port::FrameSink sink_for(std::shared_ptr<Latest> latest) {
  // The sink holds its own reference to the record, so a frame arriving after the slot has left
  // the map still has a place to go.
  return [latest = std::move(latest)](port::FrameRef frame) {
    {
      std::lock_guard lock(latest->mu);
      std::swap(latest->frame, frame);
      latest->seq += 1;
    }
    frame.reset();
  };
}

}  // namespace

Registry::Registry(port::Capture capture) : capture_(std::move(capture)) {}

Registry::~Registry() {
  // `displays` answers a copy of the ids, so `stop` can take the mutex and erase slots while this
  // loop runs.
  for (const std::uint32_t d : displays()) stop(d);
}

void Registry::set_capture(port::Capture capture) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
}

std::vector<std::uint32_t> Registry::displays() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& [id, slot] : slots_) out.push_back(id);
  return out;
}

bool Registry::start(std::uint32_t display) {
  port::Capture capture;
  {
    std::lock_guard lock(mu_);
    capture = capture_;
  }
  Slot slot;
  slot.latest = std::make_shared<Latest>();
  // Runs before the slot is published and before an older capture is stopped. Both may run for a
  // moment, but each sink writes to its own `Latest`, so the old capture's frames never reach the
  // new slot, whose count begins again at 0.
  if (capture.start) slot.handle = capture.start(display, 0, 0, capture::kFps, true, sink_for(slot.latest));

  Slot old;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = slots_.try_emplace(display);
    if (!fresh) old = std::move(it->second);
    it->second = std::move(slot);
  }
  if (old.handle && capture.stop) capture.stop(std::move(old.handle));
  return true;
}

void Registry::configure(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  std::lock_guard lock(mu_);
  const auto it = slots_.find(display);
  if (it == slots_.end() || !it->second.handle || !capture_.configure) return;
  // Called with the mutex held, so that a concurrent `stop` or `start` cannot take the handle away
  // during the call.
  capture_.configure(*it->second.handle, width, height, std::max<std::uint32_t>(fps, 1));
}

void Registry::stop(std::uint32_t display) {
  Slot slot;
  port::Capture capture;
  {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(display);
    if (it == slots_.end()) return;
    // Taking the slot out under the mutex gives it one owner: a second `stop` of the same display
    // finds no slot and returns.
    slot = std::move(it->second);
    slots_.erase(it);
    capture = capture_;
  }
  // The sink (and its reference to the slot's Latest) goes with the handle, once no frame is handed over.
  if (slot.handle && capture.stop) capture.stop(std::move(slot.handle));
  // Already null when the table's `stop` took the handle; with no such operation set, this
  // destroys it.
  slot.handle.reset();
}

std::optional<std::pair<std::uint64_t, port::FrameRef>> Registry::latest(std::uint32_t display) const {
  std::shared_ptr<Latest> latest;
  {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(display);
    if (it == slots_.end()) return std::nullopt;
    // The copied pointer keeps the record alive if the slot is erased once the mutex is released.
    latest = it->second.latest;
  }
  std::lock_guard lock(latest->mu);
  if (!latest->frame) return std::nullopt;
  return std::pair{latest->seq, latest->frame};
}

Registry& registry() {
  // Never destroyed: capture threads may still hand frames over while the process exits.
  static Registry* r = new Registry();
  return *r;
}

namespace capture {

std::optional<std::pair<std::uint64_t, port::FrameRef>> latest_frame(Registry& registry, std::uint32_t display) {
  return registry.latest(display);
}

std::optional<std::pair<std::uint64_t, port::FrameRef>> latest_frame(std::uint32_t display) {
  return registry().latest(display);
}

}  // namespace capture

std::optional<std::pair<std::uint32_t, std::string>> glasses_display(const port::Displays& displays) {
  constexpr std::size_t kMaxDisplays = 16;
  constexpr std::size_t kNameBytes = 127;  // a 128-byte buffer with its NUL
  if (!displays.external_ids || !displays.name) return std::nullopt;
  std::vector<std::uint32_t> ids = displays.external_ids(kMaxDisplays);
  if (ids.size() > kMaxDisplays) ids.resize(kMaxDisplays);
  for (const std::uint32_t id : ids) {
    const std::optional<std::string> raw = displays.name(id);
    if (!raw) continue;
    std::string_view bytes(*raw);
    // Without a NUL, `find` gives npos and the cap decides: a 200-byte name keeps 127 bytes, while
    // one with a NUL at index 5 keeps 5. A character split by the cut is left to `utf8_lossy`.
    bytes = bytes.substr(0, std::min(bytes.find('\0'), kNameBytes));
    std::string name = base::utf8_lossy(bytes);
    if (vorta::profiles::identify_by_display_name(name) != vorta::profiles::kUnknown) {
      return std::pair{id, std::move(name)};
    }
  }
  return std::nullopt;
}

void arrange_displays(const port::Displays& displays, std::span<const DisplayPosition> positions) {
  if (positions.empty() || !displays.arrange) return;
  std::vector<std::uint32_t> ids;
  std::vector<std::int32_t> xs;
  std::vector<std::int32_t> ys;
  ids.reserve(positions.size());
  xs.reserve(positions.size());
  ys.reserve(positions.size());
  // The lists are filled in step: entry i of each describes the same display.
  for (const DisplayPosition& p : positions) {
    ids.push_back(p.id);
    xs.push_back(base::sat_cast<std::int32_t>(p.x));
    ys.push_back(base::sat_cast<std::int32_t>(p.y));
  }
  displays.arrange(ids, xs, ys);
}

}  // namespace quon_render::os
