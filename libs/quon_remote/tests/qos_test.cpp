#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quon_remote/qos.hpp"

namespace {

using quon_remote::qos::Pacer;
using quon_remote::qos::Sent;

// The application's settings: 12 Mbit/s to start, between 1 and 40 Mbit/s, 60 frames a second.
Pacer session() { return Pacer(12'000'000, 1'000'000, 40'000'000, 60); }

std::vector<uint32_t> queued(const Pacer& p, uint32_t display) {
  std::vector<uint32_t> seqs;
  for (const Sent& s : p.displays.at(display).sent) seqs.push_back(s.seq);
  return seqs;
}

TEST(Pacer, StartsFromTheSettings) {
  const Pacer p = session();
  EXPECT_EQ(p.rate_bps, 12'000'000);
  EXPECT_EQ(p.min_bps, 1'000'000u);
  EXPECT_EQ(p.max_bps, 40'000'000u);
  EXPECT_EQ(p.fps, 60);
  EXPECT_FALSE(p.min_rtt_us);
  EXPECT_FALSE(p.window_min_us);
  EXPECT_TRUE(p.displays.empty());
  EXPECT_EQ(p.queue_delay_us, 0);
  EXPECT_EQ(p.window_start_us, 0u);
  EXPECT_EQ(p.last_step_us, 0u);
}

TEST(Pacer, AckForAnUnknownDisplayChangesNothing) {
  Pacer p = session();
  p.add_display(1, 2);
  p.on_sent(1, 7, 1'000'000, 990'000);
  p.on_ack(9, 7, 5'000'000);  // far past a rate step, and with the seq display 1 has queued
  EXPECT_EQ(p.rate_bps, 12'000'000);
  EXPECT_EQ(p.last_step_us, 0u);
  EXPECT_FALSE(p.min_rtt_us);
  EXPECT_EQ(p.in_flight(1), 1u);
}

TEST(Pacer, AckPopsInWrappingOrderAndSamplesTheMatchingSend) {
  Pacer p = session();
  p.add_display(1, 2);
  const uint32_t seqs[] = {4'294'967'294u, 4'294'967'295u, 0, 1};
  for (uint32_t k = 0; k < 4; ++k) p.on_sent(1, seqs[k], 1'000'000 + k * 1'000, std::nullopt);

  Pacer b = p;
  b.on_ack(1, 4'294'967'295u, 1'031'000);  // the second send went at 1,001,000
  EXPECT_EQ(queued(b, 1), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(b.min_rtt_us, 30'000u);

  Pacer half = p;  // half the sequence space minus one counts as before; half exactly as after
  half.on_ack(1, 4'294'967'294u + 0x7FFF'FFFEu, 1'050'000);
  EXPECT_TRUE(queued(half, 1).empty());
  half = p;
  half.on_ack(1, 4'294'967'294u + 0x7FFF'FFFFu, 1'050'000);
  EXPECT_EQ(queued(half, 1).size(), 4u);

  p.on_ack(1, 1, 1'043'000);  // the send of 1 went at 1,003,000
  EXPECT_TRUE(queued(p, 1).empty());
  EXPECT_EQ(p.min_rtt_us, 40'000u);
  EXPECT_EQ(p.window_min_us, 40'000u);
  EXPECT_EQ(p.window_start_us, 1'043'000u);
}

TEST(Pacer, AckOfASeqNotQueuedDropsOlderSendsWithoutASampleButStillSteps) {
  Pacer p = session();
  p.add_display(1, 2);
  for (uint32_t s : {10u, 11u, 13u}) p.on_sent(1, s, 100'000, std::nullopt);
  p.on_ack(1, 12, 300'000);
  EXPECT_EQ(queued(p, 1), (std::vector<uint32_t>{13}));
  EXPECT_FALSE(p.min_rtt_us);
  EXPECT_FALSE(p.window_min_us);
  EXPECT_EQ(p.last_step_us, 300'000u);  // the step ran: no delay, so the rate rose
  EXPECT_DOUBLE_EQ(p.rate_bps, 12'000'000 * 1.0194265469082735);
  // A repeated acknowledgement of a send already gone gives no sample either.
  p.on_ack(1, 12, 400'000);
  EXPECT_FALSE(p.min_rtt_us);
}

TEST(Pacer, WhenSeveralQueuedSendsMatchTheLastPoppedGivesTheSample) {
  Pacer p = session();
  p.add_display(1, 2);
  p.on_sent(1, 5, 100'000, std::nullopt);
  p.on_sent(1, 5, 130'000, std::nullopt);
  p.on_ack(1, 5, 150'000);
  EXPECT_EQ(p.min_rtt_us, 20'000u);
  // A send time after the acknowledgement counts as a round trip of 0.
  p.on_sent(1, 6, 200'000, std::nullopt);
  p.on_ack(1, 6, 190'000);
  EXPECT_EQ(p.min_rtt_us, 0u);
}

// One send and its acknowledgement `rtt` later, the acknowledgement arriving at `now`.
void round_trip(Pacer& p, uint32_t& seq, uint64_t now, uint64_t rtt) {
  p.on_sent(1, seq, now - rtt, std::nullopt);
  p.on_ack(1, seq, now);
  ++seq;
}

TEST(Pacer, BaseRttFollowsTenSecondWindows) {
  Pacer p = session();
  p.add_display(1, 2);
  uint32_t seq = 0;
  const uint64_t t0 = 1'000'000;
  const uint64_t t = t0 + 3'000'000;  // 30 ms round trips until here, 40 ms after
  for (uint64_t now = t0; now < t0 + 25'000'000; now += 50'000) {
    round_trip(p, seq, now, now < t ? 30'000 : 40'000);
    // The first window runs from the first sample (t0); the window in which t falls and the whole next
    // window keep 30 ms; the first sample after that next window has lasted ten seconds brings 40 ms.
    const uint64_t expected = now < t0 + 20'000'000 ? 30'000 : 40'000;
    ASSERT_EQ(p.min_rtt_us, expected) << "at " << now;
  }
  EXPECT_EQ(p.window_start_us, t0 + 20'000'000);
}

TEST(Pacer, QueueingDelayRisesFastAndFallsSlowly) {
  Pacer p = session();
  p.add_display(1, 2);
  uint32_t seq = 0;
  round_trip(p, seq, 1'000'000, 30'000);  // the base
  EXPECT_EQ(p.queue_delay_us, 0);
  round_trip(p, seq, 1'010'000, 50'000);
  EXPECT_DOUBLE_EQ(p.queue_delay_us, 10'000);
  round_trip(p, seq, 1'020'000, 50'000);
  EXPECT_DOUBLE_EQ(p.queue_delay_us, 15'000);
  round_trip(p, seq, 1'030'000, 30'000);
  EXPECT_DOUBLE_EQ(p.queue_delay_us, 13'500);
}

TEST(Pacer, RateStepsEveryQuarterSecondWithinFloorAndCap) {
  struct Case {
    double delay_us;
    double factor;  // per step, before the floor or cap
  };
  const Case cases[] = {
      {20'000, 0.85},  // high: down 15%
      {12'501, 0.85},
      {12'500, 1.0},  // both ends of the middle band hold
      {10'000, 1.0},
      {6'250, 1.0},
      {6'249, 1.0194265469082735},  // low: up about 1.94%
      {3'000, 1.0194265469082735},
  };
  for (const Case& c : cases) {
    Pacer p = session();
    p.add_display(1, 2);
    p.queue_delay_us = c.delay_us;
    double expected = 12'000'000;
    for (uint64_t k = 1; k <= 200; ++k) {
      const uint64_t now = k * 250'000;
      p.on_ack(1, 0, now - 1);  // inside the quarter second: no step
      ASSERT_DOUBLE_EQ(p.rate_bps, expected) << c.delay_us << " at step " << k;
      p.on_ack(1, 0, now);
      expected = std::min(std::max(expected * c.factor, 1'000'000.0), 40'000'000.0);
      ASSERT_DOUBLE_EQ(p.rate_bps, expected) << c.delay_us << " at step " << k;
    }
    const double settled = c.factor < 1 ? 1'000'000 : (c.factor > 1 ? 40'000'000 : 12'000'000);
    EXPECT_EQ(p.rate_bps, settled) << c.delay_us;
  }
}

TEST(Pacer, AClockGoingBackDoesNotStep) {
  Pacer p = session();
  p.add_display(1, 2);
  p.on_ack(1, 0, 1'000'000);
  const double rate = p.rate_bps;
  p.on_ack(1, 0, 500'000);
  EXPECT_EQ(p.rate_bps, rate);
  EXPECT_EQ(p.last_step_us, 1'000'000u);
}

TEST(Pacer, SharesFollowKindsAndTheCursor) {
  Pacer p = session();
  p.add_display(1, 2);
  p.add_display(2, 2);
  EXPECT_EQ(p.display_bps(1), 6'000'000u);
  EXPECT_EQ(p.display_bps(2), 6'000'000u);

  p.set_kind(2, 1);
  EXPECT_EQ(p.display_bps(1), 9'600'000u);
  EXPECT_EQ(p.display_bps(2), 2'400'000u);

  p.host_cursor_on(2);  // the cursor weighs a background display as focused
  EXPECT_TRUE(p.displays.at(2).host_cursor);
  EXPECT_FALSE(p.displays.at(1).host_cursor);
  EXPECT_EQ(p.display_bps(1), 6'000'000u);
  EXPECT_EQ(p.display_bps(2), 6'000'000u);

  p.add_display(3, 0);  // off: no share and no dilution
  EXPECT_EQ(p.display_bps(3), 0u);
  EXPECT_EQ(p.display_bps(1), 6'000'000u);

  p.host_cursor_on(std::nullopt);
  EXPECT_EQ(p.display_bps(2), 2'400'000u);
  p.set_cursor(2, true);
  EXPECT_EQ(p.display_bps(2), 6'000'000u);

  EXPECT_EQ(p.display_bps(9), 0u);  // not in the map
  p.set_kind(1, 0);
  p.set_kind(2, 0);
  EXPECT_EQ(p.display_bps(1), 0u);  // total weight 0
  p.set_kind(9, 2);                 // ignored
  EXPECT_FALSE(p.displays.contains(9));
}

TEST(Pacer, ShareTruncatesAndSaturates) {
  Pacer p(10'000'001, 1, 4'294'967'295u, 60);
  p.add_display(1, 2);
  p.add_display(2, 2);
  p.add_display(3, 2);
  EXPECT_EQ(p.display_bps(1), 3'333'333u);  // 3,333,333.67 truncated
  p.rate_bps = 1e12;
  EXPECT_EQ(p.display_bps(1), 4'294'967'295u);
}

TEST(Pacer, FlightLimitFromTheBaseRttAndFrameRate) {
  struct Case {
    std::optional<uint64_t> min_rtt_us;
    uint8_t fps;
    uint8_t kind;
    size_t limit;
  };
  const Case cases[] = {
      {50'000, 60, 2, 6},        // ceil(50,000 / 16,666) = 4
      {std::nullopt, 60, 2, 4},  // 20 ms before any sample: ceil(20,000 / 16,666) = 2
      {1'000'000, 60, 2, 10},    // at most 8 + 2
      {16'666, 60, 1, 3},        // exactly one interval
      {16'667, 60, 1, 4},       {0, 60, 2, 2},      {50'000, 0, 2, 3},  // fps 0 or 1: one frame a second
      {50'000, 1, 2, 3},        {50'000, 60, 0, 3},                     // an off display: one frame a second
  };
  for (const Case& c : cases) {
    Pacer p(12'000'000, 1'000'000, 40'000'000, c.fps);
    p.add_display(1, c.kind);
    p.min_rtt_us = c.min_rtt_us;
    EXPECT_EQ(p.flight_limit(1), c.limit) << c.min_rtt_us.value_or(0) << " " << int{c.fps} << " " << int{c.kind};
  }
  Pacer p = session();
  EXPECT_EQ(p.flight_limit(5), 3u);  // not in the map
}

TEST(Pacer, GateHoldsWhileTheFlightIsFull) {
  Pacer p = session();
  p.add_display(1, 2);
  p.min_rtt_us = 50'000;  // limit 6
  for (uint32_t s = 0; s < 5; ++s) p.on_sent(1, s, 1'000, std::nullopt);
  EXPECT_EQ(p.in_flight(1), 5u);
  EXPECT_TRUE(p.can_send(1, 2'000));
  EXPECT_EQ(p.next_send_us(1), 0u);
  p.on_sent(1, 5, 1'000, std::nullopt);
  EXPECT_FALSE(p.can_send(1, 2'000));
  EXPECT_EQ(p.next_send_us(1), std::nullopt);
  p.clear_sent(1);
  EXPECT_EQ(p.in_flight(1), 0u);
  EXPECT_TRUE(p.can_send(1, 2'000));
  EXPECT_EQ(p.in_flight(7), 0u);
}

TEST(Pacer, FramesAreSpacedNineTenthsOfAnInterval) {
  Pacer p = session();
  p.add_display(1, 2);
  EXPECT_TRUE(p.can_send(1, 0));
  EXPECT_EQ(p.next_send_us(1), 0u);

  p.on_sent(1, 1, 1'002'000, 1'000'000);  // a frame captured at 1,000,000
  EXPECT_EQ(p.displays.at(1).last_frame_us, 1'000'000u);
  EXPECT_EQ(p.next_send_us(1), 1'015'000u);
  EXPECT_FALSE(p.can_send(1, 1'014'999));
  EXPECT_TRUE(p.can_send(1, 1'015'000));
  EXPECT_FALSE(p.can_send(1, 999'000));  // before the capture: 0 elapsed

  p.on_sent(1, 2, 1'020'000, std::nullopt);  // a tile batch keeps the frame time
  EXPECT_EQ(p.displays.at(1).last_frame_us, 1'000'000u);

  // Clearing the queue and the cursor keep the frame time and the kind.
  p.set_cursor(1, true);
  p.clear_sent(1);
  EXPECT_EQ(p.displays.at(1).last_frame_us, 1'000'000u);
  EXPECT_TRUE(p.displays.at(1).host_cursor);
  EXPECT_EQ(p.displays.at(1).kind, 2);

  p.set_kind(1, 0);
  EXPECT_FALSE(p.can_send(1, 2'000'000));
  EXPECT_EQ(p.next_send_us(1), std::nullopt);
  EXPECT_FALSE(p.can_send(2, 2'000'000));
  EXPECT_EQ(p.next_send_us(2), std::nullopt);

  Pacer still(12'000'000, 1'000'000, 40'000'000, 0);  // fps 0: never
  still.add_display(1, 2);
  EXPECT_FALSE(still.can_send(1, 0));
  EXPECT_EQ(still.next_send_us(1), std::nullopt);
}

TEST(Pacer, DisplaysComeAndGo) {
  Pacer p = session();
  p.add_display(1, 1);
  p.on_sent(1, 1, 10, 5);
  p.set_cursor(1, true);
  p.add_display(1, 2);  // a fresh entry replaces the old one
  const auto& d = p.displays.at(1);
  EXPECT_EQ(d.kind, 2);
  EXPECT_TRUE(d.sent.empty());
  EXPECT_FALSE(d.last_frame_us);
  EXPECT_FALSE(d.host_cursor);

  p.on_sent(4, 1, 10, 5);  // not in the map: ignored
  EXPECT_FALSE(p.displays.contains(4));
  p.clear_sent(4);
  p.set_cursor(4, true);
  EXPECT_FALSE(p.displays.contains(4));

  p.remove_display(1);
  p.remove_display(1);
  EXPECT_TRUE(p.displays.empty());
}

}  // namespace
