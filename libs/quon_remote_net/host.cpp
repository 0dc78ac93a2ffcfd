/*
 * Runs the computer's end of the phone link on one thread with its own io_context. start_with
 * opens the port and hands the endpoint to accept_loop, which spawns a coroutine per connection;
 * serve_connection then goes through certificates, Hellos, pairing for a stranger and one opening
 * message that picks the session. These coroutines share a Shared, whose trust store, live
 * connections, pairing budget and current session are used under mutexes. Outside callers reach it
 * through the process-wide list of running hosts. Stopping sets a signal, says Bye to the display
 * session, drains the endpoint and joins the thread.
 */
#include "quon_remote_net/host.hpp"

#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/unique.hpp"
#include "quon_remote/pairing.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/announce.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/session.hpp"
#include "quon_remote_net/udp.hpp"

namespace quon_remote_net::host {

namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
using namespace asio::experimental::awaitable_operators;
using quon_remote::pairing::HostPairing;
using quon_remote::pairing::PairFailure;

namespace {

constexpr std::string_view kTarget = "quon_remote_net::host";

quic::Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The wait's outcome lands in ec, so a timer cancelled because the other side of a || finished
  // first does not throw from the wait.
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- running hosts, by data directory ----

std::filesystem::path dir_key(const std::filesystem::path& dir) {
  std::error_code ec;
  // Two spellings of one directory must give the same key. weakly_canonical also accepts a path
  // whose last parts do not exist yet; if it fails, the absolute normal form stands in, without
  // links resolved.
  auto p = std::filesystem::weakly_canonical(dir, ec);
  if (ec) p = std::filesystem::absolute(dir, ec).lexically_normal();
  return p;
}

// The list holds weak references, so being registered does not keep a stopped host's state alive.
struct RunningHosts {
  std::mutex mu;
  std::vector<std::pair<std::filesystem::path, std::weak_ptr<Shared>>> hosts;
};

RunningHosts& running_hosts() {
  static auto* r = new RunningHosts();  // used by detached host threads up to the process's end
  return *r;
}

void register_host(const std::shared_ptr<Shared>& sh) {
  auto& r = running_hosts();
  std::lock_guard lock(r.mu);
  r.hosts.emplace_back(dir_key(sh->dir), sh);
}

void unregister_host(const Shared* sh) {
  auto& r = running_hosts();
  std::lock_guard lock(r.mu);
  // Entries whose host is already gone are dropped too. The pointer is only compared, never
  // followed, because the host may have been destroyed before its thread gets here.
  std::erase_if(r.hosts, [&](const auto& h) {
    auto s = h.second.lock();
    return !s || s.get() == sh;
  });
}

std::vector<std::shared_ptr<Shared>> hosts_on(const std::filesystem::path& dir) {
  const auto key = dir_key(dir);
  auto& r = running_hosts();
  std::lock_guard lock(r.mu);
  std::vector<std::shared_ptr<Shared>> out;
  for (const auto& [d, w] : r.hosts) {
    if (d != key) continue;
    // Callers get strong references and work on them after the registry's mutex is released.
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

// A connection in the host's list of live connections while the guard lives.
class LiveGuard {
 public:
  LiveGuard(std::shared_ptr<Shared> sh, const tls::Fingerprint& fp, const quic::Connection& conn) : sh_(std::move(sh)) {
    std::lock_guard lock(sh_->live_mu);
    id_ = sh_->next_live_id++;
    // The id, not the fingerprint, names the entry, because one phone may have two connections at
    // once and each guard must remove its own. The session starts as null, which tells
    // forget_phone to close the connection directly.
    sh_->live.push_back(LiveConnection{id_, fp, conn, nullptr});
  }
  ~LiveGuard() {
    std::lock_guard lock(sh_->live_mu);
    std::erase_if(sh_->live, [&](const LiveConnection& c) { return c.id == id_; });
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

  // From here on forget_phone ends this connection with a Bye through the channel instead of
  // closing it.
  void set_session(std::shared_ptr<ByeChannel> bye) {
    std::lock_guard lock(sh_->live_mu);
    for (auto& c : sh_->live) {
      if (c.id == id_) c.session = std::move(bye);
    }
  }

 private:
  std::shared_ptr<Shared> sh_;
  uint64_t id_ = 0;
};

// Reads 64 hex digits of either case, two per byte: "a3" gives 10 << 4 | 3 = 163. A wrong length
// or any other character gives none.
std::optional<tls::Fingerprint> parse_fingerprint(std::string_view id) {
  if (id.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  tls::Fingerprint fp{};
  for (size_t i = 0; i < fp.size(); ++i) {
    const int hi = nibble(id[2 * i]);
    const int lo = nibble(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    fp[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return fp;
}

// The code is checked as text, so leading zeros count: "004217" passes and "4217" does not.
bool valid_pairing_code(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv6 socket that also takes IPv4 reports such a peer as ::ffff:a.b.c.d; the events show it as
// plain a.b.c.d.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string instance_name(const Shared& sh) { return sh.name ? *sh.name : sh.platform->host_name(); }

}  // namespace

// ---- signals ----

void StopSignal::stop() {
  // The flag is set before the wake-up, so a woken waiter that checks it again finds it set.
  stopped_.store(true);
  wake_.notify();
}

quic::Task<void> StopSignal::wait() const {
  while (!stopped_.load()) co_await wake_.wait();
}

void ByeChannel::send(ByeReason reason) {
  {
    std::lock_guard lock(mu_);
    // A later reason replaces one not yet read. The lock ends before notify, so a woken reader
    // does not run into a mutex still held here.
    value_ = reason;
  }
  wake_.notify();
}

void ByeChannel::release_sender() {
  {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
  }
  wake_.notify();
}

quic::Task<std::optional<ByeReason>> ByeChannel::changed() const {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The reason is looked at before the sender's absence: a session that is taken over gets
      // send and release back to back and must still learn why it ends. None means that the sender
      // left without a reason.
      if (value_) co_return value_;
      if (sender_gone_) co_return std::nullopt;
    }
    // The mutex is released before suspending; a lock held across co_await would block senders on
    // other threads, and this one.
    co_await wake_.wait();
  }
}

ByeSender& ByeSender::operator=(ByeSender&& o) noexcept {
  if (this != &o) {
    // The old channel is released before the new one is adopted, so whoever waits on the old one
    // wakes instead of waiting for a sender that no longer exists.
    release();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

void ByeSender::release() {
  // The exchange empties ch_ first, so a second release finds null and does nothing.
  if (auto ch = std::exchange(ch_, nullptr)) ch->release_sender();
}

base::Clock& Shared::clock() const { return timings.clock ? *timings.clock : base::system_clock(); }
uint64_t Shared::now_ns() const { return clock().now_ns(); }
uint64_t Shared::unix_seconds() const { return base::unix_seconds(clock()); }

// ---- handle and start ----

HostHandle& HostHandle::operator=(HostHandle&& o) noexcept {
  if (this != &o) {
    // The host held until now is stopped and joined before its thread handle is overwritten. The
    // self-check keeps a self-move from stopping the host.
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
    port_ = o.port_;
  }
  return *this;
}

// Blocks until the accept loop has drained and the thread has ended. A second call finds nothing
// to join. It must not run on the host thread, which cannot join itself.
void HostHandle::stop() {
  if (stop_) stop_->stop();
  if (thread_.joinable()) thread_.join();
}

base::Result<HostHandle> start(HostConfig config, std::shared_ptr<quon_remote::platform::Platform> platform,
                               EventCallback events) {
  return detail::start_with(std::move(config), std::move(platform), std::move(events),
                            [](std::string name, std::move_only_function<void()> body) {
                              return base::try_spawn_named_joinable(std::move(name), std::move(body));
                            });
}

namespace {

// Large buffers (pictures, encoder frames, video messages) are mapped on their own and unmapped when freed. glibc
// would otherwise raise this threshold after the first such buffer is freed, and keep every later one in the arena
// of the thread that made it: each session's threads leave their pictures behind.
void map_large_buffers() {
  static std::once_flag once;
  // mallopt acts on the whole process, so one call serves all hosts. Setting the threshold by hand
  // also turns off glibc's own adjustment of it.
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

}  // namespace

// Whatever can fail early (the fixed code, the identity, TLS, the port) is done on the caller's
// thread and comes back as a plain error, with no event. A thread that cannot start is reported
// both ways. The fixed code is checked first, before the identity is loaded or created.
base::Result<HostHandle> detail::start_with(HostConfig config,
                                            std::shared_ptr<quon_remote::platform::Platform> platform,
                                            EventCallback events, const Spawner& spawn) {
  map_large_buffers();
  if (config.pairing_code && !valid_pairing_code(*config.pairing_code)) {
    return base::fail(base::ErrorKind::Invalid, "el código de emparejado fijo debe tener seis cifras");
  }
  auto identity = tls::Identity::load_or_create(config.dir);
  if (!identity) return std::unexpected(identity.error());
  auto server = tls::server_config(*identity, config.transport);
  if (!server) return std::unexpected(server.error());
  server->limits = config.limits;
  auto store = trust::TrustStore::load(config.dir / TRUST_FILE);

  auto io = std::make_unique<asio::io_context>(1);
  auto ep = udp::endpoint(io->get_executor(), config.port, std::move(*server));
  if (!ep) {
    return base::fail(ep.error().kind,
                      fmt::format("no se pudo abrir el puerto {}: {}", config.port, ep.error().message));
  }
  // With config.port 0 the system picks the port, so the number to announce and return is read
  // from the bound endpoint; the configured one is used when the endpoint reports 0.
  uint16_t port = ep->local_address().port;
  if (port == 0) port = config.port;

  auto stop = std::make_shared<StopSignal>();
  auto sh = std::make_shared<Shared>();
  sh->dir = config.dir;
  sh->name = config.name;
  sh->pairing_code = config.pairing_code;
  sh->start_bps = config.start_bps;
  sh->min_bps = config.min_bps;
  sh->max_bps = config.max_bps;
  sh->fps = config.fps;
  sh->config_port = config.port;
  sh->announce = config.announce;
  sh->identity = std::move(*identity);
  sh->platform = std::move(platform);
  sh->events = std::move(events);
  sh->trust = std::move(store);
  sh->port = port;
  sh->timings = config.timings;
  const std::string fingerprint = quon_remote::pairing::fingerprint_text(tls::fingerprint(sh->identity.cert));

  // The thread waits until `Listening` is out, so no other event comes before it.
  auto go = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = go->get_future().share();
  // The thread gives its sh away to accept_loop and keeps just this address, as a key for
  // unregister_host.
  const Shared* key = sh.get();
  auto spawned = spawn("quon-host", [io = std::move(io), sh, stop, ep = std::move(*ep), ready, key]() mutable {
    ready.wait();
    asio::co_spawn(*io, accept_loop(std::move(sh), std::move(stop), std::move(ep)), asio::detached);
    try {
      // Returns when the io_context has no work left, which takes the end of the accept loop and
      // of the connection coroutines it spawned.
      io->run();
    } catch (const std::exception& e) {
      // A failure that escaped the run time ends this thread only; stop still joins it.
      base::logger::error(kTarget, "el hilo del host terminó por un fallo: {}", e.what());
    }
    unregister_host(key);
    // Destroys the io_context on this thread, with any coroutine still suspended in it, before a
    // join can return.
    io.reset();
  });
  if (!spawned) {
    sh->emit(Error{spawned.error()});
    return base::fail(base::ErrorKind::Io, spawned.error());
  }
  // Registered while the thread still waits for go. Otherwise a host that ended at once could
  // unregister first and leave its entry behind.
  register_host(sh);
  sh->emit(Listening{fingerprint, port});
  go->set_value();
  return HostHandle(std::move(stop), std::move(*spawned), port);
}

// ---- phones on file ----

std::vector<trust::Peer> paired_phones(const std::filesystem::path& dir) {
  // Reads the file and not a running host's memory, so a change that a host failed to save does
  // not show here.
  return trust::TrustStore::load(dir / TRUST_FILE).peers;
}

bool forget_phone(const std::filesystem::path& dir, std::string_view id) {
  const auto fp = parse_fingerprint(id);
  if (!fp) return false;
  auto hosts = hosts_on(dir);
  // The file alone is edited only when no host runs on the directory. A running host has its own
  // copy of the store, and its next save would write the forgotten phone back.
  if (hosts.empty()) {
    auto store = trust::TrustStore::load(dir / TRUST_FILE);
    return store.remove(*fp) && store.save().has_value();
  }
  bool forgotten = false;
  for (const auto& sh : hosts) {
    {
      std::lock_guard lock(sh->trust_mu);
      // Each host drops the phone from its own copy. The answer is true once one of them has both
      // removed it and saved the file.
      if (sh->trust.remove(*fp) && sh->trust.save()) forgotten = true;
    }
    // The trust lock is already released, so the two mutexes are not nested. The connections are
    // ended even if nothing was removed or the save failed.
    std::lock_guard lock(sh->live_mu);
    for (const auto& c : sh->live) {
      if (c.phone != *fp) continue;
      if (c.session) {
        c.session->send(ByeReason::None);
      } else {
        c.connection.close(0, "bye");
      }
    }
  }
  return forgotten;
}

// ---- addresses and names ----

std::vector<std::string> announceable_addrs(std::span<const asio::ip::address> addrs, uint16_t port) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      // Loopback (127.x) and link-local (169.254.x) addresses are left out, since a phone
      // elsewhere on the network cannot rely on them.
      if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
      out.push_back(fmt::format("{}:{}", a.to_v4().to_string(), port));
    } else {
      auto v6 = a.to_v6();
      const auto b = v6.to_bytes();
      // The mask keeps the top two bits, so fe80 to febf count as link-local: 0xbf & 0xc0 is 0x80
      // and is skipped, while 0xc0 & 0xc0 is 0xc0 and passes.
      if (v6.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) continue;
      // A scope id is an interface number of this machine; left in, it would be printed as a %
      // suffix that means nothing to the phone.
      v6.scope_id(0);
      out.push_back(fmt::format("[{}]:{}", v6.to_string(), port));
    }
  }
  // IPv4 goes first and each family keeps its order; a leading '[' marks IPv6. The order matters
  // because addr_txt cuts from the end.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& x, const std::string& y) { return x.front() != '[' && y.front() == '['; });
  return out;
}

std::vector<std::string> local_addrs(uint16_t port) {
  ifaddrs* raw = nullptr;
  // A failed query gives an empty list, so the host still runs and simply offers no addresses.
  if (::getifaddrs(&raw) != 0) return {};
  const base::Unique<ifaddrs, ::freeifaddrs> list{raw};
  std::vector<asio::ip::address> addrs;
  for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // The bytes are copied in network order, which is the order asio's bytes_type expects.
      std::memcpy(b.data(), &s->sin_addr, b.size());
      addrs.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, b.size());
      addrs.emplace_back(asio::ip::address_v6(b));
    }
  }
  return announceable_addrs(addrs, port);
}

std::string addr_txt(std::span<const std::string> addrs) {
  std::string out;
  for (const auto& a : addrs) {
    // The text ends up at most 249 + 1 comma = 250 bytes, and "addr=" brings the entry to 255, the
    // most one DNS TXT string can hold. The first address that does not fit ends the list, even if
    // a shorter one follows.
    if (out.size() + a.size() > 249) break;
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// Keeps ASCII letters, digits and hyphens, the characters a host label may use: "Mi PC" becomes
// "MiPC.local.". Each byte of an accented letter is dropped.
std::string mdns_host_name(std::string_view instance) {
  std::string out;
  for (char c : instance) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out + ".local.";
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned, because with a signed char the bytes from 0x80 up would be negative and
    // pass for control characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // A C1 control character (U+0080 to U+009F) in UTF-8.
          out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          // Other bytes pass one by one, so the rest of the UTF-8 text stays as it was.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

std::string quote_text(std::string_view text) { return "\"" + escape_text(text) + "\""; }

std::string os_text(const std::optional<PhoneOs>& os) {
  if (!os) return "none";
  return os->value() == PhoneOs::Android ? "android" : "ios";
}

}  // namespace

std::string describe(const HostEvent& e) {
  // One overload per event: std::visit does not compile if an alternative has none. Names and free
  // text go through quote_text, which keeps an event on one line.
  struct Line {
    std::string operator()(const Listening& x) const {
      return fmt::format("Listening fingerprint={} port={}", quote_text(x.fingerprint), x.port);
    }
    std::string operator()(const PairRequest& x) const {
      return fmt::format("PairRequest name={} code={}", quote_text(x.name), quote_text(x.code));
    }
    std::string operator()(const PairingOver&) const { return "PairingOver"; }
    std::string operator()(const Paired& x) const { return fmt::format("Paired name={}", quote_text(x.name)); }
    std::string operator()(const Connected& x) const {
      return fmt::format("Connected name={} max={} addr={} os={}", quote_text(x.name), x.max, x.addr.to_string(),
                         os_text(x.os));
    }
    std::string operator()(const PcVr& x) const {
      return fmt::format("PcVr name={} alvr={} addr={} os={}", quote_text(x.name), quote_text(x.alvr),
                         x.addr.to_string(), os_text(x.os));
    }
    std::string operator()(const MocapStarted& x) const {
      return fmt::format("MocapStarted name={} os={}", quote_text(x.name), os_text(x.os));
    }
    std::string operator()(const Disconnected& x) const {
      return fmt::format("Disconnected name={}", quote_text(x.name));
    }
    std::string operator()(const DisplayStreaming& x) const {
      return fmt::format("DisplayStreaming display={} width={} height={} codec={}", x.display, x.width, x.height,
                         msg::codec_name(x.codec));
    }
    std::string operator()(const Error& x) const { return fmt::format("Error text={}", quote_text(x.text)); }
    std::string operator()(const Announced& x) const {
      return fmt::format("Announced state={} reason={}", announce::state_name(x.state), quote_text(x.reason));
    }
  };
  return std::visit(Line{}, e);
}

// ---- the control stream ----

quic::Task<std::optional<msg::PhoneMsg>> read_phone_msg(quic::RecvStream& control) {
  for (;;) {
    auto frame = co_await framed::read_frame(control);
    // A broken stream and a clean end both come back as none; the callers treat either as the
    // phone having left.
    if (!frame || !*frame) co_return std::nullopt;
    auto m = quon_remote::wire::decode(**frame);
    // A message that does not decode is logged and skipped, so a newer phone can send kinds this
    // host does not know without losing the connection.
    if (m) co_return std::move(*m);
    base::logger::debug(kTarget, "mensaje del teléfono que no se entiende (más nuevo?): {}", m.error().to_string());
  }
}

namespace {

// The message is taken by value so that the coroutine's frame owns it while the write is
// suspended. Callers learn only whether it worked.
quic::Task<bool> write(quic::SendStream& s, msg::HostMsg m) {
  auto r = co_await framed::write_msg(s, m);
  co_return r.has_value();
}

// Writes Bye and gives it up to `wait` to be delivered before the caller lets the connection go.
quic::Task<void> say_bye(quic::SendStream& s, ByeReason reason, std::chrono::milliseconds wait) {
  auto deliver = [](quic::SendStream& s, ByeReason reason) -> quic::Task<void> {
    if (!co_await write(s, hm::Bye{reason})) co_return;
    co_await s.delivered();
  };
  // Whichever side finishes first cancels the other: a phone that never acknowledges costs at most
  // `wait`, and a failed write ends the wait at once.
  co_await (deliver(s, reason) || sleep_for(wait));
}

// One pairing object with the failures it has counted, as the host sees them from its answers.
struct Attempt {
  HostPairing pairing;
  uint8_t failures = 0;
  bool locked() const { return failures >= 3; }
};

// The host-wide budget: a lock counted, and whether Pair is paused now.
void count_lock(Shared& sh) {
  std::lock_guard lock(sh.budget_mu);
  auto& b = sh.budget;
  ++b.locks;
  // The first two locks cost nothing; from the third on each lock sets a pause.
  if (b.locks < 3) return;
  auto pause = sh.timings.pairing_pause;
  // The pause doubles per lock beyond the third. With a base of 30 s and a maximum of 100 s, locks
  // 3, 4 and 5 give 30, 60 and 100 s (120 cut down). Doubling stops once the maximum is reached,
  // so a large lock count cannot overflow it.
  for (uint32_t i = 3; i < b.locks && pause < sh.timings.pairing_pause_max; ++i) pause *= 2;
  pause = std::min(pause, sh.timings.pairing_pause_max);
  b.paused_until_ns = sh.now_ns() + static_cast<uint64_t>(std::chrono::nanoseconds(pause).count());
  base::logger::warn(kTarget, "emparejado en pausa {} s: {} códigos bloqueados desde el último emparejado",
                     pause.count(), b.locks);
}

bool pairing_paused(Shared& sh) {
  std::lock_guard lock(sh.budget_mu);
  // 0 means that no pause was set. A pause that has run out leaves the lock count standing, so the
  // next lock brings a longer one.
  return sh.budget.paused_until_ns != 0 && sh.now_ns() < sh.budget.paused_until_ns;
}

void reset_budget(Shared& sh) {
  std::lock_guard lock(sh.budget_mu);
  sh.budget = PairingBudget{};
}

// A failure answered by the pairing object, counted as the object counts it.
void note_failure(Shared& sh, Attempt& a, PairFailure f) {
  // Other failures, such as a message out of order, are not wrong guesses and do not count.
  if (f != PairFailure::Rejected && f != PairFailure::Locked) return;
  if (f == PairFailure::Locked && a.locked()) return;  // a locked object refuses without counting
  const bool was_locked = a.locked();
  // Stopping at the largest value keeps the counter from wrapping to 0, which would unlock the
  // attempt.
  if (a.failures < UINT8_MAX) ++a.failures;
  // Only the step from 2 to 3 failures reaches the host-wide budget, so one attempt adds one lock
  // at most.
  if (!was_locked && a.locked()) count_lock(sh);
}

enum class PairingEnd { Paired, Unpaired };

// Answers the phone's messages until it is paired or gone. The usual path is Pair (PairPrompt and
// the code on screen), PairStart (PairReply), PairConfirm (PairDone); a refused step gets
// PairError and the loop goes on. Unpaired tells the caller to drop the connection, and also
// stands for a failed write.
quic::Task<PairingEnd> pairing_phase(Shared& sh, quic::BiStream& control, const pm::Hello& hello,
                                     const quon_remote::pairing::Context& binding) {
  std::optional<Attempt> attempt;
  for (;;) {
    auto m = co_await read_phone_msg(control.recv);
    if (!m) co_return PairingEnd::Unpaired;
    if (std::holds_alternative<pm::Pair>(*m)) {
      if (pairing_paused(sh)) {
        if (!co_await write(control.send, hm::PairError{static_cast<uint8_t>(PairFailure::Locked)})) {
          co_return PairingEnd::Unpaired;
        }
        continue;
      }
      // A repeated Pair keeps the current code and its failure count, so asking again does not win
      // new guesses. A locked attempt is replaced, and its lock has already been charged to the
      // budget.
      if (!attempt || attempt->locked()) {
        if (sh.pairing_code) {
          attempt.emplace(Attempt{HostPairing::with_code(*sh.pairing_code)});
        } else {
          auto fresh = HostPairing::create();
          if (!fresh) {
            // No code can be shown: the host says so and lets this phone go.
            sh.emit(Error{fmt::format("no se pudo sacar un código de emparejado: {}", fresh.error().message)});
            co_await say_bye(control.send, ByeReason::None, sh.timings.bye_delivery_wait);
            co_return PairingEnd::Unpaired;
          }
          attempt.emplace(Attempt{std::move(*fresh)});
        }
      }
      const std::string& code = attempt->pairing.code;
      // "123456" is shown as "123 456". The min keeps substr from throwing if the code had fewer
      // than three characters.
      sh.emit(PairRequest{hello.name, code.substr(0, 3) + " " + code.substr(std::min<size_t>(3, code.size()))});
      if (!co_await write(control.send, hm::PairPrompt{})) co_return PairingEnd::Unpaired;
    } else if (auto* start = std::get_if<pm::PairStart>(&*m)) {
      // This answer stands if PairStart comes before any Pair, when there is no pairing object to
      // ask.
      msg::HostMsg reply = hm::PairError{static_cast<uint8_t>(PairFailure::NoExchange)};
      if (attempt) {
        auto r = attempt->pairing.on_start(start->msg, binding);
        if (r) {
          reply = hm::PairReply{msg::Bytes(r->begin(), r->end())};
        } else {
          note_failure(sh, *attempt, r.error());
          reply = hm::PairError{static_cast<uint8_t>(r.error())};
        }
      }
      if (!co_await write(control.send, std::move(reply))) co_return PairingEnd::Unpaired;
    } else if (auto* confirm = std::get_if<pm::PairConfirm>(&*m)) {
      if (!attempt) {
        if (!co_await write(control.send, hm::PairError{static_cast<uint8_t>(PairFailure::NoExchange)})) {
          co_return PairingEnd::Unpaired;
        }
        continue;
      }
      auto r = attempt->pairing.on_confirm(confirm->mac);
      if (!r) {
        note_failure(sh, *attempt, r.error());
        if (!co_await write(control.send, hm::PairError{static_cast<uint8_t>(r.error())})) {
          co_return PairingEnd::Unpaired;
        }
        continue;
      }
      // A successful pairing clears the lock count and any pause for the whole host.
      reset_budget(sh);
      {
        std::lock_guard lock(sh.trust_mu);
        // Bytes 32 to 63 of the binding are the phone's certificate fingerprint, as
        // serve_connection lays them out; the two places must change together.
        sh.trust.upsert(std::span<const uint8_t, 32>(binding.data() + 32, 32), hello.name, "", {}, sh.unix_seconds());
        // A failed save does not undo the pairing: the phone stays in the store in memory, and the
        // application is told.
        if (auto saved = sh.trust.save(); !saved) {
          sh.emit(Error{fmt::format("no se pudo guardar el emparejado: {}", saved.error().message)});
        }
      }
      // The phone is already in the store, so Paired is emitted even when PairDone could not be
      // written; the connection then ends as Unpaired.
      const bool done = co_await write(control.send, hm::PairDone{*r});
      sh.emit(Paired{hello.name});
      co_return done ? PairingEnd::Paired : PairingEnd::Unpaired;
    } else if (std::holds_alternative<pm::Bye>(*m)) {
      co_return PairingEnd::Unpaired;
    } else {
      // Before pairing, no other kind of message is served.
      co_await say_bye(control.send, ByeReason::NotAllowed, sh.timings.bye_delivery_wait);
      co_return PairingEnd::Unpaired;
    }
  }
}

// Runs the one display session a host has at a time: a newcomer takes the place of the session
// before it. The session is entered in `current` and in the live list before the loop starts, so a
// takeover, a stop or forget_phone can reach it from its beginning.
quic::Task<void> display_session(std::shared_ptr<Shared> sh, quic::Connection conn, quic::BiStream control,
                                 pm::Hello hello, uint8_t max, const tls::Fingerprint& phone_fp, LiveGuard& live) {
  const uint64_t id = sh->next_session_id.fetch_add(1);
  auto bye = std::make_shared<ByeChannel>();
  {
    std::lock_guard lock(sh->current_mu);
    if (sh->current) {
      // The reason goes first and the release second; changed hands out the reason even if both
      // happen before the old session wakes.
      sh->current->first.send(ByeReason::TakenOver);
      sh->current->first.release();
    }
    sh->current.emplace(ByeSender(bye), id);
  }
  live.set_session(bye);
  {
    std::lock_guard lock(sh->trust_mu);
    sh->trust.upsert(phone_fp, hello.name, "", {}, sh->unix_seconds());
    (void)sh->trust.save();
  }
  sh->emit(Connected{hello.name, max, unmapped(conn.remote_address().ip), PhoneOs::from_app(hello.app)});
  // Copied because hello is moved into the session loop, and Disconnected needs the name
  // afterwards.
  const std::string name = hello.name;
  co_await session_loop(sh, conn, std::move(control), std::move(hello), max, bye);
  sh->platform->restore_display_modes();
  {
    std::lock_guard lock(sh->current_mu);
    // A session that was taken over ends while its successor is already in `current`; the id keeps
    // it from clearing the successor's entry.
    if (sh->current && sh->current->second == id) sh->current.reset();
  }
  sh->emit(Disconnected{name});
  // What the session's threads freed goes back to the system: a desktop that phones join every day would
  // otherwise keep the high-water mark of every session in the allocator's per-thread arenas.
  malloc_trim(0);
}

}  // namespace

quic::Task<void> serve_connection(std::shared_ptr<Shared> shared, quic::Connection connection) {
  Shared& sh = *shared;
  // 1. Identity.
  const auto phone_fp = tls::peer_fingerprint(connection);
  const auto exporter = tls::pairing_exporter(connection);
  // The fingerprint decides trust and the exporter ties pairing to this TLS connection, so a
  // connection lacking either is closed.
  if (!phone_fp || !exporter) {
    connection.close(1, "tls");
    co_return;
  }
  // Listed from here until the coroutine ends, whichever return it takes, so forget_phone can also
  // end a connection that is still pairing.
  LiveGuard live(shared, *phone_fp, connection);

  // 2. The control stream.
  auto accepted = co_await (connection.accept_bi() || sleep_for(sh.timings.control_stream_wait));
  // Index 1 means that the time ran out. No Bye is sent, because there is no stream to write it
  // on.
  if (accepted.index() != 0 || !std::get<0>(accepted)) co_return;
  quic::BiStream control = std::move(*std::get<0>(accepted));

  // 3. The phone's Hello.
  auto first = co_await read_phone_msg(control.recv);
  if (!first || !std::holds_alternative<pm::Hello>(*first)) co_return;
  pm::Hello hello = std::get<pm::Hello>(std::move(*first));
  // Equal and newer versions go on. An older phone is told so before the host sends its own Hello.
  if (hello.version < msg::PROTOCOL_VERSION) {
    co_await say_bye(control.send, ByeReason::OldVersion, sh.timings.bye_delivery_wait);
    co_return;
  }

  // 4. Trusted?
  bool trusted = false;
  {
    // The store keeps fingerprints as hex text, so the phone's is converted once, outside the
    // lock.
    const std::string key = trust::hex(*phone_fp);
    std::lock_guard lock(sh.trust_mu);
    trusted =
        std::any_of(sh.trust.peers.begin(), sh.trust.peers.end(), [&](const trust::Peer& p) { return p.fp == key; });
  }
  // A paired phone keeps its connection when strangers crowd the endpoint; the others may make room for newcomers.
  if (trusted) connection.vouch();

  // 5. The host's Hello.
  hm::Hello mine;
  mine.version = msg::PROTOCOL_VERSION;
  mine.name = instance_name(sh);
  mine.os = static_cast<uint8_t>(sh.platform->os());
  // Tells the phone whether it has to pair before its opening message.
  mine.paired = trusted;
  mine.addrs = local_addrs(sh.port);
  mine.virtual_displays = sh.platform->virtual_displays() != nullptr;
  if (!co_await write(control.send, std::move(mine))) co_return;

  // 6, 7. Pairing.
  if (!trusted) {
    // Three parts fill the binding: the TLS exporter from byte 0, the phone's fingerprint from 32
    // and this host's from 64. A pairing exchange therefore belongs to this connection and these
    // two certificates.
    quon_remote::pairing::Context binding{};
    const auto own = tls::fingerprint(sh.identity.cert);
    std::copy(exporter->begin(), exporter->end(), binding.begin());
    std::copy(phone_fp->begin(), phone_fp->end(), binding.begin() + 32);
    std::copy(own.begin(), own.end(), binding.begin() + 64);
    const PairingEnd end = co_await pairing_phase(sh, control, hello, binding);
    // Sent whether or not pairing succeeded, so the application can take the code off the screen;
    // on success it follows Paired.
    sh.emit(PairingOver{});
    if (end != PairingEnd::Paired) co_return;
    connection.vouch();
  }

  // 8. The opening message.
  auto opening = co_await read_phone_msg(control.recv);
  if (!opening) co_return;
  // Read now, because the display branch moves hello away.
  const auto os = PhoneOs::from_app(hello.app);
  // One message chooses what the connection is for; a kind not handled below ends it without a
  // Bye.
  if (auto* m = std::get_if<pm::MaxDisplays>(&*opening)) {
    co_await display_session(shared, connection, std::move(control), std::move(hello), m->max, *phone_fp, live);
  } else if (auto* vr = std::get_if<pm::PcVr>(&*opening)) {
    sh.emit(PcVr{hello.name, vr->alvr, unmapped(connection.remote_address().ip), os});
    co_await say_bye(control.send, ByeReason::None, sh.timings.bye_delivery_wait);
  } else if (std::holds_alternative<pm::StartMocap>(*opening)) {
    // One end travels to the application inside the event, and the other stays here for
    // mocap::serve.
    auto [inner, ends] = mocap::channel();
    sh.emit(MocapStarted{hello.name, std::move(inner), os});
    co_await mocap::serve(connection, std::move(control), std::move(ends), sh.timings.bye_delivery_wait);
  }
}

namespace {

// The announcement's state to the application; without a daemon the log says how to have one.
void told(const Shared& sh, announce::State state, std::string_view reason) {
  if (state == announce::State::NoDaemon) {
    base::logger::warn(kTarget,
                       "Bonjour: sin avahi-daemon los teléfonos no encuentran este equipo por sí solos (sí con su "
                       "dirección); arráncalo con «sudo systemctl enable --now avahi-daemon»");
  }
  sh.emit(Announced{state, std::string(reason)});
}

quic::Task<void> connection_task(std::shared_ptr<Shared> shared, quic::Connection connection) {
  // The handshake is awaited in the connection's own coroutine, so a slow or silent phone does not
  // hold up the accept loop.
  if (auto ok = co_await connection.established(); !ok) {
    // The reason may be the phone's own text.
    base::logger::info(kTarget, "conexión fallida: {}", escape_text(ok.error().to_string()));
    co_return;
  }
  co_await serve_connection(std::move(shared), std::move(connection));
}

}  // namespace

quic::Task<void> accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<StopSignal> stop,
                             quic::Endpoint endpoint) {
  Shared& sh = *shared;
  std::unique_ptr<announce::Announcer> announcer;
  if (sh.announce) {
    const std::string instance = instance_name(sh);
    const auto addrs = local_addrs(sh.port);
    const auto own = tls::fingerprint(sh.identity.cert);
    // The record carries the first 8 bytes of the certificate's fingerprint, which is 16 hex
    // digits.
    announce::Announcement a{
        std::string(SERVICE_TYPE),
        instance,
        mdns_host_name(instance),
        sh.port,
        {{"fp", trust::hex(std::span(own).first(8))},
         {"os", std::string(quon_remote::platform::os_name(sh.platform->os()))},
         {"v", "1"},
         {"addr", addr_txt(addrs)}},
    };
    auto started = announce::Announcer::start(
        std::move(a), [shared](announce::State state, std::string_view reason) { told(*shared, state, reason); });
    // A failed announcement does not stop the host: it is logged and reported, and phones that
    // know the address can still connect.
    if (started) {
      announcer = std::move(*started);
    } else {
      base::logger::warn(kTarget, "Bonjour: {}", started.error().message);
      told(sh, announce::Announcer::failure_state(started.error()), started.error().message);
    }
  }

  auto ex = co_await asio::this_coro::executor;
  while (!stop->stopped()) {
    auto r = co_await (stop->wait() || endpoint.accept());
    // Index 0 is the stop signal, which cancels the pending accept.
    if (r.index() == 0) break;
    auto& conn = std::get<1>(r);
    // An empty result means that the endpoint accepts no more connections, so the loop ends as if
    // stopped.
    if (!conn) break;
    asio::co_spawn(ex, connection_task(shared, std::move(*conn)), asio::detached);
  }

  {
    std::lock_guard lock(sh.current_mu);
    if (sh.current) {
      // The display session is the one told to say Bye; other connections have the drain time to
      // finish by themselves.
      sh.current->first.send(ByeReason::Stopping);
      sh.current.reset();
    }
  }
  auto idle = co_await (endpoint.wait_idle() || sleep_for(sh.timings.drain_wait));
  // The drain time ran out: the connections that remain are closed by force, and the second wait
  // lets the endpoint finish with them.
  if (idle.index() != 0) {
    endpoint.close(0, "stop");
    co_await endpoint.wait_idle();
  }
  // The announcer lives through the drain and is destroyed here, before the coroutine ends.
  announcer.reset();
}

}  // namespace quon_remote_net::host
