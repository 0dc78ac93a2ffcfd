#include "quon_remote_net/wake.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quon_remote_net::wake {

struct Wake::Impl {
  explicit Impl(const quic::Executor& ex) : ch(ex, 1) {}
  // One slot: a notification already waiting makes the next try_send fail, which is the latch.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch;
};

Wake::Wake(const quic::Executor& ex) : impl_(std::make_shared<Impl>(ex)) {}

void Wake::notify() const { impl_->ch.try_send(asio::error_code{}, true); }

quic::Task<void> Wake::wait() const {
  auto keep = impl_;
  asio::error_code ec;
  (void)co_await keep->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace quon_remote_net::wake
