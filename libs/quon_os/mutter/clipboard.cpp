#include "quon_os/mutter/clipboard.hpp"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "quon_os/mutter/bus.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/x11/clipboard.hpp"

namespace quon_os::mutter::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using FdList = base::Unique<GUnixFDList, g_object_unref>;
using GError_ = base::Unique<GError, g_error_free>;
using quon_os::clipboard::kReadLimit;
using quon_os::clipboard::kReadTimeout;

// Calls a method of the session that answers a file descriptor ("(h)"); an invalid one when it fails.
base::Fd call_for_fd(const std::string& path, const char* method, GVariant* args) {
  GDBusConnection* conn = bus::connection();
  if (conn == nullptr) {
    bus::Variant taken{g_variant_ref_sink(args)};
    return {};
  }
  GUnixFDList* raw_fds = nullptr;
  GError* raw = nullptr;
  bus::Variant reply{g_dbus_connection_call_with_unix_fd_list_sync(
      conn, bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, method, args, G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, bus::kCallTimeoutMs, nullptr, &raw_fds, nullptr, &raw)};
  FdList fds{raw_fds};
  GError_ err{raw};
  if (!reply || !fds) {
    if (err) os_log::write(2, fmt::format("[quon] Mutter no dio el portapapeles ({}): {}", method, err->message));
    return {};
  }
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  GError* raw_get = nullptr;
  const int fd = g_unix_fd_list_get(fds.get(), index, &raw_get);
  GError_ get_err{raw_get};
  return base::Fd(fd);
}

// Everything up to the end of the pipe, within the deadline and the limit; none otherwise.
std::optional<std::string> read_all(int fd) {
  const auto end = Clock::now() + kReadTimeout;
  std::string out;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + size_t(n) > kReadLimit) return std::nullopt;
    out.append(buf, size_t(n));
  }
}

// All of `text` into the pipe, within the deadline; false when the reader went or was too slow.
bool write_all(int fd, std::string_view text) {
  const auto end = Clock::now() + kReadTimeout;
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

class Service {
 public:
  // Opens the session when it is not open (or Mutter closed it); false when Mutter refuses.
  bool ensure() {
    std::lock_guard lock(mu_);
    return ensure_locked();
  }

  std::optional<std::string> poll() {
    std::string path, type;
    {
      std::lock_guard lock(mu_);
      if (!ensure_locked()) return std::nullopt;
      path = path_;
    }
    {
      std::lock_guard lock(state_mu_);
      const bool first = !polled_;
      polled_ = true;
      if (first || changes_ == seen_) {
        seen_ = changes_;
        return std::nullopt;
      }
      seen_ = changes_;
      const auto t = text_type(offered_);
      if (!t) return std::nullopt;
      type = *t;
    }
    const base::Fd fd = call_for_fd(path, "SelectionRead", g_variant_new("(s)", type.c_str()));
    if (!fd) return std::nullopt;
    return read_all(fd.get());
  }

  void set(std::string_view text) {
    std::lock_guard lock(mu_);
    if (!ensure_locked()) return;
    {
      std::lock_guard state(state_mu_);
      ours_.clear();
      std::copy_if(text.begin(), text.end(), std::back_inserter(ours_), [](char c) { return c != '\0'; });
    }
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (std::string_view t : kTextTypes) g_variant_builder_add(&types, "s", std::string(t).c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // A plain list here, though SelectionOwnerChanged gives its list inside a tuple: Mutter takes any other form for
    // no list and clears the clipboard instead, and the call still succeeds.
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
    auto r = bus::call(bus::kRemoteDesktop, path_.c_str(), bus::kRemoteDesktopSession, "SetSelection",
                       g_variant_new("(a{sv})", &options), nullptr);
    if (!r) os_log::write(2, fmt::format("[quon] Mutter no tomó el portapapeles: {}", r.error().message));
  }

 private:
  bool ensure_locked() {
    if (!path_.empty() && !closed_->load()) return true;
    path_.clear();
    subs_.clear();
    auto made = bus::create_remote_desktop_session();
    if (!made) return fail(made.error().message);
    std::string path = std::move(*made);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    subs_.push_back(bus::subscribe(bus::kRemoteDesktop, bus::kRemoteDesktopSession, "Closed", path.c_str(),
                                   [closed](const char*, GVariant*) { *closed = true; }));
    subs_.push_back(bus::subscribe(bus::kRemoteDesktop, bus::kRemoteDesktopSession, "SelectionOwnerChanged",
                                   path.c_str(), [this](const char*, GVariant* params) { owner_changed(params); }));
    subs_.push_back(bus::subscribe(bus::kRemoteDesktop, bus::kRemoteDesktopSession, "SelectionTransfer", path.c_str(),
                                   [this, path](const char*, GVariant* params) { transfer(path, params); }));
    for (const char* method : {"Start", "EnableClipboard"}) {
      GVariant* args = nullptr;
      if (std::string_view(method) == "EnableClipboard") {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        args = g_variant_new("(a{sv})", &options);
      }
      auto r = bus::call(bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, method, args, nullptr);
      if (!r) {
        (void)bus::call(bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, "Stop", nullptr, nullptr);
        subs_.clear();
        return fail(r.error().message);
      }
    }
    // Mutter announces the clipboard's current owner during EnableClipboard; its signal is queued for the bus
    // thread by the time the call returns. Letting the bus thread run it now makes it part of what was there
    // before (the first poll's baseline), not a change reported later.
    bus::run_on_bus([] {});
    path_ = std::move(path);
    closed_ = std::move(closed);
    return true;
  }

  // On the bus thread: another program (not this session) took the selection, offering these types.
  void owner_changed(GVariant* params) {
    bus::Variant options{g_variant_get_child_value(params, 0)};
    gboolean ours = FALSE;
    g_variant_lookup(options.get(), "session-is-owner", "b", &ours);
    if (ours) return;
    // Mutter 43 gives the types as a tuple holding the list.
    std::vector<std::string> offered;
    if (bus::Variant value{g_variant_lookup_value(options.get(), "mime-types", G_VARIANT_TYPE("(as)"))}) {
      bus::Variant list{g_variant_get_child_value(value.get(), 0)};
      for (gsize i = 0, n = g_variant_n_children(list.get()); i < n; ++i) {
        const gchar* t = nullptr;
        g_variant_get_child(list.get(), i, "&s", &t);
        offered.emplace_back(t);
      }
    }
    std::lock_guard lock(state_mu_);
    offered_ = std::move(offered);
    ++changes_;
  }

  // On the bus thread: a program pastes what we own; it gets our text through the pipe Mutter gives.
  void transfer(const std::string& path, GVariant* params) {
    const gchar* type = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &type, &serial);
    std::string text;
    {
      std::lock_guard lock(state_mu_);
      text = ours_;
    }
    bool written = false;
    {
      const base::Fd fd = call_for_fd(path, "SelectionWrite", g_variant_new("(u)", serial));
      written = fd && write_all(fd.get(), text);
    }  // closed before Mutter is told: the paste ends at the pipe's end
    (void)bus::call(bus::kRemoteDesktop, path.c_str(), bus::kRemoteDesktopSession, "SelectionWriteDone",
                    g_variant_new("(ub)", serial, written ? TRUE : FALSE), nullptr);
  }

  bool fail(const std::string& why) {
    os_log::write(2, fmt::format("[quon] Mutter no abrió la sesión del portapapeles: {}", why));
    return false;
  }

  // mu_ guards the session (held while it is made, never on the bus thread); state_mu_ what the bus thread's
  // handlers change.
  std::mutex mu_;
  std::mutex state_mu_;
  std::string path_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<bus::Subscription> subs_;
  bool polled_ = false;
  uint64_t changes_ = 0;  // owner changes by other programs
  uint64_t seen_ = 0;     // changes_ at the previous poll
  std::vector<std::string> offered_;
  std::string ours_;
};

Service& service() {
  static auto* s = new Service;  // never destroyed: its subscriptions run on the bus thread until the process ends
  return *s;
}

}  // namespace

std::optional<std::string> text_type(const std::vector<std::string>& offered) {
  for (std::string_view want : kTextTypes)
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) return std::string(want);
  return std::nullopt;
}

MutterClipboard::MutterClipboard() { (void)service().ensure(); }

std::optional<std::string> MutterClipboard::poll() { return service().poll(); }

void MutterClipboard::set(std::string_view text) { service().set(text); }

}  // namespace quon_os::mutter::clipboard
