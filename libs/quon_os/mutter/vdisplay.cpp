#include "quon_os/mutter/vdisplay.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quon_os/mutter/displays.hpp"
#include "quon_os/mutter/screencast.hpp"
#include "quon_os/os_log.hpp"

namespace quon_os::mutter::vdisplay {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMaxWidth = 3840;
constexpr uint32_t kMaxHeight = 2160;
// How long a new monitor's stream and then the monitor in Mutter's list are each awaited: a compositor drawing
// in software on a busy machine has taken over five seconds for either.
constexpr auto kAppearTimeout = 10s;
// How long an ended monitor is awaited to leave Mutter's list.
constexpr auto kGoneTimeout = 5s;

struct Virtual {
  std::string connector;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 60;
  std::unique_ptr<screencast::Session> session;
  std::shared_ptr<stream::Stream> stream;
};

struct Registry {
  std::mutex mu;  // held through every change: one change at a time, so a new monitor is known by elimination
  std::map<uint32_t, Virtual> ours;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: sessions live until the process ends
  return *r;
}

std::set<std::string> connectors_now() {
  std::set<std::string> out;
  if (auto s = displays::current())
    for (const auto& m : s->monitors) out.insert(m.connector);
  return out;
}

// Reads Mutter's monitors every 20 ms until `done` holds for them; false when it never did within `timeout`.
bool watch_monitors(std::chrono::nanoseconds timeout, base::Clock& clock,
                    const std::function<bool(const std::vector<displays::Monitor>&)>& done) {
  const uint64_t until = clock.now_ns() + timeout.count();
  do {
    if (auto s = displays::current(); s && done(s->monitors)) return true;
    clock.sleep(20ms);
  } while (clock.now_ns() < until);
  return false;
}

// The connector of the monitor `made` that appeared beside `before` in the size asked; waits for it.
std::optional<std::string> appeared(const std::set<std::string>& before, uint32_t width, uint32_t height,
                                    base::Clock& clock) {
  std::optional<std::string> connector;
  watch_monitors(kAppearTimeout, clock, [&](const std::vector<displays::Monitor>& monitors) {
    for (const auto& m : monitors) {
      if (before.count(m.connector) != 0 || displays::our_name(m.connector)) continue;
      const auto* mode = displays::current_mode(m);
      if (mode != nullptr && uint32_t(mode->width) == width && uint32_t(mode->height) == height) {
        connector = m.connector;
        return true;
      }
    }
    return false;
  });
  return connector;
}

// Makes a monitor; with the registry's lock held.
base::Result<Virtual> make(uint32_t width, uint32_t height, uint32_t refresh, std::string name, base::Clock& clock) {
  const auto before = connectors_now();
  auto session = screencast::Session::create();
  if (!session) return std::unexpected(session.error());
  // Mutter 43 drops frames of a virtual monitor whose stream carries the pointer as metadata (about one change in
  // two never comes): these streams have the pointer drawn in.
  auto path = (*session)->record_virtual(screencast::CursorMode::Embedded);
  if (!path) return std::unexpected(path.error());
  auto node = (*session)->start_stream(*path);
  if (!node) return std::unexpected(node.error());
  auto stream = stream::Stream::connect(*node, stream::Stream::Wanted{width, height, refresh});
  if (!stream) return std::unexpected(stream.error());
  if (auto r = (*stream)->wait_streaming(kAppearTimeout); !r) return std::unexpected(r.error());
  auto connector = appeared(before, width, height, clock);
  if (!connector) return base::fail(base::ErrorKind::Timeout, "Mutter no mostró el monitor virtual");
  Virtual v;
  v.connector = *connector;
  v.name = std::move(name);
  v.width = width;
  v.height = height;
  v.refresh = refresh;
  v.session = std::move(*session);
  v.stream = std::move(*stream);
  return v;
}

// Waits until the connector's current mode is width x height.
bool shows(const std::string& connector, uint32_t width, uint32_t height, std::chrono::milliseconds timeout,
           base::Clock& clock) {
  return watch_monitors(timeout, clock, [&](const std::vector<displays::Monitor>& monitors) {
    return std::any_of(monitors.begin(), monitors.end(), [&](const auto& m) {
      const auto* mode = displays::current_mode(m);
      return m.connector == connector && mode != nullptr && uint32_t(mode->width) == width &&
             uint32_t(mode->height) == height;
    });
  });
}

// Waits until Mutter no longer lists the connector; false when it still does after `timeout`.
bool gone_from_mutter(const std::string& connector, std::chrono::milliseconds timeout, base::Clock& clock) {
  return watch_monitors(timeout, clock, [&](const std::vector<displays::Monitor>& monitors) {
    return std::none_of(monitors.begin(), monitors.end(), [&](const auto& m) { return m.connector == connector; });
  });
}

}  // namespace

std::optional<uint32_t> create(uint32_t width, uint32_t height, uint32_t refresh, std::string_view name,
                               base::Clock& clock) {
  std::string label(name);
  std::erase(label, '\0');
  if (label.empty()) label = "Quonix Monitor";
  if (width == 0 || height == 0) return std::nullopt;
  if (refresh == 0) refresh = 60;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto made = make(width, height, refresh, label, clock);
  if (!made) {
    os_log::write(
        2, fmt::format("[quon] Mutter no creó el monitor virtual de {}x{}: {}", width, height, made.error().message));
    return std::nullopt;
  }
  displays::claim(made->connector, label);
  const uint32_t id = displays::id_of(made->connector);
  r.ours[id] = std::move(*made);
  return id;
}

bool available() {
  return bus::property(bus::kScreenCast, bus::kScreenCastPath, bus::kScreenCast, "Version").has_value();
}

bool set_mode(uint32_t id, uint32_t width, uint32_t height, uint32_t refresh, base::Clock& clock) {
  if (width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight) return false;
  if (refresh == 0) refresh = 60;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.ours.find(id);
  if (it == r.ours.end()) return false;
  Virtual& v = it->second;
  if (v.width == width && v.height == height && v.refresh == refresh) return true;
  // The stream asks for the new size; Mutter may follow with the same monitor.
  if (v.stream->resize(width, height, refresh) && shows(v.connector, width, height, 1500ms, clock)) {
    v.width = width;
    v.height = height;
    v.refresh = refresh;
    return true;
  }
  // Otherwise a monitor of the new size takes the old one's id and name.
  auto made = make(width, height, refresh, v.name, clock);
  if (!made) {
    os_log::write(
        2, fmt::format("[quon] Mutter no cambió el monitor virtual a {}x{}: {}", width, height, made.error().message));
    return false;
  }
  displays::unclaim(v.connector);
  displays::claim(made->connector, v.name);
  displays::rebind(made->connector, id);
  v = std::move(*made);  // the old session and stream go: Mutter removes the old monitor
  return true;
}

int ensure_mode(uint32_t id, uint32_t width, uint32_t height, base::Clock& clock) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.ours.count(id) == 0) return 0;
  }
  const auto now = displays::pixels(id);
  if (!now) return 0;
  if (now->width == width && now->height == height) return 1;
  return set_mode(id, width, height, 0, clock) ? 2 : 0;
}

bool enable(uint32_t id, bool on) {
  if (!on) return false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.ours.count(id) != 0;
}

void destroy(uint32_t id) {
  Virtual gone;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.ours.find(id);
    if (it == r.ours.end()) return;
    gone = std::move(it->second);
    r.ours.erase(it);
  }
  displays::unclaim(gone.connector);
  gone.session.reset();  // Stop: Mutter removes the monitor, a moment later
  gone.stream.reset();
  // Until then the display list would still show it.
  if (!gone_from_mutter(gone.connector, kGoneTimeout, base::system_clock())) {
    os_log::write(2, fmt::format("[quon] Mutter aún muestra el monitor virtual {}", gone.connector));
  }
}

std::shared_ptr<stream::Stream> stream_of(uint32_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.ours.find(id);
  return it != r.ours.end() ? it->second.stream : nullptr;
}

size_t count() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.ours.size();
}

}  // namespace quon_os::mutter::vdisplay
