#pragma once
// The process's PipeWire connection for the GNOME backend: a thread loop "quon-pipewire" and a core connected to
// the session's PipeWire daemon (where Mutter's screen-cast streams are nodes), made on first use and made again
// after the daemon went away. Every pw_* call is made on that loop's thread or with its lock held.

#include "base/unique.hpp"

struct pw_context;
struct pw_core;
struct pw_thread_loop;

namespace quon_os::mutter::pipewire {

// Owners of a PipeWire connection's parts (the process's own, or one a test makes to play another program): a
// thread loop, stopped (its thread joined) before it is destroyed; a context; a core.
void stop_and_destroy(pw_thread_loop* l);
void destroy_context(pw_context* c);
void disconnect_core(pw_core* c);
using LoopPtr = base::Unique<pw_thread_loop, stop_and_destroy>;
using ContextPtr = base::Unique<pw_context, destroy_context>;
using CorePtr = base::Unique<pw_core, disconnect_core>;

// Holds the loop's lock (nothing when there is no loop).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// The connected core, with the lock held by the caller; null when no PipeWire daemon answers.
pw_core* core();

// Counts the streams made on the core (with the lock held): a core that went away is replaced only once none is left.
void stream_made();
void stream_gone();

// The thread loop; null when it could not be made.
pw_thread_loop* loop();

}  // namespace quon_os::mutter::pipewire
