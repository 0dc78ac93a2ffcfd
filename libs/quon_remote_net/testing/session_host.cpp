/*
 * Runs a host in a temporary folder of its own that already knows one phone, and takes that phone
 * through the opening and closing of a session. The constructor makes the phone's certificate,
 * saves its fingerprint and only then starts the host, whose events reach a callback that gathers
 * them under a mutex for tests to read or wait on. open_session connects with that same
 * certificate and hands back the phone once the displays are known; say_bye ends the talk. A
 * failed setup stops the process, while a failed step of open_session adds a test failure and
 * returns nothing.
 */
#include "quon_remote_net/testing/session_host.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/trust.hpp"

namespace quon_remote_net::testing {

namespace fs = std::filesystem;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
using namespace std::chrono_literals;

HostLog::HostLog() {
  base::logger::set_sink([this](const base::logger::Record& r) {
    std::lock_guard lock(mu_);
    if (r.target == "quon_remote_net::host" && r.level == base::logger::Level::Info) lines_.emplace_back(r.text);
  });
}

// The sink holds a pointer to this object, so it has to be taken out before the lines and their
// mutex go.
HostLog::~HostLog() { base::logger::set_sink({}); }

std::vector<std::string> HostLog::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

SessionHost::SessionHost(host::HostTimings timings, quon_remote::testing::FakePlatformConfig config)
    : SessionHost(SessionHostOptions{.timings = timings, .platform = std::move(config)}) {}

// The wrapper ignores the fake it is given and returns `platform`; the fake is still built, but
// the host never gets it.
SessionHost::SessionHost(host::HostTimings timings, std::shared_ptr<quon_remote::platform::Platform> platform)
    : SessionHost(SessionHostOptions{.timings = timings,
                                     .wrap = [platform = std::move(platform)](auto) { return platform; }}) {}

SessionHost::SessionHost(SessionHostOptions options)
    : platform_(std::make_shared<quon_remote::testing::FakePlatform>(std::move(options.platform))) {
  // The process id keeps apart processes running at once, the counter the hosts within one
  // process. remove_all clears what an earlier process with the same id may have left.
  static std::atomic<unsigned> next{0};
  dir_ = fs::temp_directory_path() / fmt::format("quon-session-{}-{}", ::getpid(), next++);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const auto now = static_cast<int64_t>(std::time(nullptr));
  cert_ = self_signed("teléfono", now - 60, now + 86'400);

  auto store = trust::TrustStore::load(dir_ / host::TRUST_FILE);
  const std::vector<std::string> addrs{"127.0.0.1"};
  // The fingerprint is the link between both sides: it comes from the certificate that
  // phone_options() later presents, so another certificate would be a stranger to the host. It
  // must be on disk before host::start.
  store.upsert(tls::fingerprint(cert_.der), "Ana", "android", addrs, static_cast<uint64_t>(now));
  if (!store.save()) base::fatal("no se guardó el teléfono de prueba");

  host::HostConfig c;
  c.dir = dir_;
  c.port = 0;
  c.announce = false;
  c.timings = options.timings;
  c.transport = options.transport;
  c.limits = options.limits;
  if (options.start_bps) c.start_bps = *options.start_bps;
  if (options.min_bps) c.min_bps = *options.min_bps;
  if (options.max_bps) c.max_bps = *options.max_bps;
  if (options.fps) c.fps = *options.fps;
  std::shared_ptr<quon_remote::platform::Platform> platform = platform_;
  if (options.wrap) platform = options.wrap(platform_);
  // The callback uses mu_, cv_ and events_, which are declared before host_ and so exist before
  // the host starts and outlive its handle.
  auto h = host::start(std::move(c), platform, [this](host::HostEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  });
  if (!h) base::fatal("el host de prueba no arrancó: " + h.error().message);
  host_ = std::move(*h);
}

SessionHost::~SessionHost() {
  // The host is stopped while its folder and the members its callback uses still exist. The
  // error_code form of remove_all keeps a failed removal from throwing out of the destructor.
  host_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The host was configured with port 0, so the real port is known only from the running handle.
quic::SocketAddress SessionHost::desktop() const { return {asio::ip::address_v4::loopback(), host_.port()}; }

PhoneOptions SessionHost::phone_options() const {
  PhoneOptions opts;
  opts.chain = std::vector<std::vector<uint8_t>>{cert_.der};
  opts.key = cert_.key;
  return opts;
}

std::vector<host::HostEvent> SessionHost::events() {
  std::lock_guard lock(mu_);
  return events_;
}

// Counts from the host's start, not from this call: after one session has ended, waiting for the
// next one takes n = 2. False after 20 s.
bool SessionHost::wait_disconnected(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 20s, [&] {
    size_t k = 0;
    for (const auto& e : events_) k += std::holds_alternative<host::Disconnected>(e);
    return k >= n;
  });
}

pm::Hello SessionHost::hello(bool cursor_overlay) {
  pm::Hello h;
  h.version = msg::PROTOCOL_VERSION;
  h.app = "android/3.1";
  h.name = "Ana";
  h.codecs = {msg::Codec::H264};
  h.cursor_overlay = cursor_overlay;
  return h;
}

// `hello` is read only after the connection is up and `first` is written at the very end, so what
// they point to must live until the task finishes.
quic::Task<std::optional<TestPhone>> SessionHost::open_session(quic::Executor ex, const pm::Hello* hello, uint8_t max,
                                                               hm::Displays* first, const quic::SocketAddress* via) {
  // Named arguments: g++ 12 destroys some aggregate temporaries passed by value to a coroutine twice.
  const PhoneOptions opts = phone_options();
  const quic::SocketAddress to = via ? *via : desktop();
  auto p = co_await TestPhone::connect(ex, to, opts);
  if (!p) {
    ADD_FAILURE() << "conexión: " << p.error().to_string();
    co_return std::nullopt;
  }
  const msg::PhoneMsg h = *hello;
  const msg::PhoneMsg m = pm::MaxDisplays{max};
  if (!co_await p->open_control() || !co_await p->send(h)) {
    ADD_FAILURE() << "hello";
    co_return std::nullopt;
  }
  auto host_hello = co_await p->read_host_msg();
  // A Hello with `paired` false counts as a failure too: the stored fingerprint was not
  // recognised, and the session would not be that of a known phone.
  if (!host_hello || !std::holds_alternative<hm::Hello>(*host_hello) || !std::get<hm::Hello>(*host_hello).paired) {
    ADD_FAILURE() << "sin Hello del computador que conozca al teléfono";
    co_return std::nullopt;
  }
  if (!co_await p->send(m)) {
    ADD_FAILURE() << "MaxDisplays";
    co_return std::nullopt;
  }
  // Messages that come before the first Displays are consumed here, and the caller can't read them
  // again.
  auto displays = co_await next_of<hm::Displays>(*p);
  if (!displays) {
    ADD_FAILURE() << "sin lista de monitores";
    co_return std::nullopt;
  }
  if (first) *first = std::move(*displays);
  co_return std::move(*p);
}

// The condition is tested before the clock, so one that already holds gives true even with a limit
// of zero. The wait is a coroutine sleep, which lets other work on the executor go on.
quic::Task<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(2ms);
  }
  co_return true;
}

quic::Task<std::optional<msg::ByeReason>> say_bye(TestPhone& phone) {
  const msg::PhoneMsg bye = pm::Bye{};
  if (!co_await phone.send(bye)) co_return std::nullopt;
  auto b = co_await next_of<hm::Bye>(phone);
  if (!b) co_return std::nullopt;
  co_return b->reason;
}

}  // namespace quon_remote_net::testing
