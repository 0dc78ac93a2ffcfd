/*
 * Opens one private session bus connection on first use and runs its signal handlers on a
 * dedicated thread. Method calls block the calling thread and return the reply or an error, while
 * subscriptions are made on the bus thread so that their handlers run there. A subscription shares
 * its state with GDBus, and a lock in that state lets `reset` wait for a handler in progress.
 * Handlers therefore run one after another, and a slow one delays the rest.
 */
#include "quon_os/mutter/bus.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace quon_os::mutter::bus {
namespace {

using Context = base::Unique<GMainContext, g_main_context_unref>;
using Loop = base::Unique<GMainLoop, g_main_loop_unref>;
using Error = base::Unique<GError, g_error_free>;
using Text = base::Unique<gchar, g_free>;

// The connection, context and loop are set together under `mu`, once the thread has started, and
// do not change afterwards. That is why callers of `open` can use them without the lock.
struct Bus {
  std::mutex mu;  // opening
  // Set before the first attempt, so a failure is final: later calls get null at once instead of
  // trying the bus again.
  bool tried = false;
  Connection conn;
  Context ctx;
  Loop loop;
};

Bus& the_bus() {
  static auto* b = new Bus;  // never destroyed: its thread runs until the process ends
  return *b;
}

std::string message_of(GError* e) {
  if (e == nullptr) return "error de D-Bus";
  // Null for an error that did not come from a remote peer; its message has no prefix to strip and
  // is used as it is.
  Text stripped{g_dbus_error_get_remote_error(e)};
  std::string text = e->message != nullptr ? e->message : "error de D-Bus";
  // "GDBus.Error:org.x.Y: text": the text alone reads better in a log.
  if (stripped) {
    // Stripping replaces the message inside the error, so it has to be read again afterwards.
    g_dbus_error_strip_remote_error(e);
    text = e->message != nullptr ? e->message : text;
  }
  return text;
}

Bus* open() {
  Bus& b = the_bus();
  std::lock_guard lock(b.mu);
  if (b.tried) return b.conn ? &b : nullptr;
  b.tried = true;
  Connection conn = open_private();
  if (!conn) return nullptr;
  Context ctx{g_main_context_new()};
  Loop loop{g_main_loop_new(ctx.get(), FALSE)};
  // The thread gets plain pointers because the owners are moved into the Bus below; moving an
  // owner leaves the GLib object where it is.
  GMainContext* c = ctx.get();
  GMainLoop* l = loop.get();
  if (!base::try_spawn_named("quon-mutter", [c, l] {
        // GDBus delivers a signal in the context that was the thread's default at subscription, so
        // this push is what brings handlers to this thread.
        g_main_context_push_thread_default(c);
        g_main_loop_run(l);
        g_main_context_pop_thread_default(c);
      }))
    return nullptr;
  b.conn = std::move(conn);
  b.ctx = std::move(ctx);
  b.loop = std::move(loop);
  return &b;
}

}  // namespace

// Connecting by address gives a connection of its own instead of the shared one g_bus_get_sync
// would return. The message bus flag makes GDBus say Hello, which is how the connection gets its
// unique name.
Connection open_private() {
  GError* raw = nullptr;
  Text address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
  Error err{raw};
  if (!address) return nullptr;
  raw = nullptr;
  Connection conn{g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw)};
  err.reset(raw);
  // Losing the bus must not end the process, which is what exit-on-close would do.
  if (conn) g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  return conn;
}

GDBusConnection* connection() {
  Bus* b = open();
  return b != nullptr ? b->conn.get() : nullptr;
}

std::string unique_name() {
  GDBusConnection* c = connection();
  const char* n = c != nullptr ? g_dbus_connection_get_unique_name(c) : nullptr;
  return n != nullptr ? n : "";
}

base::Result<Variant> call(const char* name, const char* path, const char* iface, const char* method, GVariant* args,
                           const char* reply_type, int timeout_ms) {
  GDBusConnection* c = connection();
  if (c == nullptr) {
    if (args != nullptr) {
      // Sinking the floating reference and dropping it at once frees the arguments, so `call`
      // takes them on this path too.
      Variant taken{g_variant_ref_sink(args)};
    }
    return base::fail(base::ErrorKind::Unsupported, "no hay bus de sesión");
  }
  GError* raw = nullptr;
  // Blocks until the answer or the timeout; a reply whose type differs from `reply_type` comes
  // back as an error.
  Variant reply{g_dbus_connection_call_sync(c, name, path, iface, method, args,
                                            reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw)};
  Error err{raw};
  if (!reply) {
    const bool timed_out = err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    return base::fail(timed_out ? base::ErrorKind::Timeout : base::ErrorKind::Io, message_of(err.get()));
  }
  return reply;
}

base::Result<std::string> create_remote_desktop_session() {
  auto made = call(kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", nullptr, "(o)");
  if (!made) return std::unexpected(made.error());
  const char* path = nullptr;
  // "&o" lends a pointer into the reply, so the path is copied before `made` goes away.
  g_variant_get(made->get(), "(&o)", &path);
  return std::string(path != nullptr ? path : "");
}

base::Result<Variant> property(const char* name, const char* path, const char* iface, const char* prop) {
  auto r = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)");
  if (!r) return r;
  // Two layers come off: the reply tuple's only child is a variant, and the value is inside it. A
  // reply of (<uint32 5>,) yields uint32 5.
  Variant boxed{g_variant_get_child_value(r->get(), 0)};
  return Variant{g_variant_get_variant(boxed.get())};
}

// ---------------------------------------------------------------------------------------------------------

struct Subscription::State {
  std::mutex mu;  // held while the handler runs; the destructor takes it to wait for a call in progress
  SignalHandler handler;
  std::atomic<bool> cancelled{false};
  // 0 until subscribed; GDBus gives out no id of 0, so `reset` can tell whether there is anything
  // to unsubscribe.
  guint id = 0;
  std::atomic<std::thread::id> running{};  // the thread inside the handler, for a destructor called from it
};

namespace {

// The subscription's share, freed by GDBus once no call of it can come any more.
struct Held {
  std::shared_ptr<Subscription::State> state;
};

void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  auto& st = *static_cast<Held*>(data)->state;
  std::lock_guard lock(st.mu);
  // Checked under the lock: a signal already being dispatched may get here after `reset` has
  // cancelled the subscription.
  if (st.cancelled) return;
  st.running = std::this_thread::get_id();
  st.handler(path, params);
  st.running = std::thread::id{};
}

}  // namespace

bool run_on_bus(const std::function<void()>& fn) {
  Bus* b = open();
  if (b == nullptr) return false;
  // On the bus thread itself the work has to run inline, since waiting for a queued step would
  // block the very loop meant to run it.
  if (g_main_context_is_owner(b->ctx.get())) {
    fn();
    return true;
  }
  struct Step {
    const std::function<void()>* fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } step{&fn, {}, {}, false};
  g_main_context_invoke(
      b->ctx.get(),
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Step*>(data);
        (*s->fn)();
        {
          std::lock_guard lock(s->mu);
          s->done = true;
        }
        s->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &step);
  std::unique_lock lock(step.mu);
  step.cv.wait(lock, [&] { return step.done; });
  return true;
}

Subscription subscribe(const char* sender, const char* iface, const char* member, const char* path,
                       SignalHandler handler) {
  Subscription sub;
  GDBusConnection* c = connection();
  if (c == nullptr) return sub;
  auto st = std::make_shared<Subscription::State>();
  st->handler = std::move(handler);
  // The handler runs in the main context that is the thread's default when subscribing: the bus thread's.
  run_on_bus([&] {
    // The id is stored on the thread that runs the handlers, so no handler can run before it is
    // set. GDBus owns the new Held and deletes it through the last argument.
    st->id = g_dbus_connection_signal_subscribe(c, sender, iface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                on_signal, new Held{st}, base::delete_as<Held>);
  });
  sub.state_ = std::move(st);
  return sub;
}

// Unsubscribes first, to stop new calls, then takes the state's lock to wait out one in progress.
// The caller must not hold a lock that the handler needs, or the two wait for each other.
void Subscription::reset() {
  auto st = std::exchange(state_, nullptr);
  if (!st) return;
  if (GDBusConnection* c = connection(); c != nullptr && st->id != 0) g_dbus_connection_signal_unsubscribe(c, st->id);
  // A handler that drops its own subscription already holds `mu` through `on_signal`; locking it
  // again here would deadlock.
  if (st->running.load() == std::this_thread::get_id()) {
    st->cancelled = true;  // inside the handler: its lock is ours already
    return;
  }
  std::lock_guard lock(st->mu);
  st->cancelled = true;
}

Subscription::~Subscription() { reset(); }

Subscription::Subscription(Subscription&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old subscription ends first, which may wait for its handler, before the other's state is
    // taken over.
    reset();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

}  // namespace quon_os::mutter::bus
