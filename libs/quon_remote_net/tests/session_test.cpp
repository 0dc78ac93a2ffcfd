// Display sessions against a real host on loopback over the fake platform: the display checks, RemoveDisplay,
// the clipboard's limit, the phone's pointer datagrams and the cursor the host draws for the phone.
#include "quon_remote_net/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quon_remote/wire.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/session_host.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using quon_remote::testing::FakeDisplay;
using quon_remote::testing::FakePlatform;
using quon_remote_net::testing::next_of;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::say_bye;
using quon_remote_net::testing::SessionHost;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::until;
using quon_remote_net::testing::within;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace hd = quon_remote::msg::host_datagram;

// None when 10 s pass without a message; otherwise whatever the read gave is handed on.
quic::Task<std::optional<msg::HostMsg>> next_msg(TestPhone& p) {
  auto m = co_await within(p.read_host_msg(), 10s);
  if (!m) co_return std::nullopt;
  co_return *m;
}

// Ping `value` is answered by Pong `value` with nothing before it.
quic::Task<bool> pong_next(TestPhone& p, uint64_t value) {
  // Shows that the host sent nothing unasked: messages are read in order, so anything sent earlier
  // would be read in place of the Pong. Callers use a new value each time, so an earlier Pong
  // cannot pass for this one.
  const msg::PhoneMsg ping = pm::Ping{value};
  if (!co_await p.send(ping)) co_return false;
  auto m = co_await next_msg(p);
  // An empty optional differs from any message, so a timeout fails here too and is reported as
  // index -1.
  if (m != msg::HostMsg(hm::Pong{value})) {
    ADD_FAILURE() << "antes del Pong " << value << " llegó el mensaje de índice " << (m ? int(m->index()) : -1);
    co_return false;
  }
  co_return true;
}

// The next display list with the Modes that go before it; none (with a failure added) when anything else comes
// first.
quic::Task<std::optional<hm::Displays>> next_list(TestPhone& p) {
  // Only Modes messages are skipped. A timeout leaves `m` empty, passes both checks and ends in
  // the failure below.
  for (;;) {
    auto m = co_await next_msg(p);
    if (m && std::holds_alternative<hm::Modes>(*m)) continue;
    if (m && std::holds_alternative<hm::Displays>(*m)) co_return std::get<hm::Displays>(*m);
    ADD_FAILURE() << "en lugar de la lista llegó el mensaje de índice " << (m ? int(m->index()) : -1);
    co_return std::nullopt;
  }
}

// Keeps the list's order, so comparing the result checks the order of the displays as well as
// which ones are there.
std::vector<uint32_t> ids_of(const std::vector<msg::DisplayInfo>& list) {
  std::vector<uint32_t> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

// `is_virtual` goes through unchanged. The tests pass 0 for a display that simply appears and 1
// for a virtual one the session does not own; the session's own is expected to show 2.
FakeDisplay other_display(uint32_t id, uint8_t is_virtual) {
  return FakeDisplay{.info = {.id = id,
                              .name = "Otro " + std::to_string(id),
                              .width = 800,
                              .height = 600,
                              .is_virtual = is_virtual,
                              .x = 4000,
                              .width_pt = 800,
                              .height_pt = 600},
                     .modes = {}};
}

TEST(SessionChecks, AListGoesOutOnceWhenTheDisplaysOrCanAddChange) {
  host::HostTimings t;
  // Short, so the checks each step waits for pass quickly.
  t.display_check = 10ms;
  SessionHost host(t);
  FakePlatform& fake = host.platform();
  // The steps build on one another: display 7, added in the second, is still listed in the third,
  // where only can_add differs.
  struct Step {
    const char* name;
    std::function<void()> change;  // none: nothing changes
    std::vector<uint32_t> ids;     // the list that goes out
    bool can_add;
  } steps[] = {
      {"nothing", nullptr, {}, false},
      {"the fake adds a display", [&] { fake.add_display(other_display(7, 0)); }, {1, 2, 7}, true},
      {"can_add changes", [&] { fake.set_can_add(false); }, {1, 2, 7}, false},
  };
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello();
    hm::Displays first;
    auto p = co_await host.open_session(io.get_executor(), &hello, 4, &first);
    CO_REQUIRE(p);
    EXPECT_EQ(ids_of(first.displays), (std::vector<uint32_t>{1, 2}));
    uint64_t ping = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.change) {
        step.change();
        auto list = co_await next_list(*p);
        CO_REQUIRE(list);
        EXPECT_EQ(ids_of(list->displays), step.ids);
        EXPECT_EQ(list->can_add, step.can_add);
      }
      // Several more checks, then nothing but the Pong.
      const size_t seen = fake.display_queries();
      CO_REQUIRE(co_await until([&] { return fake.display_queries() >= seen + 4; }));
      CO_REQUIRE(co_await pong_next(*p, ++ping));
    }
    EXPECT_EQ(co_await say_bye(*p), msg::ByeReason::None);
  }));
}

TEST(SessionRequests, RemoveDisplayOfEachKind) {
  host::HostTimings t;
  t.display_check = 1h;  // only the first check: every list below is RemoveDisplay's own
  SessionHost host(t);
  FakePlatform& fake = host.platform();
  // Added before the session opens, so it is already known to the host and takes third place in
  // the list checked below.
  fake.add_display(other_display(500, 1));  // a virtual display of the application, not the session's
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello();
    auto p = co_await host.open_session(io.get_executor(), &hello, 6);
    CO_REQUIRE(p);
    co_await p->send(pm::AddDisplay{1280, 720, 60});
    auto added = co_await next_of<hm::Displays>(*p);
    // Four displays: the fake's own 1 and 2, then 500, then the new one in last place. The value 2
    // marks it as the session's own.
    CO_REQUIRE(added && added->displays.size() == 4u && added->displays[3].is_virtual == 2);
    // Read from the list rather than assumed, since the request names only a size and a rate, not
    // an id.
    const uint32_t own = added->displays[3].id;

    struct Case {
      const char* name;
      uint32_t display;
      bool removed;
      // None also means that no list may come: pong_next would meet it before the Pong. Removing
      // 500 is such a case, as the display goes but no list follows at once. Its absence shows in
      // the next list, {1, 2}, sent when the session's own display is removed.
      std::optional<std::vector<uint32_t>> list;  // the list sent at once, if any
    } cases[] = {
        {"physical", 1, false, std::nullopt},
        {"virtual of value 1", 500, true, std::nullopt},
        {"the session's own", own, true, std::vector<uint32_t>{1, 2}},
    };
    uint64_t ping = 100;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      co_await p->send(pm::RemoveDisplay{c.display});
      if (c.list) {
        auto list = co_await next_list(*p);
        CO_REQUIRE(list);
        EXPECT_EQ(ids_of(list->displays), *c.list);
      }
      // Also a point of synchronisation: the Ping was sent after RemoveDisplay, so once its Pong
      // is here the platform's displays can be compared.
      CO_REQUIRE(co_await pong_next(*p, ++ping));
      const auto now = ids_of(fake.displays());
      // The left side is true when the display is gone. The physical one must still be found, the
      // other two must not.
      EXPECT_EQ(std::find(now.begin(), now.end(), c.display) == now.end(), c.removed);
    }
    EXPECT_EQ(co_await say_bye(*p), msg::ByeReason::None);
  }));
}

TEST(SessionTicker, ClipboardUpToOneMebibyteGoesToThePhoneLargerDoesNot) {
  host::HostTimings t;
  t.ticker_period = 2ms;
  SessionHost host(t);
  FakePlatform& fake = host.platform();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello();
    auto p = co_await host.open_session(io.get_executor(), &hello, 3);
    CO_REQUIRE(p);
    CO_REQUIRE(co_await until([&] { return fake.clipboard_polled(); }));  // the first poll only looks
    // Exactly the limit: 1,024 times 1,024 bytes. It must arrive whole; the text below is one byte
    // longer and must not arrive.
    fake.copy_text(std::string(1'048'576, 'a'));
    auto clip = co_await next_of<hm::Clipboard>(*p);
    CO_REQUIRE(clip);
    EXPECT_EQ(clip->text.size(), 1'048'576u);
    fake.copy_text(std::string(1'048'577, 'b'));
    // The host must have looked at the larger text before the Ping goes out. Otherwise the Pong
    // could come first merely because no poll had happened yet, and the test would pass without
    // proving anything.
    CO_REQUIRE(co_await until([&] { return fake.clipboard_polled(); }));
    CO_REQUIRE(co_await pong_next(*p, 1));
    EXPECT_EQ(co_await say_bye(*p), msg::ByeReason::None);
  }));
}

std::vector<uint8_t> pointer_datagram(uint32_t seq) {
  // The x coordinate is derived from `seq`, so a Move tells which datagram caused it: 5 gives
  // 0.05, and 4,294,967,295 gives 0.95.
  const msg::PointerDatagram d{seq, 2, static_cast<float>(seq % 100) / 100.0f, 0.5f};
  auto bytes = quon_remote::wire::encode(d);
  // The encoder puts four bytes in front that this datagram goes without.
  bytes.erase(bytes.begin(), bytes.begin() + 4);
  return bytes;
}

// None both for bytes that do not decode and for a host datagram of another kind.
std::optional<hd::Cursor> session_as_cursor(const std::vector<uint8_t>& bytes) {
  auto d = quon_remote::wire::decode_as<msg::HostDatagram>(bytes);
  if (!d || !std::holds_alternative<hd::Cursor>(*d)) return std::nullopt;
  return std::get<hd::Cursor>(*d);
}

// Takes exactly one datagram and does not skip: one of another kind gives none, just as a timeout
// does.
quic::Task<std::optional<hd::Cursor>> next_cursor(TestPhone& p) {
  auto d = co_await within(p.read_datagram(), 10s);
  if (!d || !*d) co_return std::nullopt;
  co_return session_as_cursor(**d);
}

TEST(SessionDatagrams, PointerDatagramsNewerBySeqAcrossTheWrapAndTheCursorEchoesTheLast) {
  host::HostTimings t;
  t.cursor_period = 2ms;
  SessionHost host(t);
  FakePlatform& fake = host.platform();
  fake.move_cursor(quon_remote::platform::CursorPos{1, 0.5f, 0.5f});
  // Newer is judged across the 32-bit wrap: from 4,294,967,295 to 0 is one step forward, so 0 is
  // applied. From 5 to 4 is a step back, so 4 is dropped.
  struct Case {
    const char* name;
    std::vector<uint32_t> sent;
    std::vector<uint32_t> applied;
  } cases[] = {
      {"an older one in between", {5, 4, 6}, {5, 6}},
      {"across the wrap", {4'294'967'295u, 0, 1}, {4'294'967'295u, 0, 1}},
  };
  // Each case opens a session of its own, and the last `seq` must not outlive it: after the first
  // case's 6, 4,294,967,295 would count as older.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform keeps its input events from one case to the next, so only those from this index
    // on belong to the current case.
    const size_t before = fake.input_events().size();
    auto moves_since = [&] {
      std::vector<msg::InputMsg> out;
      const auto all = fake.input_events();
      for (size_t i = before; i < all.size(); ++i) {
        if (std::holds_alternative<msg::input_msg::Move>(all[i])) out.push_back(all[i]);
      }
      return out;
    };
    ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      // Asks for the overlay, without which the host sends no cursor datagrams to carry the echo.
      const auto hello = SessionHost::hello(true);
      auto p = co_await host.open_session(io.get_executor(), &hello, 3);
      CO_REQUIRE(p);
      std::vector<msg::InputMsg> expected;
      // One at a time, since datagrams may overtake one another: each that should be applied is
      // waited for before the next goes out. The old one, 4, is not waited for; the comparison
      // after the loop shows that it left no Move.
      for (const uint32_t seq : c.sent) {
        CO_REQUIRE(p->send_datagram(pointer_datagram(seq)));
        if (std::find(c.applied.begin(), c.applied.end(), seq) == c.applied.end()) continue;
        expected.push_back(msg::input_msg::Move{2, static_cast<float>(seq % 100) / 100.0f, 0.5f});
        // At least, not exactly: a Move too many still ends the wait and is then caught by the
        // comparison.
        CO_REQUIRE(co_await until([&] { return moves_since().size() >= expected.size(); }));
      }
      EXPECT_EQ(moves_since(), expected);
      // The cursor datagrams catch up with the last one applied.
      std::optional<hd::Cursor> cur;
      // Datagrams sent before the last Move was applied carry an older echo, so they are read and
      // passed over, up to 1,000 of them.
      for (int i = 0; i < 1'000 && (!cur || cur->echo != c.applied.back()); ++i) cur = co_await next_cursor(*p);
      CO_REQUIRE(cur);
      EXPECT_EQ(cur->echo, c.applied.back());
      EXPECT_EQ(co_await say_bye(*p), msg::ByeReason::None);
    }));
    // The case's index plus one is the number of sessions that should have ended by now: 1 after
    // the first case, 2 after the second. The next case starts only once this session is gone.
    ASSERT_TRUE(host.wait_disconnected(static_cast<size_t>(&c - cases) + 1));
  }
}

// The phone's next cursor picture message (CursorShape or CursorShapeRef).
quic::Task<std::optional<msg::HostMsg>> next_shape(TestPhone& p) {
  // Other messages are passed over. The 10 s limit applies to each message, not to the whole wait.
  for (;;) {
    auto m = co_await next_msg(p);
    if (!m) co_return std::nullopt;
    if (std::holds_alternative<hm::CursorShape>(*m) || std::holds_alternative<hm::CursorShapeRef>(*m)) co_return m;
  }
}

TEST(SessionCursor, OverlayChangesAndOneRepeatThenSilenceOffEveryDisplayIsZeroAndPicturesKeepTheirNumber) {
  host::HostTimings t;
  t.cursor_period = 2ms;
  t.ticker_period = 2ms;
  SessionHost host(t);
  FakePlatform& fake = host.platform();
  // The same place as in the first step, so that step's move changes nothing and its datagrams are
  // the session's first, with seq 1 and 2.
  fake.move_cursor(quon_remote::platform::CursorPos{1, 0.5f, 0.25f});
  fake.show_cursor(quon_remote::testing::CursorPicture::numbered(1));
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello(true);
    auto p = co_await host.open_session(io.get_executor(), &hello, 3);
    CO_REQUIRE(p);
    // Each step takes two numbers, the change and its one repeat: 1 and 2, 3 and 4, 5 and 6. A
    // third datagram for the first step would take number 3, and the second step would then not
    // find what it expects. The last field, the echo, stays 0 because this phone sends no pointer
    // datagrams.
    struct Step {
      const char* name;
      std::optional<quon_remote::platform::CursorPos> move;  // where the pointer goes first (none: off)
      hd::Cursor sent;                                       // what the next two datagrams carry, seq apart
    } steps[] = {
        {"still", quon_remote::platform::CursorPos{1, 0.5f, 0.25f}, {1, 1, 0.5f, 0.25f, 0}},
        {"off every display", std::nullopt, {3, 0, 0.0f, 0.0f, 0}},
        {"back on another display", quon_remote::platform::CursorPos{2, 0.1f, 0.9f}, {5, 2, 0.1f, 0.9f, 0}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      fake.move_cursor(step.move);
      for (uint32_t k = 0; k < 2; ++k) {
        auto d = co_await next_cursor(*p);
        CO_REQUIRE(d);
        hd::Cursor want = step.sent;
        want.seq += k;
        EXPECT_EQ(*d, want);
      }
      // The pointer stays: the ticks that follow send nothing (the next change's seq tells).
      const size_t seen = fake.cursor_queries();
      // Five more looks at a pointer that has not moved give an unwanted datagram time to go out
      // before the next step.
      CO_REQUIRE(co_await until([&] { return fake.cursor_queries() >= seen + 5; }));
    }

    // Pictures: the first two sent whole, the first again by its number.
    std::vector<msg::HostMsg> shapes;
    // Each picture's message is awaited before the next picture is shown, so the ticker cannot
    // miss one. Picture 1 is already showing when the session opens, so showing it again here is
    // not a change.
    for (int which : {1, 2, 1}) {
      fake.show_cursor(quon_remote::testing::CursorPicture::numbered(which));
      auto m = co_await next_shape(*p);
      CO_REQUIRE(m);
      shapes.push_back(*m);
    }
    // Checked first because std::get throws when the variant holds another kind.
    CO_REQUIRE(std::holds_alternative<hm::CursorShape>(shapes[0]) &&
               std::holds_alternative<hm::CursorShape>(shapes[1]));
    // Numbers follow the order in which pictures are first sent. The third message repeats number
    // 1 without the picture, so the host has to remember what it sent earlier.
    EXPECT_EQ(std::get<hm::CursorShape>(shapes[0]).shape, 1u);
    EXPECT_EQ(std::get<hm::CursorShape>(shapes[1]).shape, 2u);
    EXPECT_EQ(shapes[2], msg::HostMsg(hm::CursorShapeRef{1}));
    EXPECT_EQ(co_await say_bye(*p), msg::ByeReason::None);
  }));
}

TEST(SessionCursor, WithoutOverlayNoCursorDatagramAndNoPicture) {
  host::HostTimings t;
  t.cursor_period = 2ms;
  t.ticker_period = 2ms;
  SessionHost host(t);
  FakePlatform& fake = host.platform();
  // The same pointer and picture as in the overlay test: here only the phone's hello, with false,
  // keeps them from being sent.
  fake.move_cursor(quon_remote::platform::CursorPos{1, 0.5f, 0.25f});
  fake.show_cursor(quon_remote::testing::CursorPicture::numbered(1));
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello(false);
    auto p = co_await host.open_session(io.get_executor(), &hello, 3);
    CO_REQUIRE(p);
    // Many ticker rounds pass (the clipboard goes out every sixth): no picture comes before the text.
    for (int i = 0; i < 3; ++i) {
      // Waiting for a poll first makes the text that follows a change to the host; each round's
      // text differs for the same reason.
      CO_REQUIRE(co_await until([&] { return fake.clipboard_polled(); }));
      fake.copy_text("texto " + std::to_string(i));
      // Reads everything up to the clipboard text, so a picture sent earlier in the round is seen.
      // The text ends the round.
      for (;;) {
        auto m = co_await next_msg(*p);
        CO_REQUIRE(m);
        EXPECT_FALSE(std::holds_alternative<hm::CursorShape>(*m) || std::holds_alternative<hm::CursorShapeRef>(*m));
        if (std::holds_alternative<hm::Clipboard>(*m)) break;
      }
    }
    // 50 ms is 25 cursor periods of 2 ms, so a host that did send cursor datagrams would have had
    // many chances.
    auto d = co_await within(p->read_datagram(), 50ms);
    EXPECT_FALSE(d.has_value()) << "un datagrama del computador";
    // Stronger than silence on the wire: the host never even asked the platform where the pointer
    // was.
    EXPECT_EQ(fake.cursor_queries(), 0u);
    EXPECT_EQ(co_await say_bye(*p), msg::ByeReason::None);
  }));
}

}  // namespace
