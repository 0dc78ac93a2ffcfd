/*
 * Drives screen-cast sessions over D-Bus and turns a recorded stream into a PipeWire node id. A
 * session is created first, a record call then yields a stream's object path, and start_stream
 * takes that path, starts it and blocks until the node is announced. The signal handlers write to
 * state they co-own, not to the session, so a late signal finds it alive.
 */
#include "quon_os/mutter/screencast.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace quon_os::mutter::screencast {
namespace {

// The result is a floating variant: the g_variant_new that packs it with "@a{sv}" takes it over,
// so callers must not unref it.
GVariant* cursor_properties(CursorMode cursor) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "cursor-mode", g_variant_new_uint32(static_cast<uint32_t>(cursor)));
  return g_variant_builder_end(&b);
}

std::string path_of(const bus::Variant& reply) {
  const char* p = nullptr;
  // "&o" borrows the string from the reply; returning a std::string copies it before the reply is
  // freed.
  g_variant_get(reply.get(), "(&o)", &p);
  return p != nullptr ? p : "";
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::create(const std::string& remote_desktop_id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (!remote_desktop_id.empty())
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(remote_desktop_id.c_str()));
  auto reply = bus::call(bus::kScreenCast, bus::kScreenCastPath, bus::kScreenCast, "CreateSession",
                         g_variant_new("(@a{sv})", g_variant_builder_end(&props)), "(o)");
  if (!reply) return std::unexpected(reply.error());
  std::unique_ptr<Session> s(new Session);
  s->path_ = path_of(*reply);
  s->started_ = !remote_desktop_id.empty();  // started by its remote-desktop session, not by itself
  s->closed_sub_ = bus::subscribe(bus::kScreenCast, bus::kScreenCastSession, "Closed", s->path_.c_str(),
                                  [shared = s->shared_](const char*, GVariant*) { shared->closed = true; });
  return s;
}

Session::~Session() {
  // Unsubscribed before Stop, so the closing we ask for ourselves is not handled as news.
  closed_sub_ = bus::Subscription();
  if (!shared_->closed)
    (void)bus::call(bus::kScreenCast, path_.c_str(), bus::kScreenCastSession, "Stop", nullptr, nullptr);
}

base::Result<std::string> Session::record_monitor(const std::string& connector, CursorMode cursor) {
  auto reply = bus::call(bus::kScreenCast, path_.c_str(), bus::kScreenCastSession, "RecordMonitor",
                         g_variant_new("(s@a{sv})", connector.c_str(), cursor_properties(cursor)), "(o)");
  if (!reply) return std::unexpected(reply.error());
  return path_of(*reply);
}

base::Result<std::string> Session::record_virtual(CursorMode cursor) {
  auto reply = bus::call(bus::kScreenCast, path_.c_str(), bus::kScreenCastSession, "RecordVirtual",
                         g_variant_new("(@a{sv})", cursor_properties(cursor)), "(o)");
  if (!reply) return std::unexpected(reply.error());
  return path_of(*reply);
}

base::Result<uint32_t> Session::start_stream(const std::string& stream,
                                             const std::function<base::Result<void>()>& start) {
  struct Node {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<uint32_t> id;
  };
  auto node = std::make_shared<Node>();
  // Subscribed before anything is started: the node may be announced before the start call
  // returns, and that signal would be lost.
  auto sub = bus::subscribe(bus::kScreenCast, bus::kScreenCastStream, "PipeWireStreamAdded", stream.c_str(),
                            [node](const char*, GVariant* params) {
                              uint32_t id = 0;
                              g_variant_get(params, "(u)", &id);
                              {
                                std::lock_guard lock(node->mu);
                                node->id = id;
                              }
                              node->cv.notify_all();
                            });
  base::Result<void> started;
  // A given start wins; otherwise started_ decides. A linked session has it set from creation, so
  // without a start its first stream goes straight to Stream.Start.
  if (start) {
    started = start();
  } else if (started_) {
    auto r = bus::call(bus::kScreenCast, stream.c_str(), bus::kScreenCastStream, "Start", nullptr, nullptr);
    if (!r) started = std::unexpected(r.error());
  } else {
    auto r = bus::call(bus::kScreenCast, path_.c_str(), bus::kScreenCastSession, "Start", nullptr, nullptr);
    if (!r) started = std::unexpected(r.error());
  }
  if (!started) return std::unexpected(started.error());
  // Set before the wait: after a timeout the next call uses Stream.Start instead of starting the
  // session twice. A failed start leaves it as it was.
  started_ = true;
  std::unique_lock lock(node->mu);
  // A node announced already ends the wait at once. This blocks the caller, so the signal must be
  // delivered on another thread.
  if (!node->cv.wait_for(lock, kNodeTimeout, [&] { return node->id.has_value(); }))
    return base::fail(base::ErrorKind::Timeout, "Mutter no anunció el flujo");
  return *node->id;
}

}  // namespace quon_os::mutter::screencast
