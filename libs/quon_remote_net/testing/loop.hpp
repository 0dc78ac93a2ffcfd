#pragma once
// Running coroutines in tests: a fresh run time on the calling thread, a limit for the whole run, and a
// time-out for one awaited operation. For tests only.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quon_remote_net/quic.hpp"

// In a GoogleTest coroutine: a failure, and the coroutine ends, unless `cond` holds.
#define CO_REQUIRE(cond)              \
  if (!(cond)) {                      \
    ADD_FAILURE() << "falló: " #cond; \
    co_return;                        \
  }

namespace quon_remote_net::testing {

// Runs `body` on a fresh single-threaded io_context until it and all the work it left (connections closing,
// sockets) have ended. False when that took longer than `limit` (the loop is then stopped). An exception
// escaping `body` is rethrown.
bool run_loop(const std::function<quic::Task<void>(asio::io_context&)>& body,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// The result of `task`, or none when `limit` passed first (the task is then cancelled).
template <class T>
quic::Task<std::optional<T>> within(quic::Task<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// Waits for `d` on the run time.
quic::Task<void> sleep_for(std::chrono::milliseconds d);

}  // namespace quon_remote_net::testing
