/*
 * Sends pointer, button, wheel, key and text events to Mutter through one remote-desktop session
 * shared by the whole process, with a screen-cast session tied to it that supplies a stream for
 * each monitor pointed at. The session is opened by the first event that needs it and opened again
 * once it is found closed. Pointer positions are given relative to a monitor's stream, so they go
 * through stream_for, while keys, text and buttons only need some live session and go through
 * ensure. Locks are taken in the order mu_, then the shared mutex; place_pointer takes the shared
 * one itself, so calling it with that mutex held would deadlock.
 */
#include "quon_os/mutter/input.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/num.hpp"
#include "base/text.hpp"
#include "quon_os/mutter/bus.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/mutter/screencast.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/x11/input.hpp"

namespace quon_os::mutter::input {
namespace {

constexpr uint32_t kLeftShift = 42;  // evdev KEY_LEFTSHIFT
// Bounds the wheel steps one scroll call can send on each axis.
constexpr int kMaxClicks = 100;

// The process's remote-desktop session and the monitor streams of its screen-cast session.
class Remote {
 public:
  // The stream path of the connector's monitor, the session made (and warmed up on `clock`) first when needed;
  // none when Mutter refuses.
  std::optional<std::string> stream_for(const std::string& connector, base::Clock& clock) {
    // Either half may have ended on its own. Clearing both here makes the next line open a fresh
    // pair, and the old stream paths go with them.
    if (!path_.empty() && (closed_->load() || !cast_ || cast_->closed())) reset();
    if (path_.empty() && !open(connector, clock)) return std::nullopt;
    // After a fresh open this lookup hits, because open has already stored the connector's stream.
    auto it = streams_.find(connector);
    if (it != streams_.end()) return it->second;
    // A further monitor joins the running session. Its path is stored only once the stream has
    // started, so a failed start is tried again on the next event.
    auto stream = cast_->record_monitor(connector, screencast::CursorMode::Hidden);
    if (!stream || !cast_->start_stream(*stream)) return std::nullopt;
    streams_[connector] = *stream;
    return *stream;
  }

  // A method of the remote-desktop session; false when there is none or Mutter refuses.
  bool notify(const char* method, GVariant* args) {
    if (path_.empty()) {
      // g_variant_new returns a floating reference; with no call to hand it to, it is taken over
      // here so that it does not leak.
      if (args != nullptr) bus::Variant taken{g_variant_ref_sink(args)};
      return false;
    }
    auto r = bus::call(bus::kRemoteDesktop, path_.c_str(), bus::kRemoteDesktopSession, method, args, nullptr);
    return r.has_value();
  }

  // Makes sure a session runs (for keys, which go to no monitor): over the main display's monitor.
  bool ensure(base::Clock& clock) {
    if (!path_.empty() && !closed_->load() && cast_ && !cast_->closed()) return true;
    reset();
    const auto main = displays::connector_of(displays::main_id());
    return main && stream_for(*main, clock).has_value();
  }

 private:
  // Works on locals and fills the members only after the start succeeded, so a failure leaves
  // path_ empty and the next event tries again. The caller holds the shared mutex, so other input
  // waits during the warm-up.
  bool open(const std::string& connector, base::Clock& clock) {
    auto made = bus::create_remote_desktop_session();
    if (!made) return fail(made.error().message);
    std::string path = std::move(*made);
    auto id = bus::property(bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, "SessionId");
    if (!id) return fail(id.error().message);
    if (!g_variant_is_of_type(id->get(), G_VARIANT_TYPE_STRING))
      return fail(fmt::format("SessionId es de tipo {}, no un texto", g_variant_get_type_string(id->get())));
    auto cast = screencast::Session::create(g_variant_get_string(id->get(), nullptr));
    if (!cast) return fail(cast.error().message);
    auto stream = (*cast)->record_monitor(connector, screencast::CursorMode::Hidden);
    if (!stream) return fail(stream.error().message);
    // The signal handler owns a share of this flag. A late signal from an old session therefore
    // sets that session's flag and not the one of its successor.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // Subscribed before Start, so that a session closed right after starting is still noticed.
    auto sub = bus::subscribe(bus::kRemoteDesktop, bus::kRemoteDesktopSession, "Closed", path.c_str(),
                              [closed](const char*, GVariant*) { *closed = true; });
    // The Start call is handed to start_stream, which runs it as part of starting the stream; its
    // error is passed back through the result.
    auto node = (*cast)->start_stream(*stream, [&]() -> base::Result<void> {
      auto r = bus::call(bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, "Start", nullptr, nullptr);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!node) {
      (void)bus::call(bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, "Stop", nullptr, nullptr);
      return fail(node.error().message);
    }
    // These must be set before the events below, since notify sends to path_ and drops everything
    // while it is empty.
    path_ = std::move(path);
    cast_ = std::move(*cast);
    closed_ = std::move(closed);
    closed_sub_ = std::move(sub);
    streams_[connector] = *stream;
    // Mutter adds the virtual devices to the seat on their first use: these first events are lost.
    // A motion there and back (a still one adds nothing), and a Shift press and release.
    notify("NotifyPointerMotionRelative", g_variant_new("(dd)", 1.0, 0.0));
    notify("NotifyPointerMotionRelative", g_variant_new("(dd)", -1.0, 0.0));
    notify("NotifyKeyboardKeycode", g_variant_new("(ub)", kLeftShift, TRUE));
    notify("NotifyKeyboardKeycode", g_variant_new("(ub)", kLeftShift, FALSE));
    clock.sleep(kWarmUp);
    return true;
  }

  bool fail(const std::string& why) {
    os_log::write(2, fmt::format("[quon] Mutter no abrió la sesión de entrada: {}", why));
    return false;
  }

  // An empty path_ is the mark for "no session". Stop needs the path, so it comes before the
  // clearing, and it is skipped for a session that has already closed.
  void reset() {
    if (!path_.empty() && !closed_->load())
      (void)bus::call(bus::kRemoteDesktop, path_.c_str(), bus::kRemoteDesktopSession, "Stop", nullptr, nullptr);
    closed_sub_ = bus::Subscription();
    cast_.reset();
    streams_.clear();
    path_.clear();
    closed_ = std::make_shared<std::atomic<bool>>(false);
  }

  std::string path_;
  std::unique_ptr<screencast::Session> cast_;
  std::map<std::string, std::string> streams_;  // connector -> stream path
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  bus::Subscription closed_sub_;
};

struct Shared {
  std::mutex mu;
  Remote remote;
};

Shared& shared() {
  static auto* s = new Shared;  // never destroyed: Mutter ends the session with our connection
  return *s;
}

}  // namespace

// Index 1 gives 0x111; 5 and above give 0, which button() takes as "ignore this event".
uint32_t evdev_button(uint8_t index) {
  static constexpr uint32_t kMap[5] = {0x110, 0x111, 0x112, 0x113, 0x114};  // BTN_LEFT, RIGHT, MIDDLE, SIDE, EXTRA
  return index < 5 ? kMap[index] : 0;
}

bool place_pointer(uint32_t display, double x, double y, base::Clock& clock) {
  const auto connector = displays::connector_of(display);
  const auto px = connector ? displays::pixels(display) : std::nullopt;
  if (!px || px->width == 0 || px->height == 0) return false;
  auto& sh = shared();
  std::lock_guard lock(sh.mu);
  const auto stream = sh.remote.stream_for(*connector, clock);
  if (!stream) return false;
  // NaN is handled apart because clamping does not settle it; it counts as 0, the left or top
  // edge.
  auto unit = [](double v) { return std::isnan(v) ? 0.0 : base::clamp(v, 0.0, 1.0); };
  // Scaled to the last pixel, not to the size: at a width of 1920, 1.0 gives 1919 and 0.5 gives
  // 959.5, rounded to 960.
  const double sx = std::round((px->width - 1) * unit(x)), sy = std::round((px->height - 1) * unit(y));
  return sh.remote.notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream->c_str(), sx, sy));
}

bool MutterInput::move_to(uint32_t display, float x, float y) { return place_pointer(display, x, y, clock_); }

void MutterInput::mouse_move(uint32_t display, float x, float y) {
  std::lock_guard lock(mu_);
  move_to(display, x, y);
}

void MutterInput::button(uint32_t display, uint8_t index, bool down, float x, float y) {
  const uint32_t code = evdev_button(index);
  if (code == 0) return;
  std::lock_guard lock(mu_);
  const bool placed = move_to(display, x, y);
  // A press without a placed pointer would click wherever the pointer happens to be, so it is
  // dropped. A release still goes out when the button is held, or it would stay down.
  if (down && !placed) return;
  if (!down && (state_->buttons() & (1u << index)) == 0 && !placed) return;
  // Recorded before sending, so release_all knows of the button even when the send fails.
  state_->button(index, down);
  auto& sh = shared();
  std::lock_guard g(sh.mu);
  if (sh.remote.ensure(clock_))
    sh.remote.notify("NotifyPointerButton", g_variant_new("(ib)", static_cast<int32_t>(code), down ? TRUE : FALSE));
}

void MutterInput::scroll(uint32_t display, bool precise, float x, float y, float dx, float dy) {
  std::lock_guard lock(mu_);
  if (!move_to(display, x, y)) return;
  // A delta of 3 lines becomes a step of -3 below, and 250 is cut to -100. Infinite or NaN deltas
  // count as no movement.
  auto lines = [](float v) { return std::isfinite(v) ? base::round_to<int>(double(v)) : 0; };
  const int cy = precise ? quon_os::input::pixel_clicks(carry_y_, dy) : lines(dy);
  const int cx = precise ? quon_os::input::pixel_clicks(carry_x_, dx) : lines(dx);
  auto& sh = shared();
  std::lock_guard g(sh.mu);
  // A positive delta scrolls up (left), as a wheel's button 4 (6) does on X11; Mutter's steps count down (right).
  if (cy != 0)
    sh.remote.notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u, -std::clamp(cy, -kMaxClicks, kMaxClicks)));
  if (cx != 0)
    sh.remote.notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 1u, -std::clamp(cx, -kMaxClicks, kMaxClicks)));
}

void MutterInput::key(uint16_t usage, bool down) {
  const auto code = quon_os::input::evdev_code(usage);
  if (!code) return;
  std::lock_guard lock(mu_);
  state_->key(usage, down);
  auto& sh = shared();
  std::lock_guard g(sh.mu);
  if (sh.remote.ensure(clock_))
    sh.remote.notify("NotifyKeyboardKeycode", g_variant_new("(ub)", uint32_t{*code}, down ? TRUE : FALSE));
}

// Types by symbol instead of key code. Nothing is recorded in state_, as each accepted press is
// released at once; the shared lock is held throughout, so no other event falls between the
// characters.
void MutterInput::text(std::string_view text) {
  const std::u32string cps = base::code_points(text);
  if (cps.empty()) return;
  std::lock_guard lock(mu_);
  auto& sh = shared();
  std::lock_guard g(sh.mu);
  if (!sh.remote.ensure(clock_)) return;
  for (char32_t c : cps) {
    const uint32_t ks = quon_os::input::keysym_of(c);
    // A character without a symbol is skipped and the rest of the text still goes out.
    if (ks == 0) continue;
    // Mutter finds the key of the symbol in the keyboard layout; it answers an error for one the layout lacks.
    if (sh.remote.notify("NotifyKeyboardKeysym", g_variant_new("(ub)", ks, TRUE)))
      sh.remote.notify("NotifyKeyboardKeysym", g_variant_new("(ub)", ks, FALSE));
  }
}

void MutterInput::release_all() {
  const auto held = state_->take();
  std::lock_guard lock(mu_);
  if (held.keys.empty() && held.buttons == 0) return;
  auto& sh = shared();
  std::lock_guard g(sh.mu);
  if (!sh.remote.ensure(clock_)) return;
  // Goes through the held keys from last to first, so with Ctrl listed before C, C is released
  // first.
  for (auto it = held.keys.rbegin(); it != held.keys.rend(); ++it)
    if (auto code = quon_os::input::evdev_code(*it))
      sh.remote.notify("NotifyKeyboardKeycode", g_variant_new("(ub)", uint32_t{*code}, FALSE));
  // One bit for each button index: a mask of 5 (bits 0 and 2) releases 0x110 and 0x112.
  for (uint8_t i = 0; i < 5; ++i)
    if (held.buttons & (1u << i))
      sh.remote.notify("NotifyPointerButton", g_variant_new("(ib)", static_cast<int32_t>(evdev_button(i)), FALSE));
}

}  // namespace quon_os::mutter::input
