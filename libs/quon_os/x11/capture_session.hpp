#pragma once
// Internal to the X11 capture: what a capture's thread shares with its owner, and one session of that thread on
// one connection to the X server. Each tick a session gathers what changed on the display (XDamage's region, the
// pointer's moves and picture), grabs only that (capture_grab.hpp), draws the pointer over it and hands the frame
// on through the keeper (quon_os/keeper.hpp); a tick in which nothing changed grabs, copies and hands on nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "base/fd.hpp"
#include "quon_os/capture_thread.hpp"
#include "quon_os/x11/capture.hpp"

namespace quon_os::capture {

struct Capture::Shared {
  uint32_t display = 0;
  Options options;  // width, height and fps under `mu`
  FrameHandler on_frame;
  StateHandler on_state;
  StartSlot slot;

  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread::id thread;

  Counts counts;  // under `mu`

  std::mutex cb_mu;  // held while a handler runs; stop takes it to wait for one in progress
  std::atomic<bool> stopped{false};
  base::Fd wake_fd;

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd.get(), &one, sizeof one);
  }

  void drain_wake() const {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd.get(), &v, sizeof v);
  }
};

// Runs one session on a connection of its own until it ends; `reported` turns true once the start was reported
// (the first session reports it).
capture_thread::Ended run_session(Capture::Shared& s, bool& reported);

// Waits until `deadline`, the wake descriptor or X input (x_fd, -1: none); answers true when woken (stop or
// configure).
bool wait_io(Capture::Shared& s, int x_fd, std::chrono::steady_clock::time_point deadline);

}  // namespace quon_os::capture
