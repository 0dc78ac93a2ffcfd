#include "quon_remote_net/wake.hpp"

#include <mutex>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quon_remote_net::wake {

namespace {
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}

struct Wake::Impl {
  std::mutex mu;
  bool set = false;
  // The channel of the coroutine waiting now; it lives in that coroutine, on its run time.
  Channel* waiter = nullptr;
};

Wake::Wake() : impl_(std::make_shared<Impl>()) {}

void Wake::notify() const {
  // Under the lock, so that the waiter's channel is only ever released (and destroyed) by the waiter, on its
  // run time. try_send never resumes the waiter inline: the channel posts its completion.
  std::lock_guard lock(impl_->mu);
  impl_->set = true;
  if (impl_->waiter) impl_->waiter->try_send(asio::error_code{}, true);
}

quic::Task<void> Wake::wait() const {
  auto impl = impl_;
  Channel ch(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(impl->mu);
    if (impl->set) {
      impl->set = false;
      co_return;
    }
    impl->waiter = &ch;
  }
  // Clears the waiter however the wait ends (woken, cancelled, or the coroutine destroyed with its run time).
  struct Leave {
    Impl& impl;
    ~Leave() {
      std::lock_guard lock(impl.mu);
      impl.waiter = nullptr;
      impl.set = false;
    }
  } leave{*impl};
  asio::error_code ec;
  (void)co_await ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace quon_remote_net::wake
