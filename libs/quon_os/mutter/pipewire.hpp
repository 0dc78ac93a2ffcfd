#pragma once
// The process's PipeWire connection for the GNOME backend: a thread loop "quon-pipewire" and a core connected to
// the session's PipeWire daemon (where Mutter's screen-cast streams are nodes), made on first use and made again
// after the daemon went away. Every pw_* call is made on that loop's thread or with its lock held.

struct pw_core;
struct pw_thread_loop;

namespace quon_os::mutter::pipewire {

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
