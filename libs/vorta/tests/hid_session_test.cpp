/*
 * Checks the request and answer exchange over a HID port, along with its deadline arithmetic. A
 * scripted port plays back reports, empty reads and errors and moves a fake clock by the time each
 * read takes, so time-outs pass without real waiting. The exchange writes its request once, then
 * reads until a report answers it, a read fails or comes back empty, or the deadline passes.
 */
#include "vorta/hid/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using vorta::hid::mcu_frame;
using vorta::hid::Packet;
using vorta::hid::session::exchange;

// One scripted read: a report, nothing (the port's own time-out), or an I/O error; `takes` is how long the
// read keeps the caller waiting.
struct HidStep {
  std::variant<Packet, size_t, std::string> answer;
  std::chrono::nanoseconds takes{1ms};
};

struct ScriptedPort {
  base::testing::FakeClock& clock;
  // Played front to back. Once it runs out, the port stays silent and each read uses up its whole
  // time-out.
  std::deque<HidStep> steps;
  bool accept_write = true;
  std::vector<Packet> written;
  std::vector<std::chrono::nanoseconds> read_timeouts;

  base::Result<size_t> read(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout) {
    // Recorded before any return, so the size of the list is also the number of reads made.
    read_timeouts.push_back(timeout);
    if (steps.empty()) {
      clock.advance_ns(static_cast<uint64_t>(timeout.count()));
      return size_t{0};
    }
    HidStep s = std::move(steps.front());
    steps.pop_front();
    // A read cannot outlast its time-out: a step of 600ms with 400ms left moves the clock by
    // 400ms.
    clock.advance_ns(static_cast<uint64_t>(std::min(s.takes, timeout).count()));
    if (auto* p = std::get_if<Packet>(&s.answer)) {
      std::copy(p->begin(), p->end(), buffer.begin());
      return p->size();
    }
    if (auto* n = std::get_if<size_t>(&s.answer)) return *n;
    return base::fail(base::ErrorKind::Io, std::get<std::string>(s.answer));
  }

  bool write(std::span<const uint8_t> bytes) {
    // A refused write leaves no trace in written.
    if (!accept_write) return false;
    written.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
};

// Fails the build here if the fake no longer meets the port concept.
static_assert(vorta::hid::session::HidPort<ScriptedPort>);

constexpr vorta::profiles::HidFamily kFamily = vorta::profiles::HidFamily::XrealXbx;

struct HidRig {
  base::testing::FakeClock clock;
  // The port refers to this rig's own clock, so a copied rig would go on moving the clock of the
  // original.
  ScriptedPort port{clock, {}, true, {}, {}};
  std::array<uint8_t, 64> buffer{};
  Packet request = mcu_frame(0x31);

  std::optional<Packet> run(std::chrono::nanoseconds timeout) {
    return exchange(port, std::span<uint8_t, 64>(buffer), kFamily, request, timeout, clock);
  }
};

TEST(HidSession, SkipsReportsThatDoNotAnswerAndReturnsTheOneThatDoes) {
  HidRig rig;
  const Packet other = mcu_frame(0x26);
  const Packet answer = mcu_frame(0x31, std::vector<uint8_t>{7, 7});
  rig.port.steps = {{other, 300ms}, {answer, 200ms}};
  auto got = rig.run(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, answer);
  ASSERT_EQ(rig.port.written.size(), 1u);
  EXPECT_EQ(rig.port.written[0], rig.request);
  // Each read waits only for what is left of the deadline.
  EXPECT_EQ(rig.port.read_timeouts, (std::vector<std::chrono::nanoseconds>{1s, 700ms}));
}

TEST(HidSession, EveryFailureAnswersNone) {
  struct Case {
    const char* name;
    std::deque<HidStep> steps;
    bool accept_write;
    std::chrono::nanoseconds timeout;
    size_t reads;  // reads the exchange is expected to make
  };
  const Packet other = mcu_frame(0x26);
  const Packet answer = mcu_frame(0x31);
  // In the last case the reads get 1s and then 400ms; the second uses up the rest, so the answer
  // queued third is not read.
  const std::vector<Case> cases = {
      {"a refused write reads nothing", {{answer}}, false, 1s, 0},
      {"a zero time-out writes and reads nothing", {{answer}}, true, 0s, 0},
      {"an empty read ends the exchange before the deadline", {{size_t{0}}, {answer}}, true, 1s, 1},
      {"a read error ends the exchange", {{std::string("boom")}, {answer}}, true, 1s, 1},
      {"the answer comes after the deadline", {{other, 600ms}, {other, 600ms}, {answer}}, true, 1s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HidRig rig;
    rig.port.steps = c.steps;
    rig.port.accept_write = c.accept_write;
    EXPECT_FALSE(rig.run(c.timeout));
    EXPECT_EQ(rig.port.read_timeouts.size(), c.reads);
    // With a zero time-out the request is still written once; only the reading is skipped.
    EXPECT_EQ(rig.port.written.size(), c.accept_write ? 1u : 0u);
  }
}

TEST(HidSession, DeadlineArithmeticSaturates) {
  using vorta::hid::session::deadline_after;
  using vorta::hid::session::remaining;
  // 5 + 10 is 15, a negative time-out adds nothing, and a sum past UINT64_MAX stops there instead
  // of wrapping to a deadline long gone.
  EXPECT_EQ(deadline_after(5, 10ns), 15u);
  EXPECT_EQ(deadline_after(5, -10ns), 5u);
  EXPECT_EQ(deadline_after(UINT64_MAX - 3, 10ns), UINT64_MAX);
  EXPECT_EQ(remaining(15, 5), 10ns);
  EXPECT_EQ(remaining(15, 15), 0ns);
  // A passed deadline gives zero; the unsigned 15 - 20 would otherwise wrap to a huge wait.
  EXPECT_EQ(remaining(15, 20), 0ns);
  // Nanoseconds are counted in a signed 64-bit number here, so the result is capped at INT64_MAX.
  EXPECT_EQ(remaining(UINT64_MAX, 0).count(), INT64_MAX);
}

}  // namespace
