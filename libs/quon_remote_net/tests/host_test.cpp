// The phone host on loopback: a real host (port 0, fake platform, no announcement) and test phones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/testing/process.hpp"
#include "quon_remote/pairing.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote/testing/phone_pairing.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/pairing.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/trust.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
using namespace quon_remote_net;
using namespace quon_remote_net::host;
using namespace std::chrono_literals;
using quon_remote::testing::FakePlatform;
using quon_remote_net::testing::PhoneOptions;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::within;

// Every event the host tells, in order; MocapStarted channels can be taken out so that the test decides when
// the application lets go of them.
class Recorder {
 public:
  // The callback keeps a plain pointer to this recorder, so the recorder must outlive the host
  // that holds it. The lock is needed because the host calls from a thread of its own while the
  // test reads.
  EventCallback callback() {
    return [this](HostEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::vector<HostEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (real time, generous) until `n` events of kind T have arrived.
  template <class T>
  bool wait_for(size_t n = 1) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held and before the first sleep, so events that arrived earlier
    // count too. After 20 s it gives false instead of hanging the test.
    return cv_.wait_for(lock, 20s, [&] { return count_locked<T>() >= n; });
  }
  // Gives copies in order of arrival. A copied MocapStarted shares ownership of its channel for as
  // long as the copy lives, so a test that counts on the channel being released must not keep the
  // result.
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
  // Empties the pointer inside the stored event, so the recorder stops being an owner and the
  // caller alone decides when to let go. A second call goes on to the next event that still has a
  // channel, and gives null when there is none.
  std::shared_ptr<mocap::Inner> take_channel() {
    std::lock_guard lock(mu_);
    for (auto& e : events_) {
      if (auto* m = std::get_if<MocapStarted>(&e)) {
        if (m->channel) return std::exchange(m->channel, nullptr);
      }
    }
    return nullptr;
  }
  // The variants' names in order, the first (Listening) left out.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (std::holds_alternative<Listening>(e)) continue;
      // The name is the text before the first space of the event's line. An event without fields
      // has no space: find gives npos and substr keeps the whole line, as with "PairingOver".
      const std::string line = describe(e);
      out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }

 private:
  // The caller must already hold mu_. The mutex is not recursive, so taking it again here would
  // deadlock wait_for.
  template <class T>
  size_t count_locked() {
    size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HostEvent> events_;
};

// Gives each test an empty directory, a fake platform, a recorder and room for one running host.
// Tests adjust config() before start(), then talk to the host as phones through desktop().
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in different
    // processes out of each other's directory. Leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() / ("quon-host-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    platform_ = std::make_shared<FakePlatform>();
  }
  void TearDown() override {
    // The host goes first, so that it is no longer running when the directory with its identity
    // and phone store is deleted. Tests that already stopped it rely on a second stop doing no
    // harm.
    host_.stop();
    fs::remove_all(dir_);
  }

  HostConfig config() {
    HostConfig c;
    c.dir = dir_;
    // Port 0 lets the system choose a free port, so tests can run side by side; the chosen one is
    // read back through host_.port().
    c.port = 0;
    c.announce = false;
    // Short, because the case of a phone that opens no control stream has to sit through this wait
    // before the host closes the connection.
    c.timings.control_stream_wait = 300ms;
    return c;
  }
  void start(HostConfig c) {
    auto h = host::start(std::move(c), platform_, rec_.callback());
    // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on
    // with an empty host_, and its later failures follow from the message printed here.
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }
  void start() { start(config()); }
  // Asks the handle for the port on each call, so it is meaningful only after start().
  quic::SocketAddress desktop() const { return {asio::ip::address_v4::loopback(), host_.port()}; }

  // Members are destroyed in reverse order, so host_ goes before the recorder its callback points
  // to and before the platform.
  fs::path dir_;
  std::shared_ptr<FakePlatform> platform_;
  Recorder rec_;
  HostHandle host_;
};

// A phone certificate that survives reconnections.
struct PhoneCert {
  PhoneCert() {
    const auto now = static_cast<int64_t>(std::time(nullptr));
    // Valid from a minute ago until a day from now; the minute keeps a start time equal to the
    // present from counting as still in the future.
    cert = quon_remote_net::testing::self_signed("teléfono", now - 60, now + 86'400);
  }
  // Hands out the same certificate and key on each call. The host knows a phone by its
  // certificate's fingerprint, so connections made with these options count as one phone, whatever
  // name they send in Hello.
  PhoneOptions options() const {
    PhoneOptions o;
    o.chain = std::vector<std::vector<uint8_t>>{cert.der};
    o.key = cert.key;
    return o;
  }
  // The same hex text the store keeps as fp and forget_phone takes as id.
  std::string id() const { return trust::hex(tls::fingerprint(cert.der)); }
  quon_remote_net::testing::TestCert cert;
};

// The version can be overridden to play a phone that speaks an older protocol. Only H264 is
// offered, which is why the video tests expect that codec in the stream's head.
pm::Hello phone_hello(std::string name = "Ana", uint16_t version = msg::PROTOCOL_VERSION) {
  pm::Hello h;
  h.version = version;
  h.app = "android/3.1";
  h.name = std::move(name);
  h.codecs = {msg::Codec::H264};
  return h;
}

// Connects (with `cert`, or a fresh certificate when null), opens the control stream and exchanges hellos;
// none (with a failure added) when any step fails. Plain pointers only: g++ 12 destroys some aggregate
// temporaries passed by value to a coroutine twice.
quic::Task<std::optional<TestPhone>> hello_phone(quic::Executor ex, quic::SocketAddress desktop,
                                                 const PhoneCert* cert = nullptr, const char* name = "Ana",
                                                 hm::Hello* host_hello = nullptr) {
  PhoneOptions opts;
  if (cert) opts = cert->options();
  auto p = co_await TestPhone::connect(ex, desktop, opts);
  if (!p) {
    ADD_FAILURE() << "conexión: " << p.error().to_string();
    co_return std::nullopt;
  }
  const msg::PhoneMsg hello = phone_hello(name);
  if (!co_await p->open_control() || !co_await p->send(hello)) {
    ADD_FAILURE() << "hello";
    co_return std::nullopt;
  }
  auto h = co_await p->read_host_msg();
  if (!h || !std::holds_alternative<hm::Hello>(*h)) {
    ADD_FAILURE() << "sin Hello del computador";
    co_return std::nullopt;
  }
  // Written only after the host's Hello has arrived. On a failure the caller's value stays as it
  // was, but then the empty result already tells it to stop.
  if (host_hello) *host_hello = std::get<hm::Hello>(*h);
  co_return std::move(*p);
}

// Turns the shown form "123 456" into "123456", the form the exchange is run with.
std::string digits(std::string code) {
  std::erase(code, ' ');
  return code;
}

// Pair, then the whole exchange with `code`; true when the desktop's PairDone verified.
quic::Task<bool> pair_with(TestPhone& p, std::string_view code) {
  co_return co_await quon_remote_net::testing::pair_with_code(p, code) == quon_remote_net::testing::PairOutcome::Paired;
}

// One wrong confirmation after a good SPAKE2 start; gives the PairError code (255 when none came).
quic::Task<int> wrong_confirmation(TestPhone& p) {
  // The start message is well formed and bound to this very connection, so the host replies to it
  // whatever code is on show. The wrong guess comes to light only at the confirmation.
  quon_remote::testing::PhonePairing side_a("000000", *quon_remote_net::testing::binding(p));
  const auto& m = side_a.message();
  const msg::PhoneMsg start = pm::PairStart{msg::Bytes(m.begin(), m.end())};
  co_await p.send(start);
  auto reply = co_await p.read_host_msg();
  if (!reply || !std::holds_alternative<hm::PairReply>(*reply)) co_return 255;
  // This value is not computed from side_a or from the host's reply, so it does not confirm
  // anything and the attempt counts as a wrong one.
  co_await p.send(pm::PairConfirm{msg::Fixed32{}});
  auto err = co_await p.read_host_msg();
  if (!err || !std::holds_alternative<hm::PairError>(*err)) co_return 255;
  co_return std::get<hm::PairError>(*err).code;
}

// Pair; the message that came back (PairPrompt or PairError) as its variant index, -1 for none.
quic::Task<int> ask_pair(TestPhone& p) {
  co_await p.send(pm::Pair{});
  auto r = co_await p.read_host_msg();
  // Only the kind of the answer is kept. The code itself is not read from the message: tests take
  // it from the PairRequest event, as a person would read it off the screen.
  co_return r ? static_cast<int>(r->index()) : -1;
}

// These two are positions in the HostMsg variant. Inserting an alternative before PairPrompt or
// PairError shifts them, and both numbers must then be changed by hand.
constexpr int kPrompt = 1;  // HostMsg PairPrompt
constexpr int kError = 4;   // HostMsg PairError

// None covers both an ended stream and a message of another kind. Where the difference matters,
// compare the message itself with std::nullopt, as some tests do.
std::optional<msg::ByeReason> as_bye(const std::optional<msg::HostMsg>& m) {
  if (!m || !std::holds_alternative<hm::Bye>(*m)) return std::nullopt;
  return std::get<hm::Bye>(*m).reason;
}

// A display session's Bye, the session's other messages skipped; none when the stream ends without one.
quic::Task<std::optional<msg::ByeReason>> session_bye(TestPhone& p) {
  while (auto m = co_await p.read_host_msg()) {
    if (auto b = as_bye(m)) co_return b;
  }
  co_return std::nullopt;
}

// Polls `cond` on the run time until it holds or `limit` passes (the limit only guards against a hang).
quic::Task<bool> host_until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await quon_remote_net::testing::sleep_for(2ms);
  }
  co_return true;
}

// The whole pairing of a new phone on its own connection; leaves the phone paired in the host's store.
void pair_phone(const quic::SocketAddress& desktop, Recorder& rec, const PhoneCert& cert) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop, &cert);
    CO_REQUIRE(p);
    CO_REQUIRE(co_await ask_pair(*p) == kPrompt);
    // The event is expected to be recorded by the time the phone sees the prompt. The last request
    // is the right one because earlier calls may have left older codes in the recorder.
    const auto code = digits(rec.all<PairRequest>().back().code);
    CO_REQUIRE(co_await pair_with(*p, code));
    co_await p->send(pm::Bye{});
    p->close(0, "bye");
  }));
}

TEST_F(HostTest, RefusedOpeningsGetTheirAnswerAndNoEvent) {
  start();
  // Each way of opening is tried on a fresh connection to the same host, so the cases also show
  // that a refused phone does not keep the next one out.
  enum class Act { OldHello, PingFirst, NoStream };
  struct Case {
    const char* name;
    Act act;
    std::optional<msg::ByeReason> bye;
  };
  const Case cases[] = {
      {"Hello de la versión 4", Act::OldHello, msg::ByeReason::OldVersion},
      {"Ping primero", Act::PingFirst, std::nullopt},
      {"sin flujo de control", Act::NoStream, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      auto p = co_await TestPhone::connect(io.get_executor(), desktop());
      CO_REQUIRE(p);
      if (c.act == Act::NoStream) {
        // The phone stays silent and the host has to act: after control_stream_wait, 300 ms here,
        // it closes the connection. The remote flag proves that the close came from the host and
        // not from a local timeout.
        auto closed = co_await within(p->connection().closed(), 10s);
        CO_REQUIRE(closed);
        EXPECT_TRUE(closed->remote);
        co_return;
      }
      CO_REQUIRE(co_await p->open_control());
      if (c.act == Act::OldHello) {
        CO_REQUIRE(co_await p->send(phone_hello("Ana", 4)));
      } else {
        CO_REQUIRE(co_await p->send(pm::Ping{7}));
      }
      auto first = co_await p->read_host_msg();
      // For the Ping case the expected value is none, so this checks that no Bye was given as an
      // answer.
      EXPECT_EQ(as_bye(first), c.bye);
      if (c.bye) {
        // After the Bye the host ends the control stream, and nothing else follows it.
        EXPECT_EQ(co_await p->read_host_msg(), std::nullopt);
      }
    }));
  }
  // The host is stopped before the count, so an event told late could not slip past the check.
  // Listening is left out by kinds().
  host_.stop();
  EXPECT_TRUE(rec_.kinds().empty());
}

// A second Pair on the same connection shows the code again instead of drawing another, so the
// number a person is already typing stays good. PairStart without a Pair before it is answered
// with PairError 2 and does not use up the connection.
TEST_F(HostTest, PairTwiceShowsOneCodeAndPairStartFirstIsNoExchange) {
  start();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    hm::Hello h;
    auto p = co_await hello_phone(io.get_executor(), desktop(), nullptr, "Ana", &h);
    CO_REQUIRE(p);
    EXPECT_FALSE(h.paired);
    EXPECT_EQ(h.name, "Banco de pruebas");
    EXPECT_EQ(h.os, 2);  // Linux
    EXPECT_TRUE(h.virtual_displays);
    EXPECT_EQ(h.version, msg::PROTOCOL_VERSION);

    // 33 bytes of 1, sent while no code is on show. The answer is about the missing exchange and
    // comes back before any Pair.
    const msg::PhoneMsg bogus = pm::PairStart{msg::Bytes(33, 1)};
    co_await p->send(bogus);
    EXPECT_EQ(co_await p->read_host_msg(), msg::HostMsg(hm::PairError{2}));
    EXPECT_EQ(co_await ask_pair(*p), kPrompt);
    EXPECT_EQ(co_await ask_pair(*p), kPrompt);
  }));
  host_.stop();
  const auto requests = rec_.all<PairRequest>();
  ASSERT_EQ(requests.size(), 2u);
  // Two requests are told, one for each Pair, and both carry the same code.
  EXPECT_EQ(requests[0].code, requests[1].code);
  EXPECT_EQ(requests[0].name, "Ana");
  // Seven characters are three digits, a space at index 3 and three more digits.
  ASSERT_EQ(requests[0].code.size(), 7u);
  EXPECT_EQ(requests[0].code[3], ' ');
  // However many times the code was shown, the end of the connection's pairing phase is told once.
  EXPECT_EQ(rec_.kinds(), (std::vector<std::string>{"PairRequest", "PairRequest", "PairingOver"}));
}

TEST_F(HostTest, ShownCodePairsAndThePhoneIsStored) {
  start();
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  // Stopping first makes the event list final and keeps the host from touching the store while the
  // test reads it from disk.
  host_.stop();
  // PairingOver comes after a success as well, so an application can close its code window on that
  // one event.
  EXPECT_EQ(rec_.kinds(), (std::vector<std::string>{"PairRequest", "Paired", "PairingOver"}));
  EXPECT_EQ(rec_.all<Paired>().at(0).name, "Ana");
  const auto phones = paired_phones(dir_);
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].fp, cert.id());
  EXPECT_EQ(phones[0].name, "Ana");
}

TEST_F(HostTest, PresetCodeIsUsedAndMalformedOnesAreRefused) {
  // One digit short, one too many, a letter among digits, and six digits outside ASCII: a preset
  // code is exactly six characters from 0 to 9.
  for (const char* bad : {"12345", "1234567", "12a456", "١٢٣٤٥٦"}) {
    auto c = config();
    c.pairing_code = bad;
    auto h = host::start(c, platform_, rec_.callback());
    EXPECT_FALSE(h) << bad;
  }
  // A refused configuration is reported through the return value alone, with neither an Error nor
  // a Listening event.
  EXPECT_TRUE(rec_.events().empty());
  auto c = config();
  c.pairing_code = "123456";
  start(c);
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  // The preset code is shown like a drawn one, split into two groups of three.
  EXPECT_EQ(rec_.all<PairRequest>().at(0).code, "123 456");
  EXPECT_EQ(rec_.all<Paired>().size(), 1u);
}

// PairError 0 says that the confirmation was wrong and the code may be tried again; 1 says that
// the code is locked. Two answers of 0 and then a 1 put the limit at three attempts for one code.
TEST_F(HostTest, ThreeWrongConfirmationsLockAndTheNextPairDrawsANewCode) {
  start();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop());
    CO_REQUIRE(p);
    CO_REQUIRE(co_await ask_pair(*p) == kPrompt);
    EXPECT_EQ(co_await wrong_confirmation(*p), 0);
    EXPECT_EQ(co_await wrong_confirmation(*p), 0);
    EXPECT_EQ(co_await wrong_confirmation(*p), 1);
    const msg::PhoneMsg bogus = pm::PairStart{msg::Bytes(33, 1)};
    co_await p->send(bogus);
    // While the code is locked a new exchange is turned down with 1, not with the 2 of a phone
    // that did not ask for a code. Only another Pair gets out of this state.
    EXPECT_EQ(co_await p->read_host_msg(), msg::HostMsg(hm::PairError{1}));
    EXPECT_EQ(co_await ask_pair(*p), kPrompt);
  }));
  host_.stop();
  const auto requests = rec_.all<PairRequest>();
  ASSERT_EQ(requests.size(), 2u);
  // The new Pair must not bring the locked code back, or the limit on attempts would mean nothing.
  EXPECT_NE(requests[0].code, requests[1].code);
}

TEST_F(HostTest, UntrustedOpeningGetsNotAllowed) {
  start();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop());
    CO_REQUIRE(p);
    // MaxDisplays opens a display session, which only a paired phone may have. Anyone else gets a
    // Bye with NotAllowed.
    co_await p->send(pm::MaxDisplays{2});
    EXPECT_EQ(as_bye(co_await p->read_host_msg()), msg::ByeReason::NotAllowed);
  }));
  host_.stop();
  // PairingOver is told although no code was ever shown: it marks the end of an unpaired phone's
  // stay, not the end of a prompt. No Connected appears.
  EXPECT_EQ(rec_.kinds(), (std::vector<std::string>{"PairingOver"}));
}

TEST_F(HostTest, PairedPhoneReconnectsToADisplaySession) {
  start();
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    hm::Hello h;
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert, "Ana", &h);
    CO_REQUIRE(p);
    EXPECT_TRUE(h.paired);
    co_await p->send(pm::MaxDisplays{3});
    CO_REQUIRE(co_await host_until([&] { return rec_.all<Connected>().size() >= 1; }));
    // Changes a physical display's mode while the session runs, so that there is something to put
    // back when it ends. The count of mode restores is checked below.
    EXPECT_TRUE(platform_->set_physical_mode(1, 1280, 720));
    co_await p->send(pm::Bye{});
    EXPECT_EQ(co_await session_bye(*p), msg::ByeReason::None);
    auto closed = co_await within(p->connection().closed(), 10s);
    CO_REQUIRE(closed);
    // A regular goodbye has two parts: the Bye message on the control stream, then a close of the
    // connection with code 0 and the reason "bye".
    EXPECT_EQ(closed->kind, quic::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "bye");
  }));
  // The phone can see the close before the host has told its event, so the test waits for it
  // instead of reading the list straight away.
  ASSERT_TRUE(rec_.wait_for<Disconnected>());
  host_.stop();
  const auto connected = rec_.all<Connected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].name, "Ana");
  // The limit the phone sent in MaxDisplays{3} reaches the application unchanged.
  EXPECT_EQ(connected[0].max, 3);
  EXPECT_EQ(connected[0].addr, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(connected[0].os, msg::PhoneOs(msg::PhoneOs::Android));
  EXPECT_EQ(rec_.all<Disconnected>().at(0).name, "Ana");
  // Exactly one restore for the session; a second one could undo a mode set after the session
  // ended.
  EXPECT_EQ(platform_->mode_restores(), 1u);
  const auto phones = paired_phones(dir_);
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].fp, cert.id());
}

TEST_F(HostTest, TrustedOpeningsOtherThanASession) {
  start();
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  const size_t before = rec_.events().size();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::Pair{});
    // An already paired phone that asks for a code gets no prompt and no Bye: its control stream
    // just ends.
    EXPECT_EQ(co_await p->read_host_msg(), std::nullopt);

    auto q = co_await hello_phone(io.get_executor(), desktop(), &cert, "Ana");
    CO_REQUIRE(q);
    // The quotes inside the text check that it reaches the application as sent, without escaping;
    // escaping belongs to describe().
    const msg::PhoneMsg vr = pm::PcVr{"alvr \"18\""};
    co_await q->send(vr);
    EXPECT_EQ(as_bye(co_await q->read_host_msg()), msg::ByeReason::None);
  }));
  host_.stop();
  const auto events = rec_.events();
  // Of the two connections only the second adds an event. The refused Pair of a trusted phone
  // tells the application nothing, not even PairingOver.
  ASSERT_EQ(events.size(), before + 1);
  const auto* vr = std::get_if<PcVr>(&events.back());
  ASSERT_NE(vr, nullptr);
  EXPECT_EQ(vr->alvr, "alvr \"18\"");
  EXPECT_EQ(vr->addr, asio::ip::make_address("127.0.0.1"));
  // PcVr is handed on as an event and the phone is let go with an ordinary Bye; no display session
  // is started for it.
  EXPECT_EQ(rec_.all<Connected>().size(), 0u);
}

TEST_F(HostTest, SecondDisplaySessionTakesOverAndStopSaysStopping) {
  start();
  // Two certificates are two phones to the host. Both are paired first, so the second session is a
  // takeover and not a refusal.
  PhoneCert first_cert, second_cert;
  pair_phone(desktop(), rec_, first_cert);
  pair_phone(desktop(), rec_, second_cert);
  std::optional<TestPhone> second;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &first_cert, "Uno");
    CO_REQUIRE(p);
    co_await p->send(pm::MaxDisplays{1});
    CO_REQUIRE(co_await host_until([&] { return rec_.all<Connected>().size() >= 1; }));
    auto q = co_await hello_phone(io.get_executor(), desktop(), &second_cert, "Dos");
    CO_REQUIRE(q);
    co_await q->send(pm::MaxDisplays{1});
    // The host has one display slot and the newcomer wins it. The earlier phone is told TakenOver,
    // so it can tell this end from a lost connection or a stopped host.
    EXPECT_EQ(co_await session_bye(*p), msg::ByeReason::TakenOver);
    CO_REQUIRE(co_await host_until([&] { return rec_.all<Disconnected>().size() >= 1; }));
    EXPECT_EQ(rec_.all<Disconnected>().size(), 1u);
    EXPECT_EQ(rec_.all<Disconnected>().at(0).name, "Uno");

    // The slot is the second session's: stopping the host tells it, and only it, that the host stops.
    std::thread stopper([&] { host_.stop(); });
    EXPECT_EQ(co_await session_bye(*q), msg::ByeReason::Stopping);
    auto closed = co_await within(q->connection().closed(), 10s);
    // Joined before the check, because a failed check may leave the coroutine, and destroying a
    // std::thread that is still joinable ends the process.
    stopper.join();
    CO_REQUIRE(closed);
    EXPECT_EQ(closed->reason, "bye");
  }));
  // One Connected and one Disconnected for each phone, the second pair completed by stop().
  EXPECT_EQ(rec_.all<Disconnected>().size(), 2u);
  EXPECT_EQ(rec_.all<Connected>().size(), 2u);
}

TEST_F(HostTest, StopClosesConnectionsStillOpenAfterTheDrainWithStop) {
  start();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop());  // untrusted, waiting in the pairing phase
    CO_REQUIRE(p);
    // On a thread of its own, so that this one stays free to carry the phone's side of the close.
    std::thread stopper([&] { host_.stop(); });
    auto closed = co_await within(p->connection().closed(), 10s);
    stopper.join();
    CO_REQUIRE(closed);
    EXPECT_EQ(closed->kind, quic::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(closed->code, 0u);
    // "stop" instead of "bye" marks a connection that was cut when the host stopped. An unpaired
    // phone waiting for a person gets no Bye message to react to, so the reason is all it learns.
    EXPECT_EQ(closed->reason, "stop");
  }));
  EXPECT_EQ(rec_.kinds(), (std::vector<std::string>{"PairingOver"}));
}

TEST_F(HostTest, ForgetPhoneEndsItsSessionAndTheStoreStaysWithoutIt) {
  start();
  PhoneCert cert, other;
  pair_phone(desktop(), rec_, cert);
  pair_phone(desktop(), rec_, other);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::MaxDisplays{1});
    CO_REQUIRE(co_await host_until([&] { return rec_.all<Connected>().size() >= 1; }));
    // Past the hellos but without a session, this connection shows that forgetting reaches every
    // open connection of the phone and not just the one holding the display slot.
    auto m = co_await hello_phone(io.get_executor(), desktop(), &cert);  // another of its connections
    CO_REQUIRE(m);
    // The call goes to the store's directory and not to the host handle, yet the running host has
    // to act on it and end what the phone has open.
    EXPECT_TRUE(forget_phone(dir_, cert.id()));
    // The reason is None, the same as for an ordinary end; the phone is not told that it was
    // forgotten.
    EXPECT_EQ(co_await session_bye(*p), msg::ByeReason::None);
    auto closed = co_await within(m->connection().closed(), 10s);
    CO_REQUIRE(closed);
    EXPECT_EQ(closed->reason, "bye");
  }));
  ASSERT_TRUE(rec_.wait_for<Disconnected>());
  // A later save of the host (another phone's session) keeps it forgotten.
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    hm::Hello h;
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert, "Ana", &h);
    CO_REQUIRE(p);
    // The same certificate counts as a stranger's on its next connection.
    EXPECT_FALSE(h.paired);
    auto q = co_await hello_phone(io.get_executor(), desktop(), &other, "Otro");
    CO_REQUIRE(q);
    co_await q->send(pm::MaxDisplays{1});
    // Two, because the forgotten phone's session has already left one Connected in the recorder.
    CO_REQUIRE(co_await host_until([&] { return rec_.all<Connected>().size() >= 2; }));
    co_await q->send(pm::Bye{});
    co_await q->read_host_msg();
  }));
  host_.stop();
  const auto phones = paired_phones(dir_);
  // Only the other phone is left. A host that wrote back a list it had kept in memory would have
  // brought the forgotten one back.
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].fp, other.id());
}

// Works on the store's file alone, with no host running. A refused id must leave the file byte for
// byte as it was.
TEST_F(HostTest, ForgetPhoneRefusesMalformedOrUnknownIds) {
  PhoneCert cert;
  trust::TrustStore store{dir_ / "phones.json", {}};
  store.upsert(tls::fingerprint(cert.cert.der), "Ana", "", {}, 1'700'000'000);
  ASSERT_TRUE(store.save());
  const auto before = base::read_file(dir_ / "phones.json");
  ASSERT_TRUE(before);
  const std::string id = cert.id();
  const std::string unknown(64, 'a');
  // One digit short, one too many, a letter that is not hexadecimal, and a well-formed id that
  // belongs to no stored phone.
  for (const std::string& bad : {id.substr(0, 63), id + "0", "g" + id.substr(1), unknown}) {
    EXPECT_FALSE(forget_phone(dir_, bad)) << bad;
    EXPECT_EQ(base::read_file(dir_ / "phones.json"), before);
  }
  std::string upper = id;
  // An id is accepted in upper case too, though the store writes it in lower case. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(forget_phone(dir_, upper));
  EXPECT_TRUE(paired_phones(dir_).empty());
  // A directory that does not exist reads as a store without phones, not as an error.
  EXPECT_TRUE(paired_phones(dir_ / "nada").empty());
}

TEST_F(HostTest, LockedCodesPausePairingHostWideUntilThePauseEnds) {
  // Time moves only when the test advances it, so pauses of one and two minutes can be checked to
  // the second without waiting.
  base::testing::FakeClock clock;
  auto c = config();
  c.timings.clock = &clock;
  start(c);
  std::vector<std::string> warnings;
  std::mutex log_mu;
  // The sink is called from the host's thread, hence the mutex around the list. It refers to
  // locals of this test and is taken out again after the loop.
  base::logger::set_sink([&](const base::logger::Record& r) {
    std::lock_guard lock(log_mu);
    if (r.level == base::logger::Level::Warn) warnings.emplace_back(r.text);
  });
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop());
    CO_REQUIRE(p);
    // One lock is a prompt followed by three wrong confirmations. The closure has a name because
    // the coroutine reads its captures through the closure object, which must still exist while
    // the coroutine is suspended.
    auto lock_one = [&]() -> quic::Task<bool> {
      if (co_await ask_pair(*p) != kPrompt) co_return false;
      for (int i = 0; i < 3; ++i) co_await wrong_confirmation(*p);
      co_return true;
    };
    // Each Pair draws a new code, so three guesses per code would go on without end. Locked codes
    // are therefore counted as well, and the third one starts a pause of 60 s.
    for (int i = 0; i < 3; ++i) CO_REQUIRE(co_await lock_one());
    const size_t shown = rec_.all<PairRequest>().size();
    EXPECT_EQ(co_await ask_pair(*p), kError);  // paused: PairError 1, no code
    clock.advance_secs(59);
    // One second early it is still paused. This question does not lengthen the pause either, since
    // the next second ends it.
    EXPECT_EQ(co_await ask_pair(*p), kError);
    EXPECT_EQ(rec_.all<PairRequest>().size(), shown);
    clock.advance_secs(1);
    CO_REQUIRE(co_await lock_one());  // the pause is over; a fourth lock pauses twice as long
    // Exactly one request more than before the pause: the refused questions showed no code, and
    // the prompt inside lock_one showed one.
    EXPECT_EQ(rec_.all<PairRequest>().size(), shown + 1);
    // 119 s are still inside the doubled pause of 120 s, and one more second ends it.
    clock.advance_secs(119);
    EXPECT_EQ(co_await ask_pair(*p), kError);
    clock.advance_secs(1);
    EXPECT_EQ(co_await ask_pair(*p), kPrompt);
  }));
  base::logger::set_sink({});
  std::lock_guard lock(log_mu);
  // One warning for each pause that began, giving its length. The questions refused in between add
  // none.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("60 s"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("120 s"), std::string::npos) << warnings[1];
}

TEST_F(HostTest, SuccessfulPairingResetsTheBudget) {
  base::testing::FakeClock clock;
  auto c = config();
  c.timings.clock = &clock;
  // A preset code stays the same after a lock, so the right code is still known after the wrong
  // attempts.
  c.pairing_code = "424242";
  start(c);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop());
    CO_REQUIRE(p);
    // Two locks, one short of the three that start a pause.
    for (int i = 0; i < 2; ++i) {
      CO_REQUIRE(co_await ask_pair(*p) == kPrompt);
      for (int j = 0; j < 3; ++j) co_await wrong_confirmation(*p);
    }
    CO_REQUIRE(co_await ask_pair(*p) == kPrompt);
    CO_REQUIRE(co_await pair_with(*p, "424242"));
    auto q = co_await hello_phone(io.get_executor(), desktop());
    CO_REQUIRE(q);
    CO_REQUIRE(co_await ask_pair(*q) == kPrompt);
    // Without the reset this would be the third lock and the next question would be refused. With
    // it, the count stands at one.
    for (int j = 0; j < 3; ++j) co_await wrong_confirmation(*q);
    EXPECT_EQ(co_await ask_pair(*q), kPrompt);  // one lock since the success: no pause
  }));
}

TEST(HostStart, FailedSpawnEmitsErrorAndNoListening) {
  const fs::path dir = fs::temp_directory_path() / ("quon-host-spawn-" + std::to_string(::getpid()));
  Recorder rec;
  HostConfig c;
  c.dir = dir;
  c.port = 0;
  c.announce = false;
  bool spawned = false;
  auto h = host::detail::start_with(
      c, std::make_shared<FakePlatform>(), rec.callback(), [&](std::string name, std::move_only_function<void()>) {
        spawned = name == "quon-host";
        return std::expected<std::thread, std::string>(std::unexpected("Resource temporarily unavailable"));
      });
  fs::remove_all(dir);
  EXPECT_TRUE(spawned);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "Resource temporarily unavailable");
  // The failure is told twice, in the return value and as one Error event. Listening must not
  // appear, since nothing would be serving the port.
  ASSERT_EQ(rec.events().size(), 1u);
  EXPECT_EQ(describe(rec.events()[0]), "Error text=\"Resource temporarily unavailable\"");
}

TEST_F(HostTest, ListeningCarriesTheBoundPortAndStopJoinsOnce) {
  start();
  const auto listening = rec_.all<Listening>();
  ASSERT_EQ(listening.size(), 1u);
  // Port 0 was asked for; both the handle and the event must give the port the system really
  // assigned.
  EXPECT_NE(host_.port(), 0);
  EXPECT_EQ(listening[0].port, host_.port());
  // The directory already holds the host's identity, so this loads that one. Its fingerprint must
  // be the one the application was told to show.
  const auto id = *tls::Identity::load_or_create(dir_);
  EXPECT_EQ(listening[0].fingerprint, quon_remote::pairing::fingerprint_text(tls::fingerprint(id.cert)));
  // The second call must return without trying to join a thread that is already joined.
  host_.stop();
  host_.stop();
  {
    // The same directory can be used again once the first host has stopped. No stop is called
    // here, so the end of the block tests the handle's destructor.
    auto other = host::start(config(), platform_, rec_.callback());
    ASSERT_TRUE(other);
  }  // dropped: stops and joins
  EXPECT_EQ(rec_.all<Listening>().size(), 2u);
}

TEST_F(HostTest, PortInUseIsRefusedWithItsText) {
  start();
  auto c = config();
  c.port = host_.port();
  auto h = host::start(c, platform_, rec_.callback());
  ASSERT_FALSE(h);
  // rfind with position 0 matches only at the start of the text. What follows the colon comes from
  // the system and differs between machines, so it is not compared.
  EXPECT_EQ(h.error().message.rfind("no se pudo abrir el puerto " + std::to_string(host_.port()) + ": ", 0), 0u)
      << h.error().message;
}

// ---- display sessions ----

// Info lines of the host's target while alive.
class InfoLines {
 public:
  InfoLines() {
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      if (r.target == "quon_remote_net::host" && r.level == base::logger::Level::Info) lines_.emplace_back(r.text);
    });
  }
  ~InfoLines() { base::logger::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The next Displays message, other messages skipped.
quic::Task<std::optional<hm::Displays>> next_displays(TestPhone& p) {
  while (auto m = co_await p.read_host_msg()) {
    if (auto* d = std::get_if<hm::Displays>(&*m)) co_return *d;
  }
  co_return std::nullopt;
}

std::vector<std::string> names_of(const std::vector<msg::DisplayInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

TEST_F(HostTest, SessionListsDisplaysAndAnswersThePhonesRequests) {
  auto c = config();
  // With the next full check an hour away, each further list in this test is the answer to a
  // request, and the lists can be counted.
  c.timings.display_check = 1h;  // only the first, immediate check
  start(c);
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  InfoLines info;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::MaxDisplays{6});
    // Modes of each physical display, then Displays, before anything else.
    auto m1 = co_await p->read_host_msg();
    auto m2 = co_await p->read_host_msg();
    auto first = co_await p->read_host_msg();
    CO_REQUIRE(m1 && m2 && first);
    // One Modes message for each physical display in the order of their ids, with the modes as the
    // platform lists them.
    EXPECT_EQ(*m1, msg::HostMsg(hm::Modes{1, {{1920, 1080}, {1280, 720}, {2560, 1440}}}));
    EXPECT_EQ(*m2, msg::HostMsg(hm::Modes{2, {{1280, 800}, {1024, 640}}}));
    CO_REQUIRE(std::holds_alternative<hm::Displays>(*first));
    EXPECT_EQ(std::get<hm::Displays>(*first).displays.size(), 2u);
    EXPECT_TRUE(std::get<hm::Displays>(*first).can_add);

    co_await p->send(pm::Ping{7});
    EXPECT_EQ(co_await p->read_host_msg(), msg::HostMsg(hm::Pong{7}));

    // Two displays of the session's own, then the first removed and another added: the lowest free name.
    for (int i = 0; i < 2; ++i) co_await p->send(pm::AddDisplay{1280, 720, 60});
    auto after_one = co_await next_displays(*p);
    auto after_two = co_await next_displays(*p);
    CO_REQUIRE(after_one && after_two);
    CO_REQUIRE(after_two->displays.size() == 4u);
    // 2 marks a display that this session made itself. The two physical ones stay in front, so the
    // new ones are at indices 2 and 3.
    EXPECT_EQ(after_two->displays[2].is_virtual, 2);
    EXPECT_EQ(after_two->displays[3].is_virtual, 2);
    EXPECT_EQ(names_of(after_two->displays)[3], "Quonix 2");
    const uint32_t first_own = after_two->displays[2].id;
    // If this request did cause a list, it would be read as the next one and the count of three
    // displays below would fail.
    co_await p->send(pm::RemoveDisplay{1});  // physical: nothing, no list
    co_await p->send(pm::RemoveDisplay{first_own});
    auto removed = co_await next_displays(*p);
    CO_REQUIRE(removed);
    EXPECT_EQ(removed->displays.size(), 3u);
    co_await p->send(pm::AddDisplay{800, 600, 0});
    auto readded = co_await next_displays(*p);
    CO_REQUIRE(readded);
    auto names = names_of(readded->displays);
    // With "Quonix 2" still in use, the freed number 1 is taken again instead of going on to 3.
    // New displays are appended, so it is the last name until the list is sorted.
    EXPECT_EQ(names.back(), "Quonix 1");
    std::sort(names.begin(), names.end());
    // Sorting puts equal names side by side, so finding no equal neighbours means that no name
    // occurs twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

    // No room on the phone, then a platform that fails.
    platform_->set_can_add(false);
    co_await p->send(pm::AddDisplay{800, 600, 0});
    auto full = co_await next_displays(*p);
    CO_REQUIRE(full);
    // The phone gets a list even though nothing was added, and can_add tells it why.
    EXPECT_FALSE(full->can_add);
    platform_->set_can_add(true);
    platform_->fail_add("sin memoria");
    co_await p->send(pm::AddDisplay{800, 600, 0});
    // A platform failure is answered with a list too, so the phone is not left waiting for its
    // display.
    CO_REQUIRE(co_await next_displays(*p));

    // The clipboard, then a key held when the phone says Bye.
    const msg::PhoneMsg clip = pm::Clipboard{"a"};
    co_await p->send(clip);
    auto input = co_await p->connection().open_uni();
    CO_REQUIRE(input);
    // Pressed and not released: ending the session is what has to let the key go. The wait below
    // makes sure that the press was applied before the Bye.
    const msg::InputMsg key = msg::input_msg::Key{4, true};
    CO_REQUIRE(co_await input->write(quon_remote::wire::encode(key)));
    CO_REQUIRE(co_await host_until([&] { return !platform_->held_keys().empty(); }));
    co_await p->send(pm::Bye{});
    EXPECT_EQ(co_await session_bye(*p), msg::ByeReason::None);
    auto closed = co_await within(p->connection().closed(), 10s);
    CO_REQUIRE(closed);
    EXPECT_EQ(closed->reason, "bye");
  }));
  ASSERT_TRUE(rec_.wait_for<Disconnected>());
  // Names as the platform was asked for them. The last is the failed attempt, with 1 and 2 in use;
  // the request refused for lack of room did not reach the platform, so it is not here.
  EXPECT_EQ(platform_->added_names(), (std::vector<std::string>{"Quonix 1", "Quonix 2", "Quonix 1", "Quonix 3"}));
  EXPECT_EQ(platform_->displays().size(), 2u);  // the session's own are gone
  EXPECT_TRUE(platform_->held_keys().empty());
  EXPECT_EQ(platform_->clipboard_text(), "a");
  // Only the platform's failure becomes an Error event. The refusal for lack of room is an Info
  // line in the log.
  const auto errors = rec_.all<Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "no se pudo crear el monitor: sin memoria");
  const auto lines = info.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "no se agrega otro monitor: no cabe en el teléfono"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "pantallas al teléfono: [1, 2]"), lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "resoluciones del monitor 1: [(1920, 1080), (1280, 720), (2560, 1440)]"),
      lines.end());
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" (no cabe otra)"); }));
}

// A session with the phone drawing the cursor itself; `body` runs after the first display list.
void cursor_session(HostTest* t, const quic::SocketAddress& desktop, const PhoneCert& cert,
                    const std::function<quic::Task<void>(TestPhone&)>& body) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await TestPhone::connect(io.get_executor(), desktop, cert.options());
    CO_REQUIRE(p);
    pm::Hello h = phone_hello();
    // Asks the host to send the cursor's position and picture apart from the video.
    h.cursor_overlay = true;
    const msg::PhoneMsg hello = h;
    CO_REQUIRE(co_await p->open_control());
    CO_REQUIRE(co_await p->send(hello));
    // The host's Hello, read to get past it; its content is checked by other tests.
    CO_REQUIRE(co_await p->read_host_msg());
    co_await p->send(pm::MaxDisplays{3});
    CO_REQUIRE(co_await next_displays(*p));
    // The body runs in the middle of a live session. The Bye after it lets the host finish the
    // session in order before the next check or the teardown.
    co_await body(*p);
    co_await p->send(pm::Bye{});
    co_await session_bye(*p);
  }));
  (void)t;
}

// A datagram that does not decode as a Cursor gives an empty one, whose numbers then fail the
// caller's sequence check.
msg::host_datagram::Cursor as_cursor(const std::vector<uint8_t>& d) {
  auto m = quon_remote::wire::decode_as<msg::HostDatagram>(d);
  if (!m || !std::holds_alternative<msg::host_datagram::Cursor>(*m)) return {};
  return std::get<msg::host_datagram::Cursor>(*m);
}

TEST_F(HostTest, SessionInputPointerDatagramsAndCursor) {
  auto c = config();
  c.timings.cursor_period = 5ms;
  c.timings.ticker_period = 5ms;
  start(c);
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  // Position and picture are set before the session starts, so the first cursor datagram and the
  // first shape message already have something to carry.
  platform_->move_cursor(quon_remote::platform::CursorPos{1, 0.5f, 0.25f});
  platform_->show_cursor(quon_remote::testing::CursorPicture::numbered(1));
  cursor_session(this, desktop(), cert, [&](TestPhone& p) -> quic::Task<void> {
    // Input stream: applied in order; closing it releases what is held.
    auto input = co_await p.connection().open_uni();
    CO_REQUIRE(input);
    // The button and the key go down and are not released, which leaves two things held when the
    // stream ends.
    const std::vector<msg::InputMsg> sent = {msg::input_msg::Move{1, 0.1f, 0.2f},
                                             msg::input_msg::Button{1, 0.1f, 0.2f, msg::MouseButton::Secondary, true},
                                             msg::input_msg::Scroll{2, 0.3f, 0.4f, 1.5f, -2.0f, true},
                                             msg::input_msg::Key{4, true}, msg::input_msg::Text{"hola"}};
    for (const auto& m : sent) CO_REQUIRE(co_await input->write(quon_remote::wire::encode(m)));
    CO_REQUIRE(input->finish());
    // One more than was sent: the end of the stream adds a ReleaseAll at index 5. Without it a
    // phone that vanishes in the middle of a click would leave the desktop with the button down.
    CO_REQUIRE(co_await host_until([&] { return platform_->input_events().size() >= sent.size() + 1; }));
    auto events = platform_->input_events();
    EXPECT_EQ(std::vector<msg::InputMsg>(events.begin(), events.begin() + 5), sent);
    EXPECT_EQ(events[5], msg::InputMsg(msg::input_msg::ReleaseAll{}));
    EXPECT_TRUE(platform_->held_keys().empty());
    EXPECT_TRUE(platform_->held_buttons().empty());

    // Pointer datagrams 5, 4, 6: 5 and 6 applied.
    for (uint32_t seq : {5u, 4u, 6u}) {
      const msg::PointerDatagram d{seq, 2, 0.1f * static_cast<float>(seq), 0.5f};
      auto bytes = quon_remote::wire::encode(d);
      // Takes off the 4-byte length that encode puts in front. A datagram has its own boundaries
      // and is sent without it.
      bytes.erase(bytes.begin(), bytes.begin() + 4);
      CO_REQUIRE(p.send_datagram(bytes));
      co_await quon_remote_net::testing::sleep_for(20ms);  // keeps the order on the path
    }
    // Six events from the stream and two of the three pointer datagrams.
    CO_REQUIRE(co_await host_until([&] { return platform_->input_events().size() >= 8; }));
    events = platform_->input_events();
    EXPECT_EQ(events[6], msg::InputMsg(msg::input_msg::Move{2, 0.5f, 0.5f}));
    EXPECT_EQ(events[7], msg::InputMsg(msg::input_msg::Move{2, 0.6f, 0.5f}));
    // The cursor datagrams: every one carries a seq one above the last; the last echo is 6.
    uint32_t last_seq = 0, echo = 0;
    for (int i = 0; i < 200 && echo != 6; ++i) {
      auto d = co_await within(p.read_datagram(), 5s);
      CO_REQUIRE(d && *d);
      const auto cur = as_cursor(**d);
      // Numbers are compared from the second datagram on, since the first one read here need not
      // be the first the host sent.
      if (last_seq) {
        EXPECT_EQ(cur.seq, last_seq + 1);
      }
      last_seq = cur.seq;
      // The echo is the number of the last pointer datagram the host applied. The loop reads on
      // until 6 comes back, for at most 200 datagrams.
      echo = cur.echo;
    }
    EXPECT_EQ(echo, 6u);

    // A picture seen again is named by its number.
    std::vector<msg::HostMsg> shapes;
    // Skips the other control messages. The inner loop has a time limit for each message, so a
    // shape that is not sent fails the test instead of hanging it.
    auto next_shape = [&]() -> quic::Task<bool> {
      for (;;) {
        auto m = co_await within(p.read_host_msg(), 5s);
        if (!m || !*m) co_return false;
        if (std::holds_alternative<hm::CursorShape>(**m) || std::holds_alternative<hm::CursorShapeRef>(**m)) {
          shapes.push_back(**m);
          co_return true;
        }
      }
    };
    CO_REQUIRE(co_await next_shape());
    platform_->show_cursor(quon_remote::testing::CursorPicture::numbered(2));
    CO_REQUIRE(co_await next_shape());
    platform_->show_cursor(quon_remote::testing::CursorPicture::numbered(1));
    CO_REQUIRE(co_await next_shape());
    EXPECT_EQ(std::get<hm::CursorShape>(shapes[0]).shape, 1u);
    EXPECT_EQ(std::get<hm::CursorShape>(shapes[1]).shape, 2u);
    // The pictures shown are 1, 2 and 1 again. The first two travel whole; the third is only a
    // reference to number 1, which the phone is expected to have kept.
    EXPECT_EQ(shapes[2], msg::HostMsg(hm::CursorShapeRef{1}));
  });
}

TEST_F(HostTest, SessionDisplayChecksSendOnlyChanges) {
  auto c = config();
  c.timings.display_check = 1h;  // the quick checks only, after the first
  // Quick checks follow a request that may change the displays. At 10 ms they report the change
  // soon, while the regular check stays out of the way.
  c.timings.quick_check = 10ms;
  start(c);
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::MaxDisplays{3});
    CO_REQUIRE(co_await next_displays(*p));
    // A mode change: the quick checks send the new list once.
    co_await p->send(pm::SetMode{1, 1280, 720});
    auto changed = co_await next_displays(*p);
    CO_REQUIRE(changed);
    EXPECT_EQ(changed->displays.at(0).width, 1280u);
    // An arrangement reaches the platform unchanged; then a new limit: can_add false at the next quick check.
    const std::vector<msg::PlacedDisplay> placed{{1, 0.1f, 0.2f, 0.3f, 0.4f}};
    const msg::PhoneMsg arrange = pm::Arrange{placed};
    co_await p->send(arrange);
    // Two displays exist already, so a limit of 2 leaves no room. The displays themselves are the
    // same, yet the changed can_add alone is enough for a new list.
    co_await p->send(pm::MaxDisplays{2});
    auto limited = co_await next_displays(*p);
    CO_REQUIRE(limited);
    EXPECT_FALSE(limited->can_add);
    EXPECT_EQ(limited->displays, changed->displays);
    co_await p->send(pm::Ping{1});
    // Messages on the control stream keep their order, so the Pong works as a marker: a repeated
    // list from the quick checks would have been read before it.
    EXPECT_EQ(co_await p->read_host_msg(), msg::HostMsg(hm::Pong{1}));  // no list in between
    co_await p->send(pm::Bye{});
    EXPECT_EQ(co_await session_bye(*p), msg::ByeReason::None);
  }));
  ASSERT_TRUE(rec_.wait_for<Disconnected>());
  ASSERT_EQ(platform_->arrangements().size(), 1u);
  EXPECT_EQ(platform_->arrangements()[0], (std::vector<msg::PlacedDisplay>{{1, 0.1f, 0.2f, 0.3f, 0.4f}}));
  // The phone's mode change does not outlive its session; display 1 is back at its own width.
  EXPECT_EQ(platform_->displays().at(0).width, 1920u);  // restored after the session
}

using base::testing::threads_named;

TEST_F(HostTest, SessionRestartsAWatchedDisplayWhoseSizeChangesAndItsEndLeavesNoPipelineThread) {
  auto c = config();
  c.timings.display_check = 1h;
  c.timings.quick_check = 10ms;
  start(c);
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::MaxDisplays{3});
    CO_REQUIRE(co_await next_displays(*p));
    co_await p->send(pm::Watch{1, 1920, 1080, 30});
    auto first = co_await within(p->accept_video(), 10s);
    // within adds a layer of its own that is empty when the time runs out, so both it and the
    // value inside have to be checked.
    CO_REQUIRE(first && *first);
    auto open = co_await (*first)->next();
    CO_REQUIRE(open && *open);
    EXPECT_EQ((*open)->head,
              quon_remote::video::StreamHead(quon_remote::video::stream_head::Open{1, msg::Codec::H264, 1920, 1080}));
    // One captured frame gives the first stream something to carry before its size changes.
    platform_->deliver_frames(1);
    co_await p->send(pm::SetMode{1, 1280, 720});
    // The old stream ends; the restarted pipeline opens a new one at the new size.
    for (;;) {
      auto m = co_await within((*first)->next(), 10s);
      CO_REQUIRE(m && *m);
      // The innermost value is empty when the stream has ended properly, which is different from a
      // timeout or a read error, both caught by the line above.
      if (!**m) break;
    }
    // The phone sends no second Watch. The session itself starts the display again because the
    // watched size changed.
    auto second = co_await within(p->accept_video(), 10s);
    CO_REQUIRE(second && *second);
    auto reopened = co_await (*second)->next();
    CO_REQUIRE(reopened && *reopened);
    EXPECT_EQ((*reopened)->head,
              quon_remote::video::StreamHead(quon_remote::video::stream_head::Open{1, msg::Codec::H264, 1280, 720}));
    // One pipeline thread (a worker it starts carries its name for a moment, until it names itself).
    EXPECT_TRUE(co_await host_until([] { return threads_named("quon-monitor-1") == 1; }));
    co_await p->send(pm::Bye{});
    EXPECT_EQ(co_await session_bye(*p), msg::ByeReason::None);
  }));
  ASSERT_TRUE(rec_.wait_for<Disconnected>());
  EXPECT_EQ(threads_named("quon-monitor-"), 0u);  // joined by the teardown
  // The detached workers end once their pipeline's channel closes (the limit only guards against a hang).
  for (int i = 0; i < 2000 && threads_named("quon-nitido-") != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named("quon-nitido-"), 0u);
  EXPECT_EQ(platform_->running_captures(), 0u);
  // Told once for each start of the pipeline: at 1920 by 1080 and again at 1280 by 720.
  EXPECT_EQ(rec_.all<DisplayStreaming>().size(), 2u);
}

// ---- the motion-capture channel ----

// Everything `recv` gives, taken on a thread of its own as the application does, until it gives none.
struct Collector {
  // The thread starts inside the constructor and holds a pointer to this object, so a Collector
  // must not be moved; tests build it in place with emplace. recv is called without the lock, so
  // size() does not have to wait for a message.
  explicit Collector(std::shared_ptr<mocap::Inner> inner)
      : thread([this, inner = std::move(inner)] {
          while (auto m = inner->recv()) {
            std::lock_guard lock(mu);
            got.push_back(std::move(*m));
          }
          std::lock_guard lock(mu);
          ended = true;
        }) {}
  // Blocks until recv gives none, so the channel must have ended by then.
  ~Collector() { thread.join(); }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  bool done() {
    std::lock_guard lock(mu);
    return ended;
  }
  std::mutex mu;
  std::vector<mocap::Bytes> got;
  bool ended = false;
  // Has to stay the last member. Members are made in the order of declaration, and the thread uses
  // mu, got and ended as soon as it runs.
  std::thread thread;
};

TEST_F(HostTest, MocapChannelCarriesMessagesBothWaysUntilThePhoneEndsIt) {
  start();
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  std::vector<std::string> debug_lines;
  std::mutex log_mu;
  // Undecodable messages are logged at Debug, so the level is raised for this test and put back to
  // Info afterwards.
  base::logger::set_max_level(base::logger::Level::Debug);
  base::logger::set_sink([&](const base::logger::Record& r) {
    std::lock_guard lock(log_mu);
    if (r.target == "quon_remote_net::mocap") debug_lines.emplace_back(r.text);
  });
  std::shared_ptr<mocap::Inner> inner;
  std::optional<Collector> collector;
  // More than a datagram can carry here, which forces the way round through the control stream.
  const mocap::Bytes big(3'000, 0x5a);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::StartMocap{});
    CO_REQUIRE(co_await host_until([&] { return !rec_.all<MocapStarted>().empty(); }));
    inner = rec_.take_channel();
    CO_REQUIRE(inner);
    EXPECT_TRUE(inner->alive());
    EXPECT_EQ(rec_.all<MocapStarted>().at(0).os, msg::PhoneOs(msg::PhoneOs::Android));
    collector.emplace(inner);

    // Phone to application: a Mocap message as its data, a datagram whole; Watch, MaxDisplays and an
    // undecodable frame change nothing.
    co_await p->send(pm::Watch{1, 640, 480, 30});
    co_await p->send(pm::MaxDisplays{2});
    // The length 2 is right and only the two bytes after it make no sense. The host can therefore
    // skip the frame and stay in step with the stream.
    const std::array<uint8_t, 6> junk{2, 0, 0, 0, 0xee, 0x01};  // one frame whose tag no version knows
    co_await p->send_raw(junk);
    const msg::PhoneMsg one_two_three = pm::Mocap{msg::Bytes{1, 2, 3}};
    co_await p->send(one_two_three);
    // Exactly one message: of the four frames sent only the Mocap one reached the application.
    CO_REQUIRE(co_await host_until([&] { return collector->size() == 1; }));
    mocap::Bytes twelve(12);
    std::iota(twelve.begin(), twelve.end(), uint8_t{1});
    CO_REQUIRE(p->send_datagram(twelve));
    CO_REQUIRE(co_await host_until([&] { return collector->size() == 2; }));
    {
      // In a block of its own, so that the lock is released before the coroutine is suspended
      // again; the collector's thread needs it to store the next message.
      std::lock_guard lock(collector->mu);
      EXPECT_EQ(collector->got[0], std::get<pm::Mocap>(one_two_three).data);
      EXPECT_EQ(collector->got[1], twelve);
    }

    // Application to phone: reliable as MocapOut, a small datagram as it is, a too-large one as MocapOut.
    const mocap::Bytes nine_eight{9, 8};
    EXPECT_TRUE(inner->send({mocap::Out::Kind::Reliable, nine_eight}));
    auto reliable = co_await p->read_host_msg();
    EXPECT_EQ(reliable, msg::HostMsg(hm::MocapOut{nine_eight}));
    const mocap::Bytes sevens{7, 7, 7};
    EXPECT_TRUE(inner->send({mocap::Out::Kind::Datagram, sevens}));
    auto d = co_await within(p->read_datagram(), 10s);
    CO_REQUIRE(d && *d);
    EXPECT_EQ(**d, sevens);
    EXPECT_TRUE(inner->send({mocap::Out::Kind::Datagram, big}));
    auto as_reliable = co_await p->read_host_msg();
    // Data that does not fit into a datagram is not dropped but sent reliably, and the phone gets
    // it whole as one MocapOut.
    EXPECT_EQ(as_reliable, msg::HostMsg(hm::MocapOut{big}));

    // Two messages still queued when the phone ends the control stream: drained, then none.
    const msg::PhoneMsg four = pm::Mocap{msg::Bytes{4}};
    const mocap::Bytes five{5};
    co_await p->send(four);
    CO_REQUIRE(p->send_datagram(five));
    // Message and datagram take different ways and may arrive in either order, so only the total
    // of four is checked.
    CO_REQUIRE(co_await host_until([&] { return collector->size() == 4; }));
    // Ending the control stream is enough to end the channel. The host answers with a close of the
    // whole connection.
    CO_REQUIRE(p->finish_control());
    auto closed = co_await within(p->connection().closed(), 10s);
    CO_REQUIRE(closed);
    EXPECT_EQ(closed->reason, "bye");
  }));
  ASSERT_TRUE(inner);
  collector.reset();  // joins: recv gave none after the drain
  EXPECT_FALSE(inner->alive());
  // After the end, send fails and hands the message back, so the application can still use its
  // data.
  auto refused = inner->send({mocap::Out::Kind::Reliable, {1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().data, (mocap::Bytes{1}));
  // Once drained, recv gives none at once, and does so again on a later call.
  EXPECT_EQ(inner->recv(), std::nullopt);
  base::logger::set_sink({});
  base::logger::set_max_level(base::logger::Level::Info);
  host_.stop();
  // The motion-capture channel is not a display session, so its end is not told as Disconnected;
  // the application learns it from the channel.
  EXPECT_EQ(rec_.all<Disconnected>().size(), 0u);
  std::lock_guard lock(log_mu);
  // Only the undecodable frame was logged. Watch and MaxDisplays are known messages that do not
  // apply here and are passed over without a line.
  ASSERT_EQ(debug_lines.size(), 1u);
  EXPECT_EQ(debug_lines[0].rfind("mocap: un mensaje que no se entiende (más nuevo?): ", 0), 0u) << debug_lines[0];
}

TEST_F(HostTest, ReleasingTheLastChannelSaysByeToThePhone) {
  start();
  PhoneCert cert;
  pair_phone(desktop(), rec_, cert);
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto p = co_await hello_phone(io.get_executor(), desktop(), &cert);
    CO_REQUIRE(p);
    co_await p->send(pm::StartMocap{});
    CO_REQUIRE(co_await host_until([&] { return !rec_.all<MocapStarted>().empty(); }));
    // Takes the recorder's reference away as well. If it kept one, the resets below would not be
    // the last release and the phone would wait for its Bye.
    auto inner = rec_.take_channel();
    CO_REQUIRE(inner);
    auto second = inner;  // shared: only the last release counts
    inner.reset();
    const mocap::Bytes three{3};
    // With one owner gone the channel still carries messages.
    EXPECT_TRUE(second->send({mocap::Out::Kind::Reliable, three}));
    auto got = co_await p->read_host_msg();
    EXPECT_EQ(got, msg::HostMsg(hm::MocapOut{three}));
    // The last owner lets go. No call tells the host to end; the release itself makes it say Bye
    // and close the connection.
    second.reset();
    EXPECT_EQ(as_bye(co_await p->read_host_msg()), msg::ByeReason::None);
    auto closed = co_await within(p->connection().closed(), 10s);
    CO_REQUIRE(closed);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "bye");
  }));
}

// ---- addresses, names and lines ----

TEST(HostAddrs, AnnounceableAddressesLeaveLoopbackAndLinkLocalOutIpv4First) {
  std::vector<asio::ip::address> in;
  for (const char* a :
       {"fe80::1", "2001:db8::5", "127.0.0.1", "192.168.1.20", "169.254.3.4", "::1", "10.0.0.7", "fd00::abcd"}) {
    in.push_back(asio::ip::make_address(a));
  }
  // Loopback and link-local addresses of both families are dropped. The rest keep their order
  // within a family, with IPv4 in front, and IPv6 goes in brackets so that its colons are not
  // mistaken for the one before the port.
  EXPECT_EQ(announceable_addrs(in, 47820), (std::vector<std::string>{"192.168.1.20:47820", "10.0.0.7:47820",
                                                                     "[2001:db8::5]:47820", "[fd00::abcd]:47820"}));
  const std::vector<asio::ip::address> only_local{asio::ip::make_address("127.0.0.1"),
                                                  asio::ip::make_address("fe80::2")};
  EXPECT_TRUE(announceable_addrs(only_local, 1).empty());
  EXPECT_EQ(addr_txt(announceable_addrs(only_local, 1)), "");
  // The machine's real addresses are unknown to the test, and there may be none, so only the port
  // at the end is checked.
  for (const auto& a : local_addrs(5)) EXPECT_TRUE(a.ends_with(":5")) << a;
}

TEST(HostAddrs, AddrTxtStopsAtTheFirstAddressThatDoesNotFit) {
  const std::string a46 = "[2001:db8:1111:2222:3333:4444:5555:6666]:47820";
  ASSERT_EQ(a46.size(), 46u);
  std::vector<std::string> six(6, a46);
  const std::string five = addr_txt(six);
  // Five addresses of 46 and four separators make 234. A sixth would bring it to 281, past the
  // limit of 249.
  EXPECT_EQ(five.size(), 234u);
  six.push_back("1.2.3.4:1");
  // The short address would fit, 234 + 1 + 9 = 244, but it stands behind one that does not. The
  // text stops there instead of looking further, which keeps it a plain prefix of the list.
  EXPECT_EQ(addr_txt(six), five);
  // 249 bytes exactly still fits.
  const std::vector<std::string> exact{std::string(200, 'x'), std::string(48, 'y')};
  // 200 + 1 + 48 = 249. In the next case 200 + 1 + 50 = 251, so the second entry is left out whole
  // and not cut.
  EXPECT_EQ(addr_txt(exact).size(), 249u);
  const std::vector<std::string> over{std::string(200, 'x'), std::string(50, 'y')};
  EXPECT_EQ(addr_txt(over).size(), 200u);
}

TEST(HostNames, HostNameKeepsAsciiLettersDigitsAndDash) {
  EXPECT_EQ(mdns_host_name("Mac de Dav"), "MacdeDav.local.");
  // Letters outside ASCII are dropped and not replaced by a plain one, so "Ñandú" leaves "and".
  // Spaces go too, and the dash stays.
  EXPECT_EQ(mdns_host_name("Pórtatil-2 de Ñandú"), "Prtatil-2deand.local.");
}

TEST(HostNames, EventLinesEscapeTextsOntoOneLine) {
  // The text has a line break, quotes, a backslash, the control byte 01 and U+0085, which also
  // counts as a line break though it is two bytes in UTF-8.
  const std::string line = describe(PairRequest{"Ana\n\"B\"\\\x01\xc2\x85", "123 456"});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "PairRequest name=\"Ana\\n\\\"B\\\"\\\\\\x01\\u{0085}\" code=\"123 456\"");
  EXPECT_EQ(describe(Listening{"AB CD", 47820}), "Listening fingerprint=\"AB CD\" port=47820");
  // Printable letters beyond ASCII stay readable; only characters that could break or confuse the
  // line are escaped.
  EXPECT_EQ(describe(Connected{"Ñandú", 2, asio::ip::make_address("10.0.0.2"), msg::PhoneOs::Ios}),
            "Connected name=\"Ñandú\" max=2 addr=10.0.0.2 os=ios");
}

}  // namespace
