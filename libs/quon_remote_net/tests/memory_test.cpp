// Memory that a phone's session used comes back once it ends: sessions one after the other (connect, watch the
// 1920 x 1080 display with libx264 and hear the sound, Bye), resident memory after each, and threads and
// descriptors back at their idle counts after every one.
//
// Fifteen sessions of half a second show what fifty of two seconds show: before the host mapped its large buffers
// on their own and trimmed the allocator after each session, resident memory grew from about 120 MB after the
// fifth session to 195-235 MB after the fifteenth (and 250 MB after the twenty-fifth). QUON_MEMORY_SESSIONS and
// QUON_MEMORY_WATCH_MS run the longer form (50 and 2000). Under AddressSanitizer, whose allocator keeps freed
// memory in quarantine, the sessions run and leave no thread or descriptor, but their memory is not measured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/testing/process.hpp"
#include "base/testing/until.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/session_host.hpp"
#include "quon_remote_net/testing/watch.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"

namespace {

namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace net = quon_remote_net;
using namespace std::chrono_literals;

size_t env_or(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(SessionMemory, ComesBackAfterEachSessionAndThreadsAndDescriptorsReturnToIdle) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kMeasured = false;
  const size_t sessions = env_or("QUON_MEMORY_SESSIONS", 4);
#else
  constexpr bool kMeasured = true;
  const size_t sessions = env_or("QUON_MEMORY_SESSIONS", 15);
#endif
  const auto watch_for = std::chrono::milliseconds(env_or("QUON_MEMORY_WATCH_MS", 500));
  net::testing::SessionHostOptions o;
  o.wrap = [](std::shared_ptr<quon_remote::testing::FakePlatform> fake) {
    return net::testing::x264_platform(std::move(fake));
  };
  net::testing::SessionHost h(o);
  const size_t idle_threads = base::testing::threads(), idle_fds = base::testing::open_fds();
  std::vector<uint64_t> rss;
  for (size_t n = 1; n <= sessions; ++n) {
    ASSERT_TRUE(net::testing::run_loop(
        [&](asio::io_context& io) -> net::quic::Task<void> {
          const auto hello = net::testing::SessionHost::hello();
          auto p = co_await h.open_session(io.get_executor(), &hello, 1);
          CO_REQUIRE(p);
          const msg::PhoneMsg watch = pm::Watch{1, 1920, 1080, 30};
          const msg::PhoneMsg sound = pm::Audio{{msg::AudioCodec::Opus}};
          CO_REQUIRE(co_await p->send(watch));
          CO_REQUIRE(co_await p->send(sound));
          auto reader = co_await net::testing::within(p->accept_video(), 20s);
          CO_REQUIRE(reader && *reader);
          net::testing::DisplayWatch video(false);
          asio::co_spawn(io, video.run(&*p, std::move(**reader)), asio::detached);
          CO_REQUIRE(co_await net::testing::until([&] { return h.platform().running_captures() > 0; }));
          {
            net::testing::Feeder feeder(h.fake(), 30.0);
            co_await net::testing::sleep_for(watch_for);
          }
          CO_REQUIRE(co_await net::testing::say_bye(*p));
          p.reset();
          co_await net::testing::until([&] { return video.ended(); });
        },
        120s));
    ASSERT_TRUE(h.wait_disconnected(n));
    EXPECT_TRUE(base::testing::until([&] { return base::testing::threads() == idle_threads; }))
        << "sesión " << n << ": " << base::testing::threads() << " hilos, " << idle_threads << " sin sesión";
    EXPECT_TRUE(base::testing::until([&] { return base::testing::open_fds() == idle_fds; }))
        << "sesión " << n << ": " << base::testing::open_fds() << " descriptores, " << idle_fds << " sin sesión";
    rss.push_back(base::testing::rss_bytes());
  }
  std::string seen;
  for (uint64_t r : rss) seen += std::to_string(r / 1'000'000) + " ";
  std::printf("resident MB after each session: %s\n", seen.c_str());
  if (kMeasured && rss.size() >= 5) {
    EXPECT_LE(static_cast<double>(rss.back()), 1.25 * static_cast<double>(rss[4])) << "MB: " << seen;
  }
}

}  // namespace
