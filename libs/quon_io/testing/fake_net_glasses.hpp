#pragma once
// Network-attached glasses played on loopback: the control service and the IMU stream as TCP services on
// 127.0.0.1 with ephemeral ports, and the glasses' profile with its host and ports pointing at them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "vorta/profiles.hpp"
#include "vorta/testing/control_payloads.hpp"

namespace quon_io::testing {

using Bytes = std::vector<uint8_t>;

// One accepted connection, as the service's handler sees it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // None when the connection ends first (or the service shuts down).
  std::optional<Bytes> read_exact(size_t n);
  // Everything until the client closes its end.
  Bytes read_to_end();
  bool write(std::span<const uint8_t> bytes);
  // The connection ends with a reset rather than an orderly close once the handler returns.
  void reset_on_close();

 private:
  int fd_;
};

// A TCP service on 127.0.0.1 with an ephemeral port. Every connection goes to the handler on a thread of its
// own and is closed when the handler returns (without a handler at once). A service made down holds its port
// but refuses connections until listen().
class LoopbackService {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit LoopbackService(bool up = true);
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  uint16_t port() const { return port_; }
  // For the connections accepted from now on.
  void set_handler(Handler handler);
  // Starts accepting on the port.
  void listen();
  // Refuses new connections and ends every open one (their handlers' reads see the end of the stream).
  void shutdown();

  int accepted() const { return accepted_.load(); }
  int finished() const { return finished_.load(); }  // connections closed after their handler returned

 private:
  void accept_loop();
  void serve(base::Fd conn);

  base::Fd listen_fd_;
  uint16_t port_ = 0;
  std::atomic<bool> down_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex mu_;
  Handler handler_;
  std::set<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Both services of the glasses.
struct FakeNetGlasses {
  LoopbackService control;
  LoopbackService imu;

  // The model's profile (a network-attached one) with host 127.0.0.1 and the two services' ports.
  vorta::profiles::Profile profile(vorta::profiles::Model model = vorta::profiles::Model::XrealOne) const;
};

// A reply frame: two bytes, the length field, four bytes, then `body`. The length field is given as it is.
Bytes reply_frame(uint32_t length_field, std::span<const uint8_t> body);
// A reply frame whose length counts four bytes and the payload.
Bytes reply_frame(std::span<const uint8_t> payload);
// The payloads of the answers: a number, a text, floats.
using vorta::testing::floats_payload;
using vorta::testing::number_payload;
using vorta::testing::text_payload;

// A control-service handler that answers every request of a connection: it reads a 10-byte head and the
// payload its length announces, hands the whole request to `answer` and writes what it returns; when `answer`
// returns none the connection ends.
LoopbackService::Handler answer_requests(std::function<std::optional<Bytes>(const Bytes& request)> answer);

}  // namespace quon_io::testing
