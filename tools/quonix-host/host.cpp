// quonix-host as a host: the phone-link host on the fake platform (with the real video encoder) or the machine's,
// each event printed as one line, until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "phone/mocap.hpp"
#include "quon_os/data_dir.hpp"
#include "quon_os/platform.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"
#include "tool.hpp"

namespace quonix_host {

namespace host = quon_remote_net::host;

int run_host(const Options& o) {
  base::Clock& clock = base::system_clock();
  std::shared_ptr<quon_remote::platform::Platform> platform;
  std::shared_ptr<quon_remote::testing::FakePlatform> fake;
  if (o.platform == "fake") {
    fake = std::make_shared<quon_remote::testing::FakePlatform>();
    platform = quon_remote_net::testing::x264_platform(fake);
  } else {
    platform = quon_os::platform(clock);
  }

  // SIGINT and SIGTERM are taken by sigwait below, in no other thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  host::HostConfig c;
  c.dir = o.dir ? *o.dir : quon_os::data_dir();
  c.name = o.name;
  c.port = o.port;
  c.announce = o.announce;

  const auto mocap = o.mocap ? mocap_env(*o.mocap, c.dir) : nullptr;
  auto h = host::start(c, platform, [mocap](host::HostEvent e) {
    print_line(host::describe(e));
    if (auto* m = std::get_if<host::MocapStarted>(&e); m && mocap)
      quon_app_lib::mocap::phone_wants(mocap, m->name, m->channel);
  });
  if (!h) {
    std::fprintf(stderr, "quonix-host: %s\n", host::escape_text(h.error().message).c_str());
    return 1;
  }

  // The fake platform delivers frames at 30 per second and audio every 5 ms from threads of its own.
  std::atomic<bool> running{true};
  std::vector<std::thread> feeders;
  // Each runs `deliver` every `period_ns` on an absolute schedule.
  auto feed = [&](uint64_t period_ns, auto deliver) {
    feeders.emplace_back([&clock, &running, period_ns, deliver] {
      uint64_t next = clock.now_ns();
      while (running.load()) {
        deliver();
        next += period_ns;
        const uint64_t now = clock.now_ns();
        if (next > now) clock.sleep_ns(next - now);
      }
    });
  };
  if (fake) {
    feed(33'333'000, [&fake] { fake->deliver_frames(1); });
    feed(5'000'000, [&fake] { fake->deliver_audio(1); });
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  h->stop();
  running.store(false);
  for (auto& t : feeders) t.join();
  return 0;
}

}  // namespace quonix_host
