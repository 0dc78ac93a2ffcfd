#pragma once
// Waking a coroutine of the run time from any thread. A Wake is a latch of one bit: notify() sets it (from any
// thread), wait() returns once it is set and clears it. Several notifications before a wait wake it once, so a
// waiter always looks at the state it was woken for after wait() returns. A Wake holds nothing of the run time
// while no coroutine waits on it: it may be notified and destroyed after the run time is gone.
#include <memory>

#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::wake {

class Wake {
 public:
  Wake();

  // Thread-safe; never blocks.
  void notify() const;
  // On the run time; one waiter at a time. Honours per-operation cancellation.
  quic::Task<void> wait() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon_remote_net::wake
