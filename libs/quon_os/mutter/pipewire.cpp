#include "quon_os/mutter/pipewire.hpp"

#include <fmt/format.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <mutex>

#include "base/unique.hpp"
#include "quon_os/os_log.hpp"

namespace quon_os::mutter::pipewire {

// Owner: the loop, stopped (its thread joined) before it is destroyed.
void stop_and_destroy(pw_thread_loop* l) {
  pw_thread_loop_stop(l);
  pw_thread_loop_destroy(l);
}

// Owner: a context.
void destroy_context(pw_context* c) { pw_context_destroy(c); }

// Owner: a core.
void disconnect_core(pw_core* c) { pw_core_disconnect(c); }

namespace {

struct Daemon {
  LoopPtr loop;
  ContextPtr context;
  CorePtr core;  // with the loop's lock held
  spa_hook core_listener{};
  std::atomic<bool> broken{false};
  int streams = 0;  // made on the core and not destroyed yet, with the loop's lock held
};

Daemon* daemon() {
  static Daemon* d = [] {
    pw_init(nullptr, nullptr);
    auto* made = new Daemon;  // never destroyed: streams may live until the process ends
    made->loop.reset(pw_thread_loop_new("quon-pipewire", nullptr));
    if (!made->loop) return made;
    made->context.reset(pw_context_new(pw_thread_loop_get_loop(made->loop.get()), nullptr, 0));
    if (!made->context || pw_thread_loop_start(made->loop.get()) != 0) {
      made->context.reset();
      made->loop.reset();
    }
    return made;
  }();
  return d;
}

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* d = static_cast<Daemon*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) {
    d->broken = true;
    os_log::write(2, fmt::format("[quon-capture] PipeWire se cerró: {}", message != nullptr ? message : ""));
  }
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

}  // namespace

Lock::Lock() : loop_(daemon()->loop.get()) {
  if (loop_ != nullptr) pw_thread_loop_lock(loop_);
}

Lock::~Lock() {
  if (loop_ != nullptr) pw_thread_loop_unlock(loop_);
}

pw_thread_loop* loop() { return daemon()->loop.get(); }

void stream_made() { ++daemon()->streams; }
void stream_gone() { --daemon()->streams; }

pw_core* core() {
  Daemon* d = daemon();
  if (!d->context) return nullptr;
  // A core that went away is replaced once no stream of it is left (a stream outliving its core would be left
  // pointing at nothing).
  if (d->core && d->broken) {
    if (d->streams > 0) return nullptr;
    spa_hook_remove(&d->core_listener);
    d->core.reset();
  }
  if (!d->core) {
    d->broken = false;
    d->core.reset(pw_context_connect(d->context.get(), nullptr, 0));
    if (!d->core) return nullptr;
    d->core_listener = {};
    pw_core_add_listener(d->core.get(), &d->core_listener, &kCoreEvents, d);
  }
  return d->core.get();
}

}  // namespace quon_os::mutter::pipewire
