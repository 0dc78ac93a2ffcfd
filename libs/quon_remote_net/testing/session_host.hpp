#pragma once
// A real phone-link host on loopback (any port, no announcement) over the fake platform (or another one), which
// already knows one phone, and that phone's display sessions. For tests only.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/phone.hpp"

namespace quon_remote_net::testing {

// The Info lines of the host's log target while alive (one at a time: it replaces the log's sink).
class HostLog {
 public:
  HostLog();
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;
  std::vector<std::string> lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// How a SessionHost is set up.
struct SessionHostOptions {
  host::HostTimings timings;  // the pairing clock and waits, as given
  quon_remote::testing::FakePlatformConfig platform;
  // What the host gets in place of the fake (x264_platform for the real encoder); none: the fake itself.
  std::function<std::shared_ptr<quon_remote::platform::Platform>(std::shared_ptr<quon_remote::testing::FakePlatform>)>
      wrap;
  quic::TransportSettings transport;
  quic::AdmissionLimits limits;
  // The session's rates; none: the host's defaults.
  std::optional<uint32_t> start_bps, min_bps, max_bps;
  std::optional<uint8_t> fps;
};

class SessionHost {
 public:
  // Starts the host with `timings` (the pairing clock and waits left as given) over a fake platform made with
  // `config`; the phone is written into the host's "phones.json" first. The process stops when the host does
  // not start.
  explicit SessionHost(host::HostTimings timings = {}, quon_remote::testing::FakePlatformConfig config = {});
  explicit SessionHost(SessionHostOptions options);
  // The same over another platform (the machine's) in place of the fake; platform() is then not to be called.
  SessionHost(host::HostTimings timings, std::shared_ptr<quon_remote::platform::Platform> platform);
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  quon_remote::testing::FakePlatform& platform() { return *platform_; }
  const std::shared_ptr<quon_remote::testing::FakePlatform>& fake() const { return platform_; }
  quic::SocketAddress desktop() const;
  // The known phone's certificate, for connecting it by other ways.
  PhoneOptions phone_options() const;
  std::vector<host::HostEvent> events();
  // Waits (real time, generous) until `n` sessions have ended (Disconnected events).
  bool wait_disconnected(size_t n = 1);

  // The known phone's Hello: name "Ana", H.264, the phone drawing the cursor itself when `cursor_overlay`.
  static quon_remote::msg::phone_msg::Hello hello(bool cursor_overlay = false);
  // Connects the known phone, exchanges hellos, sends MaxDisplays `max` and reads the session's first messages
  // up to its first Displays (kept in `first` when given); none, with a failure added, when a step fails. The
  // phone dials `via` when given (a relay), else the desktop.
  // Pointers only: g++ 12 destroys some aggregate temporaries passed by value to a coroutine twice.
  quic::Task<std::optional<TestPhone>> open_session(quic::Executor ex, const quon_remote::msg::phone_msg::Hello* hello,
                                                    uint8_t max, quon_remote::msg::host_msg::Displays* first = nullptr,
                                                    const quic::SocketAddress* via = nullptr);

 private:
  std::filesystem::path dir_;
  TestCert cert_;

  std::shared_ptr<quon_remote::testing::FakePlatform> platform_;  // unused when another platform stands in
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<host::HostEvent> events_;
  host::HostHandle host_;
};

// The phone's next message of kind T, others skipped; none when the control stream ends first.
template <class T>
quic::Task<std::optional<T>> next_of(TestPhone& phone) {
  while (auto m = co_await phone.read_host_msg()) {
    if (auto* x = std::get_if<T>(&*m)) co_return std::move(*x);
  }
  co_return std::nullopt;
}

// Polls `cond` on the run time every 2 ms until it holds; false when `limit` passed first (the limit only guards
// against a hang).
quic::Task<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Says Bye and reads the session's messages up to the host's Bye; its reason, none when the stream ended
// without one.
quic::Task<std::optional<quon_remote::msg::ByeReason>> say_bye(TestPhone& phone);

}  // namespace quon_remote_net::testing
