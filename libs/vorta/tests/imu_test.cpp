/*
 * Feeds hand-built sensor reports to ImuDecoder and to the free parsers in vorta::imu, and
 * compares the samples with values worked out from the raw numbers. The vt builders make a valid
 * report; tests then change bytes or cut the length to reach one refusal at a time. Most tests go
 * through feed(), which uses a fresh decoder. Those on paired halves and on tilt keep one decoder,
 * because its answer depends on the reports before. The NetStream tests cover framed bytes from a
 * stream, where scan() also tells how many bytes the caller may drop.
 */
#include "vorta/imu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "vorta/hid.hpp"
#include "vorta/testing/imu_reports.hpp"

namespace {

namespace vt = vorta::testing;
using vorta::hid::ImuDecoder;
using vorta::imu::IMUSample;
using vorta::profiles::ImuFamily;
using vt::F3;
using vt::Report;

constexpr double kImuDeg = 0.017453292;
constexpr float kImuNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kImuInf = std::numeric_limits<float>::infinity();

// The tolerance is 2e-6 absolute for values up to 1 and relative above that, so 9.81 may be off by
// about 2e-5. That leaves room for float rounding but not for a wrong scale such as 9.80665 in
// place of 9.81.
void expect_near3(const std::array<float, 3>& got, const std::array<double, 3>& want, const char* what) {
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], want[i], 2e-6 * std::max(1.0, std::abs(want[i]))) << what << "[" << i << "]";
}

// The time must match exactly, while the other fields get a tolerance. A failed ASSERT_TRUE leaves
// only this helper, before the empty optional is read; the calling test goes on. Without a `temp`
// argument the sample must carry a temperature of 0.
void expect_sample(const std::optional<IMUSample>& s, uint64_t t, std::array<double, 3> gyro,
                   std::array<double, 3> accel, double temp = 0) {
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->t, t);
  expect_near3(s->gyro, gyro, "gyro");
  expect_near3(s->accel, accel, "accel");
  EXPECT_NEAR(s->temp, temp, 1e-5 * std::max(1.0, std::abs(temp)));
}

// `family`: the IMU family's value, as the tables below give it.
std::optional<IMUSample> feed(uint8_t family, const Report& r) {
  // A new decoder for each call means no stored half or tilt carries over. The brace form also
  // takes numbers without a named family, as the test with 10 and 255 needs.
  ImuDecoder d(ImuFamily{family});
  return d.feed(r);
}

// --- The sanity rule ---

TEST(ImuSample, SanityRule) {
  struct Case {
    uint64_t t;
    F3 gyro, accel;
    bool ok;
  };
  // The limits apply to the length of the vector, not to single axes, and are inclusive: 60² + 80²
  // = 10000 gives 100, and 120² + 160² = 40000 gives 200. Zero acceleration is accepted, but a
  // zero time is refused even with plausible values.
  const Case cases[] = {
      {1, {0, 0, 0}, {0, 0, 0}, true},          {0, {0, 0, 0}, {0, 0, 9.8f}, false},
      {1, {60, 80, 0}, {0, 0, 0}, true},  // exactly 100 rad/s
      {1, {100, 0, 0}, {0, 0, 0}, true},        {1, {100.001f, 0, 0}, {0, 0, 0}, false},
      {1, {0, 0, 0}, {120, 0, 160}, true},  // exactly 200 m/s²
      {1, {0, 0, 0}, {0, -200.001f, 0}, false}, {1, {kImuNaN, 0, 0}, {0, 0, 0}, false},
      {1, {0, 0, 0}, {0, 0, kImuInf}, false},   {1, {0, -kImuInf, 0}, {0, 0, 0}, false},
      {1, {1e30f, 1e30f, 0}, {0, 0, 0}, false},  // squares overflow: still refused
  };
  for (const auto& c : cases) {
    IMUSample s{c.t, c.gyro, c.accel, 0};
    EXPECT_EQ(vorta::imu::is_sane(s), c.ok) << c.t << " " << c.gyro[0] << " " << c.accel[1];
  }
}

// --- One fixture per family ---

TEST(ImuDecoder, Family1SixteenBitSamples) {
  // With multiplier 1 and divisor 16 the raw rates 160, -320, 480 become 10, -20, 30 degrees per
  // second. The accelerations over 1000 become 1, -0.5 and 0 g.
  const Report r = vt::air_report(123456789, 1325, 1, 16, {160, -320, 480}, 1, 1000, {1000, -500, 0});
  // Degrees per second to rad/s, axes 0, 2, 1, negated; acceleration in g, negated.
  const auto want_gyro = std::array<double, 3>{-10 * kImuDeg, -30 * kImuDeg, 20 * kImuDeg};
  // The direct parser and the decoder must agree on the same bytes, which ties family 1 to this
  // parser.
  expect_sample(vorta::imu::air_parse_report(r), 123456789, want_gyro, {-9.81, 0, 4.905}, 1325 / 132.48 + 25);
  expect_sample(feed(1, r), 123456789, want_gyro, {-9.81, 0, 4.905}, 1325 / 132.48 + 25);
}

TEST(ImuDecoder, Family1TwentyFourBitSamplesAndLength) {
  // -8388608 is the lowest 24-bit signed value, so it checks the sign extension: over 1000000 it
  // is -8.388608 g, which moves to axis 1 and turns positive. The temperature of 25 is what the
  // formula of the 16-bit test gives for a raw 0.
  Report r = vt::air_wide_report(99, 1, 1000, {-100000, 200000, 300000}, 1, 1000000, {-1000000, 500000, -8388608});
  ASSERT_EQ(r.size(), 42u);
  expect_sample(feed(1, r), 99, {100 * kImuDeg, -300 * kImuDeg, -200 * kImuDeg}, {9.81, 9.81e-6 * 8388608, -4.905}, 25);
  // One byte less than 42 must fail. The 16-bit form needs 36, and six axis values with one more
  // byte each make up the difference.
  Report short_one(r.begin(), r.end() - 1);
  EXPECT_FALSE(feed(1, short_one));
}

TEST(ImuDecoder, Family1Refusals) {
  // The time is 5, so it fits in the byte at offset 4, and clearing that one byte in the table
  // below makes the whole time 0.
  const Report good = vt::air_report(5, 0, 1, 1, {1, 2, 3}, 1, 1000, {0, 0, 1000});
  ASSERT_TRUE(feed(1, good));
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"first byte", 0, 0x02},   {"width code 0", 1, 0},   {"width code 3", 1, 3},
      {"rate divisor 0", 14, 0}, {"acc divisor 0", 26, 0}, {"timestamp 0", 4, 0},
  };
  for (const auto& c : cases) {
    Report r = good;
    r[c.at] = c.value;
    // The divisors are four bytes wide. 1000 fills two of them, so clearing just one would leave a
    // divisor that is not zero and the report would still decode.
    if (c.at == 14 || c.at == 26) r[c.at + 1] = r[c.at + 2] = r[c.at + 3] = 0;
    EXPECT_FALSE(feed(1, r)) << c.what;
  }
  EXPECT_FALSE(feed(1, Report(good.begin(), good.begin() + 35))) << "36 bytes needed";
  EXPECT_TRUE(feed(1, Report(good.begin(), good.begin() + 36)));
  EXPECT_FALSE(feed(1, Report{0x01})) << "too short for the width code";
}

TEST(ImuDecoder, Family2) {
  // Family 2 keeps the axis order and the signs: 10000 / 1000 is 10 degrees per second on axis 0,
  // and -1000 / 1000 is -1 g on axis 2.
  const Report r = vt::light_report(42, 1, 1000, {10000, -20000, 0}, 1, 1000, {0, 0, -1000});
  expect_sample(feed(2, r), 42, {10 * kImuDeg, -20 * kImuDeg, 0}, {0, 0, -9.81});
  EXPECT_FALSE(feed(2, Report(r.begin(), r.begin() + 107)));
  EXPECT_TRUE(feed(2, Report(r.begin(), r.begin() + 108)));
  Report zero_div = r;
  // A zero divisor at offset 56 has to refuse the report before anything is divided by it.
  vt::put<uint32_t>(zero_div, 56, 0);
  EXPECT_FALSE(feed(2, zero_div));
  Report bad_lead = r;
  bad_lead[0] = 0;
  EXPECT_FALSE(feed(2, bad_lead));
}

TEST(ImuDecoder, Families3And4ShareTheFrameAndFamily4Flips) {
  // A count of 500 becomes 1'000'000'000, so one count is worth 2'000'000 ns. Rates are already in
  // rad/s, and g is 9.80665 here, not the 9.81 of families 1 and 2. Family 4 takes the axes in the
  // order 0, 2, 1 and negates them, so acceleration (0, -1, 0.5) g becomes (0, -0.5, 1) g.
  const Report r = vt::framed_report(500, {0.1f, 0.2f, 0.3f}, {0, -1, 0.5f});
  expect_sample(feed(3, r), 1'000'000'000, {0.1, 0.2, 0.3}, {0, -9.80665, 4.903325});
  expect_sample(feed(4, r), 1'000'000'000, {-0.1, -0.3, -0.2}, {0, -4.903325, 9.80665});
}

TEST(ImuDecoder, Families3And4Refusals) {
  const Report good = vt::framed_report(500, {0.1f, 0.2f, 0.3f}, {0, -1, 0.5f});
  Report wrong_sum = good;
  // One flipped bit without a new checksum makes the stored and the computed sum differ.
  wrong_sum[6] ^= 1;
  Report wrong_id = good;
  vt::put<uint16_t>(wrong_id, 2, 0x7308);
  Report wrong_magic = good;
  wrong_magic[0] = 0x11;
  Report n33 = good;
  vt::put<uint16_t>(n33, 4, 33);
  // The sum is made right again, so the length of 33 is left as the reason for the refusal.
  vt::fix_framed_checksum(n33);
  Report n_beyond = good;
  vt::put<uint16_t>(n_beyond, 4, 57);  // 8 + 57 > 64
  // This frame is well formed, but 101 rad/s is over the limit of 100: the sanity rule also runs
  // on decoded frames.
  Report insane = vt::framed_report(500, {101, 0, 0}, {0, 0, 1});
  const std::pair<const char*, Report> cases[] = {
      {"checksum", wrong_sum}, {"message id", wrong_id}, {"magic", wrong_magic},  {"n = 33", n33},
      {"n beyond", n_beyond},  {"rate 101", insane},     {"short", Report(7, 0)},
  };
  for (const auto& [what, r] : cases) {
    EXPECT_FALSE(feed(3, r)) << what;
    EXPECT_FALSE(feed(4, r)) << what;
  }
  // A longer payload is fine as long as it is summed whole.
  Report n40 = good;
  vt::put<uint16_t>(n40, 4, 40);
  // The payload starts at byte 8, so 40 bytes reach to byte 47 and byte 45 counts towards the sum.
  n40[45] = 0x7F;
  vt::fix_framed_checksum(n40);
  EXPECT_TRUE(feed(3, n40));
}

TEST(ImuDecoder, Family6CompleteSample) {
  // The builder takes acceleration before rate. Axes 1 and 2 change sign, and the time passes
  // through unscaled, unlike that of the halves in the next test.
  const Report r = vt::family6_sample(5000, {0.5f, 9.8f, -0.25f}, {0.1f, 0.2f, -0.3f});
  expect_sample(feed(6, r), 5000, {0.1, -0.2, 0.3}, {0.5, -9.8, 0.25});
  EXPECT_FALSE(feed(6, Report(r.begin(), r.begin() + 63)));
  Report other_kind = r;
  other_kind[0] = 0x12;
  EXPECT_FALSE(feed(6, other_kind));
}

TEST(ImuDecoder, Family6PairsHalvesByTimestamp) {
  ImuDecoder d(ImuFamily::Rokid);
  const F3 acc = {0.5f, 9.8f, -0.25f}, rate = {0.1f, 0.2f, -0.3f};
  // Sub-kind 1 carries acceleration and sub-kind 2 the rate. The values 1, 1, 1 would show up in
  // the sample below if this outdated half were paired by mistake.
  EXPECT_FALSE(d.feed(vt::family6_half(1, 5, {1, 1, 1})));
  EXPECT_FALSE(d.feed(vt::family6_half(2, 6, rate)));  // partner has another time: both stay stored
  ASSERT_TRUE(d.half_a && d.half_b);
  // The new half replaces the one of time 5 and meets the stored rate half of time 6. Halves count
  // microseconds, so 6 becomes 6000 ns.
  expect_sample(d.feed(vt::family6_half(1, 6, acc)), 6000, {0.1, -0.2, 0.3}, {0.5, -9.8, 0.25});
  EXPECT_FALSE(d.half_a || d.half_b);  // both cleared once paired
  // A half of an unknown sub-kind changes nothing.
  EXPECT_FALSE(d.feed(vt::family6_half(3, 7, rate)));
  EXPECT_FALSE(d.half_a || d.half_b);
  // A lost half is replaced by the next one of its sub-kind; the rate half may come first.
  EXPECT_FALSE(d.feed(vt::family6_half(2, 8, {9, 9, 9})));
  EXPECT_FALSE(d.feed(vt::family6_half(2, 9, rate)));
  expect_sample(d.feed(vt::family6_half(1, 9, acc)), 9000, {0.1, -0.2, 0.3}, {0.5, -9.8, 0.25});
  // Time in microseconds saturates when turned into nanoseconds.
  EXPECT_FALSE(d.feed(vt::family6_half(1, UINT64_MAX / 10, acc)));
  // UINT64_MAX / 10 times 1000 is about 100 times more than 64 bits hold. A wrapped product would
  // give a plausible but wrong time, so the result is held at the maximum.
  const auto s = d.feed(vt::family6_half(2, UINT64_MAX / 10, rate));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->t, UINT64_MAX);
  // An implausible pair is dropped, and its halves with it.
  EXPECT_FALSE(d.feed(vt::family6_half(1, 10, {300, 0, 0})));
  // The times match, so the pair is formed and then refused, as 300 m/s² is over the limit of 200.
  EXPECT_FALSE(d.feed(vt::family6_half(2, 10, rate)));
  EXPECT_FALSE(d.half_a || d.half_b);
}

TEST(ImuDecoder, Family7) {
  const Report r = vt::family7_report(777, {1000, 2000, -3000}, {100, -16384, 200});
  // These are rad/s and m/s² per raw count: 16384 * ka is about 9.81. For both sensors the output
  // is minus raw axis 1, then raw axis 2, then minus raw axis 0.
  const double kg = 0.0010642252, ka = 0.0005987549;
  expect_sample(feed(7, r), 777, {-kg * 2000, kg * -3000, -kg * 1000}, {ka * 16384, ka * 200, -ka * 100});
  EXPECT_FALSE(feed(7, Report(r.begin(), r.begin() + 99)));
}

TEST(ImuDecoder, Families8And9AxesAndTemperature) {
  const Report r = vt::ray_imu_report(12345, {0.1f, 9.8f, 0.2f}, {10, 20, 30}, 36.5f);
  // One count of the report's time is 100'000 ns.
  const uint64_t t = 12345ull * 100'000;
  expect_sample(feed(8, r), t, {10 * kImuDeg, -20 * kImuDeg, -30 * kImuDeg}, {0.1, -9.8, -0.2}, 36.5);
  // Family 9 gives the values of family 8 moved round by one place: (x, y, z) becomes (y, z, x).
  expect_sample(feed(9, r), t, {-20 * kImuDeg, -30 * kImuDeg, 10 * kImuDeg}, {-9.8, -0.2, 0.1}, 36.5);
  // A temperature that is not a number becomes 0 and the sample survives, whereas a NaN in a rate
  // or an acceleration refuses it.
  const Report hot = vt::ray_imu_report(12345, {0.1f, 9.8f, 0.2f}, {10, 20, 30}, kImuNaN);
  ASSERT_TRUE(feed(8, hot));
  EXPECT_EQ(feed(8, hot)->temp, 0.0f);
  EXPECT_FALSE(feed(8, Report(r.begin(), r.begin() + 55)));
  Report other = r;
  other[1] = 0x66;
  EXPECT_FALSE(feed(8, other));
  // Starting again from the good report leaves byte 0 as the only wrong one.
  other = r;
  other[0] = 0x98;
  EXPECT_FALSE(feed(9, other));
}

TEST(ImuDecoder, Family8StatusTiltsFamily9IgnoresIt) {
  const Report status = vt::ray_status_report('9');
  const Report r = vt::ray_imu_report(7, {0.1f, 9.8f, 0.2f}, {10, 20, 30}, 20);
  const double s = std::sin(-20 * kImuDeg), c = std::cos(-20 * kImuDeg);
  // Gives the expected vector: a turn by -20 degrees about axis 0, then family 8's sign change on
  // axes 1 and 2. Acceleration (0.1, 9.8, 0.2) turns into about (0.1, 9.277, -3.164) and ends as
  // (0.1, -9.277, 3.164). Changing the signs first would give another result.
  auto turned = [&](double x, double y, double z) {
    return std::array<double, 3>{x, -(y * c - z * s), -(y * s + z * c)};
  };

  ImuDecoder d8(ImuFamily::RayNeo);
  EXPECT_FALSE(d8.feed(status));
  ASSERT_TRUE(d8.tilt);
  expect_sample(d8.feed(r), 700'000, turned(10 * kImuDeg, 20 * kImuDeg, 30 * kImuDeg), turned(0.1, 9.8, 0.2), 20);
  // The tilt stays for later reports; ":" tilts the same; another sub-model clears it.
  expect_sample(d8.feed(r), 700'000, turned(10 * kImuDeg, 20 * kImuDeg, 30 * kImuDeg), turned(0.1, 9.8, 0.2), 20);
  EXPECT_FALSE(d8.feed(vt::ray_status_report('A')));
  EXPECT_FALSE(d8.tilt);
  EXPECT_FALSE(d8.feed(vt::ray_status_report(':')));
  EXPECT_TRUE(d8.tilt);
  // A status report with byte 8 set, or a short one, is not a status report: the tilt stays.
  EXPECT_FALSE(d8.feed(vt::ray_status_report('A', 1)));
  EXPECT_TRUE(d8.tilt);
  const Report short_status(status.begin(), status.begin() + 63);
  Report short_clear = short_status;
  // Byte 21 holds the sub-model. With 'A' there, a wrongly accepted short report would clear the
  // tilt and be noticed; with '9' the tilt would stay set either way.
  short_clear[21] = 'A';
  EXPECT_FALSE(d8.feed(short_clear));
  EXPECT_TRUE(d8.tilt);

  ImuDecoder d9(ImuFamily::RayNeoGt);
  EXPECT_TRUE(d9.variant_9);
  EXPECT_FALSE(d9.feed(status));
  EXPECT_FALSE(d9.tilt);
  // The expected values are those of family 9 without any turn, although a status report came
  // first.
  expect_sample(d9.feed(r), 700'000, {-20 * kImuDeg, -30 * kImuDeg, 10 * kImuDeg}, {-9.8, -0.2, 0.1}, 20);
}

TEST(ImuDecoder, TimestampZeroYieldsNothingInEveryFamily) {
  const std::pair<uint8_t, Report> zero_time[] = {
      {1, vt::air_report(0, 0, 1, 1, {1, 2, 3}, 1, 1000, {0, 0, 1000})},
      {2, vt::light_report(0, 1, 1000, {1, 2, 3}, 1, 1000, {0, 0, -1000})},
      {3, vt::framed_report(0, {0.1f, 0, 0}, {0, 0, 1})},
      {4, vt::framed_report(0, {0.1f, 0, 0}, {0, 0, 1})},
      {6, vt::family6_sample(0, {0, 0, 9.8f}, {0.1f, 0, 0})},
      {7, vt::family7_report(0, {1, 2, 3}, {1, 2, 3})},
      {8, vt::ray_imu_report(0, {0, 0, 9.8f}, {1, 2, 3}, 20)},
      {9, vt::ray_imu_report(0, {0, 0, 9.8f}, {1, 2, 3}, 20)},
  };
  for (const auto& [family, r] : zero_time) {
    EXPECT_FALSE(feed(family, r)) << int{family};
    Report later = r;
    // The same report with a time of one count decodes: only the time made it fail.
    switch (family) {
      case 1:
        later[4] = 1;
        break;
      case 2:
        later[44] = 1;
        break;
      case 3:
      case 4:
        later[12] = 1;
        // The time lies under the checksum, so without a new sum the frame would be refused for
        // the wrong reason.
        vt::fix_framed_checksum(later);
        break;
      case 6:
        later[1] = 1;
        break;
      case 7:
        later[44] = 1;
        break;
      default:
        later[40] = 1;
        break;
    }
    EXPECT_TRUE(feed(family, later)) << int{family};
  }
  ImuDecoder d(ImuFamily::Rokid);
  EXPECT_FALSE(d.feed(vt::family6_half(1, 0, {0, 0, 9.8f})));
  // Both halves carry time 0 and therefore match, yet the sample they form is refused for its
  // time.
  EXPECT_FALSE(d.feed(vt::family6_half(2, 0, {0.1f, 0, 0})));
}

TEST(ImuDecoder, Families0And5NeverAnswer) {
  const Report reports[] = {
      vt::air_report(1, 0, 1, 1, {1, 2, 3}, 1, 1000, {0, 0, 1000}),
      vt::light_report(1, 1, 1000, {1, 2, 3}, 1, 1000, {0, 0, -1000}),
      vt::framed_report(1, {0.1f, 0, 0}, {0, 0, 1}),
      vt::family6_sample(1, {0, 0, 9.8f}, {0.1f, 0, 0}),
      vt::family7_report(1, {1, 2, 3}, {1, 2, 3}),
      vt::ray_imu_report(1, {0, 0, 9.8f}, {1, 2, 3}, 20),
  };
  // 10 and 255 stand for family numbers without a decoder. They must stay silent like 0 and 5,
  // even on reports that are valid for other families.
  for (uint8_t family : {0, 5, 10, 255}) {
    ImuDecoder d(ImuFamily{family});
    for (const auto& r : reports) EXPECT_FALSE(d.feed(r)) << int{family};
  }
}

TEST(ImuDecoder, FeedAllocatesNothing) {
  const std::pair<uint8_t, Report> reports[] = {
      {1, vt::air_report(1, 0, 1, 1, {1, 2, 3}, 1, 1000, {0, 0, 1000})},
      {1, vt::air_wide_report(1, 1, 1000, {1, 2, 3}, 1, 1000, {0, 0, 1000})},
      {2, vt::light_report(1, 1, 1000, {1, 2, 3}, 1, 1000, {0, 0, -1000})},
      {3, vt::framed_report(1, {0.1f, 0, 0}, {0, 0, 1})},
      {4, vt::framed_report(1, {0.1f, 0, 0}, {0, 0, 1})},
      {5, vt::framed_report(1, {0.1f, 0, 0}, {0, 0, 1})},
      {6, vt::family6_sample(1, {0, 0, 9.8f}, {0.1f, 0, 0})},
      {6, vt::family6_half(1, 4, {0, 0, 9.8f})},
      {6, vt::family6_half(2, 4, {0.1f, 0, 0})},
      {7, vt::family7_report(1, {1, 2, 3}, {1, 2, 3})},
      {8, vt::ray_status_report('9')},
      {8, vt::ray_imu_report(1, {0, 0, 9.8f}, {1, 2, 3}, 20)},
      {9, vt::ray_imu_report(1, {0, 0, 9.8f}, {1, 2, 3}, 20)},
  };
  // The index equals the family number, as the loop below relies on. The decoders are built before
  // counting starts and live through all rounds, so stored halves and the tilt are covered too.
  ImuDecoder decoders[] = {ImuDecoder(ImuFamily{0}), ImuDecoder(ImuFamily{1}), ImuDecoder(ImuFamily{2}),
                           ImuDecoder(ImuFamily{3}), ImuDecoder(ImuFamily{4}), ImuDecoder(ImuFamily{5}),
                           ImuDecoder(ImuFamily{6}), ImuDecoder(ImuFamily{7}), ImuDecoder(ImuFamily{8}),
                           ImuDecoder(ImuFamily{9})};
  // The counter sees this thread's allocations.
  const uint64_t probe = base::testing::allocation_count();
  std::vector<uint8_t> v(100);
  // Makes the buffer look used, so that the compiler can't drop the allocation. The probe must
  // count exactly 1; otherwise a counter that sees nothing would let the check for 0 pass.
  asm volatile("" : : "r"(v.data()) : "memory");
  ASSERT_EQ(base::testing::allocation_count() - probe, 1u);

  // Samples are only counted inside the measured loop and checked after it. Of the 13 reports 10
  // answer in each round, and the halves pair afresh each time because pairing clears them.
  size_t samples = 0;
  const uint64_t before = base::testing::allocation_count();
  for (int round = 0; round < 3; ++round)
    for (const auto& [family, r] : reports)
      if (decoders[family].feed(r)) ++samples;
  EXPECT_EQ(base::testing::allocation_count() - before, 0u);
  // Every report answers but family 5's, the family-6 half that waits for its partner and the status report.
  EXPECT_EQ(samples, 3u * 10);
}

// --- The network stream ---

const vorta::profiles::NetImuLayout& imu_layout() {
  // The static copy outlives the call, so the returned reference to its member stays valid.
  static const auto p = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne);
  return p.net_imu;
}

Report concat(std::initializer_list<Report> chunks) {
  Report out;
  for (const auto& p : chunks) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NetStream, ParseBody) {
  const Report f = vt::net_frame(0x28, 1234, 11, {0.1f, -0.2f, 0.3f}, {0, -9.8f, 0.5f}, 31.5f);
  // The body starts after a 6-byte head. Its first 68 bytes are enough for a sample, as the next
  // checks show, and values are taken over without a change of axes or scale.
  const std::span<const uint8_t> body = std::span(f).subspan(6);
  expect_sample(vorta::imu::parse_body(body, imu_layout()), 1234, {0.1, -0.2, 0.3}, {0, -9.8, 0.5}, 31.5);
  EXPECT_TRUE(vorta::imu::parse_body(body.first(68), imu_layout()));
  EXPECT_FALSE(vorta::imu::parse_body(body.first(67), imu_layout()));

  const Report wrong_kind = vt::net_frame(0x28, 1234, 12, {0.1f, 0, 0}, {0, 0, 9.8f}, 20);
  EXPECT_FALSE(vorta::imu::parse_body(std::span(wrong_kind).subspan(6), imu_layout()));
  const Report nan_temp = vt::net_frame(0x28, 1234, 11, {0.1f, 0, 0}, {0, 0, 9.8f}, kImuNaN);
  EXPECT_EQ(vorta::imu::parse_body(std::span(nan_temp).subspan(6), imu_layout())->temp, 0.0f);
  const Report insane = vt::net_frame(0x28, 1234, 11, {0.1f, kImuInf, 0}, {0, 0, 9.8f}, 20);
  EXPECT_FALSE(vorta::imu::parse_body(std::span(insane).subspan(6), imu_layout()));
}

TEST(NetStream, ScanTwoFramesAndATornTail) {
  const Report a = vt::net_frame(0x28, 100, 11, {0.1f, 0, 0}, {0, 0, 9.8f}, 20);
  // 0x27 as the first byte starts a frame just as 0x28 does.
  const Report b = vt::net_frame(0x27, 200, 11, {0.2f, 0, 0}, {0, 0, 9.8f}, 21);
  const Report c = vt::net_frame(0x28, 300, 11, {0.3f, 0, 0}, {0, 0, 9.8f}, 22);
  const Report buf = concat({a, b, Report(c.begin(), c.begin() + 10)});
  const auto res = vorta::imu::scan(buf, imu_layout());
  ASSERT_EQ(res.samples.size(), 2u);
  EXPECT_EQ(res.samples[0].t, 100u);
  EXPECT_EQ(res.samples[1].t, 200u);
  EXPECT_EQ(res.samples[1].temp, 21.0f);
  // A whole frame has 134 bytes, so two make 268. The 10 bytes of the third are not consumed,
  // though its head is complete.
  EXPECT_EQ(res.consumed, 268u);

  // The caller keeps the tail, appends the rest of the frame and scans again.
  Report next(buf.begin() + static_cast<ptrdiff_t>(res.consumed), buf.end());
  next.insert(next.end(), c.begin() + 10, c.end());
  const auto res2 = vorta::imu::scan(next, imu_layout());
  ASSERT_EQ(res2.samples.size(), 1u);
  EXPECT_EQ(res2.samples[0].t, 300u);
  EXPECT_EQ(res2.consumed, 134u);
}

TEST(NetStream, ScanSkipsGarbageAndRefusedFrames) {
  const Report a = vt::net_frame(0x28, 100, 11, {0.1f, 0, 0}, {0, 0, 9.8f}, 20);
  const Report b = vt::net_frame(0x27, 200, 11, {0.2f, 0, 0}, {0, 0, 9.8f}, 21);
  const Report other_kind = vt::net_frame(0x28, 150, 12, {0.1f, 0, 0}, {0, 0, 9.8f}, 20);
  Report bad_len = a;
  // The length is big-endian at offset 2. 127 is one less than the 128 body bytes that follow the
  // head in a frame of 134.
  base::store_be<uint32_t>(bad_len.data() + 2, 127);

  // A garbage byte before the first frame is skipped one byte at a time.
  auto res = vorta::imu::scan(concat({Report{0x00}, a, b}), imu_layout());
  EXPECT_EQ(res.samples.size(), 2u);
  // One garbage byte and two frames: 1 + 2 * 134 = 269.
  EXPECT_EQ(res.consumed, 269u);

  // A frame whose body is refused is skipped whole (its body is not searched for frames).
  Report hidden = other_kind;
  // Plants a valid head inside the refused body. A walk that searched there would take bytes 20 to
  // 153 as a frame and run over the start of `b` at 134, losing its sample.
  std::copy(a.begin(), a.begin() + 6, hidden.begin() + 20);
  res = vorta::imu::scan(concat({hidden, b}), imu_layout());
  ASSERT_EQ(res.samples.size(), 1u);
  EXPECT_EQ(res.samples[0].t, 200u);
  EXPECT_EQ(res.consumed, 268u);

  // A head with the wrong length is not a frame: the walk moves on by one byte and finds the next frame.
  res = vorta::imu::scan(concat({Report(bad_len.begin(), bad_len.begin() + 6), a}), imu_layout());
  ASSERT_EQ(res.samples.size(), 1u);
  // Six single steps over the bad head and one frame of 134 bytes give 140.
  EXPECT_EQ(res.consumed, 140u);

  // Nothing but garbage: the walk stops where a whole frame no longer fits.
  res = vorta::imu::scan(Report(140, 0xEE), imu_layout());
  EXPECT_TRUE(res.samples.empty());
  // In 140 bytes a frame of 134 can start at offsets 0 to 6, so seven bytes are given up and the
  // last 133 kept, since a frame may still begin there. With 133 bytes or none, nothing is
  // consumed.
  EXPECT_EQ(res.consumed, 7u);
  res = vorta::imu::scan(Report(133, 0xEE), imu_layout());
  EXPECT_EQ(res.consumed, 0u);
  res = vorta::imu::scan({}, imu_layout());
  EXPECT_EQ(res.consumed, 0u);
}

}  // namespace
