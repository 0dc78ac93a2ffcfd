#include "quon_render/os.hpp"

#include <algorithm>
#include <vector>

#include "base/num.hpp"
#include "vorta/profiles.hpp"

namespace quon_render::os {
namespace {

// The frame sink of one capture: the newest frame replaces the one held, which is let go outside the lock.
port::FrameSink sink_for(std::shared_ptr<Latest> latest) {
  return [latest = std::move(latest)](port::FrameRef frame) {
    {
      std::lock_guard lock(latest->mu);
      std::swap(latest->frame, frame);
      latest->seq += 1;
    }
    frame.reset();
  };
}

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_replaced(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      const unsigned char b = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

}  // namespace

Registry::Registry(port::Capture capture) : capture_(std::move(capture)) {}

Registry::~Registry() {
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
  capture_.configure(*it->second.handle, width, height, std::max<std::uint32_t>(fps, 1));
}

void Registry::stop(std::uint32_t display) {
  Slot slot;
  port::Capture capture;
  {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(display);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
    capture = capture_;
  }
  // The sink (and its reference to the slot's Latest) goes with the handle, once no frame is handed over.
  if (slot.handle && capture.stop) capture.stop(std::move(slot.handle));
  slot.handle.reset();
}

std::optional<std::pair<std::uint64_t, port::FrameRef>> Registry::latest(std::uint32_t display) const {
  std::shared_ptr<Latest> latest;
  {
    std::lock_guard lock(mu_);
    const auto it = slots_.find(display);
    if (it == slots_.end()) return std::nullopt;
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
    bytes = bytes.substr(0, std::min(bytes.find('\0'), kNameBytes));
    std::string name = utf8_replaced(bytes);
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
  for (const DisplayPosition& p : positions) {
    ids.push_back(p.id);
    xs.push_back(base::sat_cast<std::int32_t>(p.x));
    ys.push_back(base::sat_cast<std::int32_t>(p.y));
  }
  displays.arrange(ids, xs, ys);
}

}  // namespace quon_render::os
