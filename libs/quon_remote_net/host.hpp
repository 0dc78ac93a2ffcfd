#pragma once
// The desktop end of the phone link: the host's life (start, the "quon-host" thread and its run time, stop),
// its announcement on the local network, the events it tells the application, each connection's handshake with
// pairing, and the list of paired phones.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote_net/announce.hpp"
#include "quon_remote_net/mocap.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/trust.hpp"
#include "quon_remote_net/wake.hpp"

namespace quon_remote_net::host {

using quon_remote::msg::ByeReason;
using quon_remote::msg::PhoneOs;

inline constexpr std::string_view SERVICE_TYPE = "_quonix-desk._udp";
inline constexpr std::string_view TRUST_FILE = "phones.json";

// The host's waits. The defaults are the ones the host runs with; tests shorten them.
struct HostTimings {
  std::chrono::milliseconds control_stream_wait{10'000};  // for the phone's control stream after the handshake
  std::chrono::milliseconds drain_wait{600};              // at stop, for the connections to end by themselves
  std::chrono::milliseconds bye_delivery_wait{300};       // at a session's end, for its Bye to be delivered
  // A display session's clocks: the display check, the quick checks after a change, the cursor and the
  // ticker (cursor pictures, clipboard); missed ticks run back to back. At its end, the wait for the control
  // writer to deliver the Bye.
  std::chrono::milliseconds display_check{2'000};
  std::chrono::milliseconds quick_check{100};
  std::chrono::nanoseconds cursor_period{8'333'000};
  std::chrono::milliseconds ticker_period{50};
  std::chrono::milliseconds writer_wait{300};
  // How often each display pipeline reports its counters and the connection's statistics.
  std::chrono::microseconds stats_period{5'000'000};
  // Pairing pauses after three codes locked since the last successful pairing: the first pause, doubled by
  // every further lock up to the longest.
  std::chrono::seconds pairing_pause{60};
  std::chrono::seconds pairing_pause_max{3'600};
  // The clock of the pairing pauses, the phones' "last_seen" and the pacer's times; null: the machine's clock.
  base::Clock* clock = nullptr;
};

struct HostConfig {
  std::filesystem::path dir;                // "identity.der", "identity.key" and "phones.json" live here
  std::optional<std::string> name;          // absent: the platform's host name
  std::optional<std::string> pairing_code;  // six ASCII digits used instead of a drawn code
  uint32_t start_bps = 12'000'000;
  uint32_t min_bps = 1'000'000;
  uint32_t max_bps = 40'000'000;
  uint8_t fps = 60;
  uint16_t port = 47820;  // 0: any port the system chooses
  bool announce = true;
  HostTimings timings;
  quic::TransportSettings transport;
  quic::AdmissionLimits limits;
};

// What the host tells the application, in the order of the variants.
struct Listening {
  std::string fingerprint;  // pairing::fingerprint_text of the SHA-256 of the host certificate
  uint16_t port = 0;
};
struct PairRequest {
  std::string name;
  std::string code;  // "123 456"
};
struct PairingOver {};
struct Paired {
  std::string name;
};
struct Connected {
  std::string name;
  uint8_t max = 0;
  asio::ip::address addr;  // IPv4-mapped IPv6 addresses as IPv4
  std::optional<PhoneOs> os;
};
struct PcVr {
  std::string name;
  std::string alvr;
  asio::ip::address addr;
  std::optional<PhoneOs> os;
};
struct MocapStarted {
  std::string name;
  std::shared_ptr<mocap::Inner> channel;
  std::optional<PhoneOs> os;
};
struct Disconnected {
  std::string name;
};
struct DisplayStreaming {
  uint32_t display = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  quon_remote::msg::Codec codec = quon_remote::msg::Codec::H264;
};
struct Error {
  std::string text;
};
// Whether phones find this desktop on their own: its announcement on the local network registered, or not and
// why (the daemon's reason). Told once the accept loop has tried, and at every later change; never when the host
// does not announce.
struct Announced {
  announce::State state = announce::State::Failed;
  std::string reason;
};
using HostEvent = std::variant<Listening, PairRequest, PairingOver, Paired, Connected, PcVr, MocapStarted, Disconnected,
                               DisplayStreaming, Error, Announced>;

// Called from the caller of `start`, the host thread and pipeline threads: must be thread-safe and return
// promptly.
using EventCallback = std::function<void(HostEvent)>;

// A stop request, given from any thread and seen at once by the accept loop; it stays given.
class StopSignal {
 public:
  StopSignal() = default;
  void stop();
  bool stopped() const { return stopped_.load(); }
  // On the run time: returns once stop() has been called.
  quic::Task<void> wait() const;

 private:
  std::atomic<bool> stopped_{false};
  wake::Wake wake_;
};

// A session's bye channel: holds at most one ByeReason; the receiver wakes when a value arrives or the sender is
// released. Thread-safe.
class ByeChannel {
 public:
  ByeChannel() = default;
  void send(ByeReason reason);
  void release_sender();
  // On the run time: waits until a value was sent or the sender is gone; gives the value (none when the
  // sender went without one).
  quic::Task<std::optional<ByeReason>> changed() const;

 private:
  mutable std::mutex mu_;
  std::optional<ByeReason> value_;
  bool sender_gone_ = false;
  wake::Wake wake_;
};

// The sending end of a bye channel; releasing it closes the channel.
class ByeSender {
 public:
  ByeSender() = default;
  explicit ByeSender(std::shared_ptr<ByeChannel> ch) : ch_(std::move(ch)) {}
  ByeSender(ByeSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ByeSender& operator=(ByeSender&& o) noexcept;
  ~ByeSender() { release(); }
  void send(ByeReason reason) const {
    if (ch_) ch_->send(reason);
  }
  void release();

 private:
  std::shared_ptr<ByeChannel> ch_;
};

// A connection the host serves, as `forget_phone` reaches it.
struct LiveConnection {
  uint64_t id = 0;
  tls::Fingerprint phone{};
  quic::Connection connection;
  std::shared_ptr<ByeChannel> session;  // set while it runs a display session
};

// The host-wide pairing budget: codes locked since the last successful pairing, and the pause they earned.
struct PairingBudget {
  uint32_t locks = 0;
  uint64_t paused_until_ns = 0;
};

// The state shared by the accept loop, every connection and every session.
struct Shared {
  std::filesystem::path dir;
  std::optional<std::string> name;
  std::optional<std::string> pairing_code;
  uint32_t start_bps = 0;
  uint32_t min_bps = 0;
  uint32_t max_bps = 0;
  uint8_t fps = 0;
  uint16_t config_port = 0;
  bool announce = false;
  tls::Identity identity;
  std::shared_ptr<quon_remote::platform::Platform> platform;
  EventCallback events;
  std::mutex trust_mu;
  trust::TrustStore trust;
  std::mutex current_mu;
  std::optional<std::pair<ByeSender, uint64_t>> current;
  std::atomic<uint64_t> next_session_id{1};
  uint16_t port = 0;

  HostTimings timings;
  std::mutex live_mu;  // never held with trust_mu or current_mu
  std::vector<LiveConnection> live;
  uint64_t next_live_id = 1;
  std::mutex budget_mu;
  PairingBudget budget;

  void emit(HostEvent e) const {
    if (events) events(std::move(e));
  }
  // The host's clock: the one its timings name, else the machine's.
  base::Clock& clock() const;
  uint64_t now_ns() const;
  // Seconds since 1970 on the same clock, for the phones on file.
  uint64_t unix_seconds() const;
};

// The running host. Stopping it or dropping it ends the host and joins its thread.
class HostHandle {
 public:
  HostHandle() = default;
  HostHandle(std::shared_ptr<StopSignal> stop, std::thread thread, uint16_t port)
      : stop_(std::move(stop)), thread_(std::move(thread)), port_(port) {}
  HostHandle(HostHandle&&) noexcept = default;
  HostHandle& operator=(HostHandle&& o) noexcept;
  ~HostHandle() { stop(); }

  // Signals stop and waits for the "quon-host" thread (once; later calls return at once). Never call it on
  // the host thread itself (from the event callback).
  void stop();
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Starts the host: identity, trust store, endpoint, then the "quon-host" thread; `Listening` is emitted once
// the thread runs. Not from inside a run time. Errors are texts to show.
base::Result<HostHandle> start(HostConfig config, std::shared_ptr<quon_remote::platform::Platform> platform,
                               EventCallback events);

namespace detail {
// How `start` gets its thread; tests replace it to make the spawn fail.
using Spawner =
    std::function<std::expected<std::thread, std::string>(std::string name, std::move_only_function<void()> body)>;
base::Result<HostHandle> start_with(HostConfig config, std::shared_ptr<quon_remote::platform::Platform> platform,
                                    EventCallback events, const Spawner& spawn);
}  // namespace detail

// The paired phones of "phones.json" in `dir`, in file order; empty when it is missing or unreadable.
std::vector<trust::Peer> paired_phones(const std::filesystem::path& dir);

// Removes the phone whose fingerprint is `id` (64 hex digits, either case). True only when a phone was removed
// and the file written. A host running on `dir` forgets it too (its store is the one saved) and ends that
// phone's connections: a display session as after the phone's Bye, any other connection closed with code 0
// and reason "bye".
bool forget_phone(const std::filesystem::path& dir, std::string_view id);

// The machine's announceable socket addresses for `port`: see announceable_addrs.
std::vector<std::string> local_addrs(uint16_t port);
// The socket-address texts of `addrs` with `port`, loopback and link-local addresses left out, IPv4 ("a.b.c.d:p")
// before IPv6 ("[x::y]:p"), each group in the given order.
std::vector<std::string> announceable_addrs(std::span<const asio::ip::address> addrs, uint16_t port);
// The "addr" TXT value: addresses joined with ",", stopping at the first one that would take the text past 249
// bytes (the comma not counted).
std::string addr_txt(std::span<const std::string> addrs);
// The announced host name: the ASCII letters, digits and '-' of the instance name, then ".local.".
std::string mdns_host_name(std::string_view instance);

// `text` for a log line or a terminal: quotes, backslashes and control characters escaped (\" \\ \n \t \r,
// others \xNN); other bytes as they are.
std::string escape_text(std::string_view text);

// One line for a person: the variant's name, then its fields as key=value, texts quoted with escape_text
// (`PairRequest name="Ana" code="123 456"`). Never holds a line break.
std::string describe(const HostEvent& e);

// The next phone message on the control stream that decodes; none once the stream finished or failed (a frame
// over 32 MiB counts as a failure). A message this desktop cannot decode (from a newer phone) is skipped with a
// debug line.
quic::Task<std::optional<quon_remote::msg::PhoneMsg>> read_phone_msg(quic::RecvStream& control);

// The accept loop: the body of the host thread.
quic::Task<void> accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<StopSignal> stop, quic::Endpoint endpoint);

// One accepted connection whose handshake completed: identity, control stream, hellos, pairing, then a
// display session, a motion-capture connection or a PC-VR report.
quic::Task<void> serve_connection(std::shared_ptr<Shared> shared, quic::Connection connection);

}  // namespace quon_remote_net::host
