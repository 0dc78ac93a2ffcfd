/*
 * Runs a coroutine to its end on a single-threaded event loop while a second thread enforces a
 * time limit, stopping the loop when it expires.
 */
#include "quon_remote_net/testing/loop.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>

namespace quon_remote_net::testing {

bool run_loop(const std::function<quic::Task<void>(asio::io_context&)>& body, std::chrono::milliseconds limit) {
  asio::io_context io(1);
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers a body that finishes before this wait starts, when the notification
    // would be missed.
    if (!cv.wait_for(lock, limit, [&] { return finished; })) {
      timed_out = true;
      io.stop();
    }
  });
  io.run();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  // An exception from the body takes precedence over the timeout result.
  if (failure) std::rethrow_exception(failure);
  return !timed_out;
}

quic::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace quon_remote_net::testing
