#pragma once
// What a capture's thread does alike in every backend: reading the size and rate its owner wants, and running the
// backend's sessions one after the other until the capture is stopped. A session that fails before the start was
// reported fails the start (the starter is told, nothing is retried); one that ends after it is started again
// after the capture's retry pause.
//
// `Shared` is the backend's state shared by the thread and the capture's owner. It has `mu`, under which
// `options` (width, height, fps, retry), `thread` and `done` are read and written; `cb_mu`, held while a
// handler runs; the start slot `slot` and the optional state handler `on_state`; `stopped`; `display`; and
// `wake()`, which wakes the thread from its waits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "quon_os/os_log.hpp"

namespace quon_os::capture_thread {

// A diagnostic line at a level number (2 Warn, 3 Info).
inline void diag(int level, std::string_view text) { os_log::write(level, fmt::format("[quon-capture] {}", text)); }

struct Wanted {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 1;  // at least 1
};

template <class Shared>
Wanted wanted_of(Shared& s) {
  std::lock_guard lock(s.mu);
  return Wanted{s.options.width, s.options.height, std::max<uint32_t>(s.options.fps, 1)};
}

// The owner's change of the wanted size and rate (fps 0 taken as 1), applied at the thread's next tick.
template <class Shared>
void configure(Shared& s, uint32_t width, uint32_t height, uint32_t fps) {
  {
    std::lock_guard lock(s.mu);
    s.options.width = width;
    s.options.height = height;
    s.options.fps = std::max<uint32_t>(fps, 1);
  }
  s.wake();
}

// The owner's stop. Called from one of the capture's own handlers it only marks the capture stopped: the thread
// ends once the handler returns. Otherwise it waits for a handler in progress to finish, so that none runs after
// it returns, and then at most `wait` for the thread to set `done` and notify `done_cv`.
template <class Shared>
void stop(Shared& s, std::condition_variable& done_cv, std::chrono::milliseconds wait) {
  bool on_own_thread;
  {
    std::lock_guard lock(s.mu);
    on_own_thread = s.thread == std::this_thread::get_id();
  }
  if (on_own_thread) {
    s.stopped = true;
    s.wake();
    return;
  }
  {
    std::lock_guard cb(s.cb_mu);
    s.stopped = true;
  }
  s.wake();
  std::unique_lock lock(s.mu);
  done_cv.wait_for(lock, wait, [&] { return s.done; });
}

// Why a session ended.
struct Ended {
  bool stopped = false;
  std::string reason;  // when not stopped
};

// The body of the capture's thread. `session(reported)` runs one session until it ends (`reported` turns true
// once it reported the start); `pause(until)` waits until `until` or a wake-up; `finished()`, called once `done`
// is set, wakes whoever waits for it.
template <class Shared, class Session, class Pause, class Finished>
void run(Shared& s, Session session, Pause pause, Finished finished) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(s.mu);
    s.thread = std::this_thread::get_id();
  }
  bool reported = false;
  while (!s.stopped) {
    const Ended ended = session(reported);
    if (ended.stopped || s.stopped) break;
    if (!reported) {
      diag(2, fmt::format("monitor {}: {}", s.display, ended.reason));
      std::lock_guard cb(s.cb_mu);
      if (!s.stopped) {
        s.slot.on_state(false, ended.reason);
        if (s.on_state) s.on_state(false, ended.reason);
      }
      break;
    }
    diag(2, fmt::format("monitor {} no se reanudó ({}): se reintenta", s.display, ended.reason));
    const auto until = Clock::now() + s.options.retry;
    while (!s.stopped && Clock::now() < until) pause(until);
  }
  {
    std::lock_guard lock(s.mu);
    s.done = true;
  }
  finished();
}

}  // namespace quon_os::capture_thread
