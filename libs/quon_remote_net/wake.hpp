#pragma once
// Waking a coroutine of the run time from any thread. A Wake is a latch of one bit: notify() sets it (from any
// thread), wait() returns once it is set and clears it. Several notifications before a wait wake it once, so a
// waiter always looks at the state it was woken for after wait() returns.
#include <memory>

#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::wake {

class Wake {
 public:
  // Waiters run on `ex`.
  explicit Wake(const quic::Executor& ex);

  // Thread-safe; never blocks.
  void notify() const;
  // On the run time. Honours per-operation cancellation.
  quic::Task<void> wait() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon_remote_net::wake
