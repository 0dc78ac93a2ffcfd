/*
 * Checks how the settings of a pair of glasses are read and written as frames. A control's profile
 * record gives the probe frames, a reply is folded into a ControlState, and a set frame is built
 * from the record, that state and a wanted value. The range held in the state decides whether a
 * value can be sent and how it is clamped. Records come from the profile table through record(),
 * and the tests share no state, so they may run in any order.
 */
#include "vorta/display_controls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vorta/profiles.hpp"
#include "vorta/testing/control_payloads.hpp"
#include "vorta/wire.hpp"

namespace {

using vorta::display_controls::apply_reply;
using vorta::display_controls::ControlId;
using vorta::display_controls::ControlKind;
using vorta::display_controls::ControlState;
using vorta::display_controls::probe_frames;
using vorta::display_controls::ProbeKind;
using vorta::display_controls::set_frame;
using vorta::profiles::ControlProps;
using vorta::profiles::Model;
using vorta::testing::floats_payload;
using vorta::testing::number_payload;
using Bytes = std::vector<uint8_t>;

constexpr float kControlsNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kControlsInf = std::numeric_limits<float>::infinity();

// The network models' record of one control.
ControlProps record(ControlId id) {
  for (const auto& r : vorta::profiles::profile_for(Model::XrealOne).control_props)
    if (vorta::display_controls::control_of(r) == id) return r;
  ADD_FAILURE() << "no record";
  return {};
}

TEST(DisplayControls, NamesAndKinds) {
  const struct {
    const char* name;
    ControlId id;
  } names[] = {
      {"brightness", ControlId::Brightness},
      {"dimmer", ControlId::Dimmer},
      {"colorTemperature", ControlId::ColorTemperature},
      {"screenDistance", ControlId::ScreenDistance},
      {"screenSize", ControlId::ScreenSize},
      {"frameRateBoost", ControlId::FrameRateBoost},
      {"Brightness", ControlId::Unknown},
      {"brightness ", ControlId::Unknown},
      {"", ControlId::Unknown},
  };
  for (const auto& n : names) {
    EXPECT_EQ(ControlId::from_name(n.name), n.id) << n.name;
    if (n.id != ControlId::Unknown) {
      EXPECT_EQ(n.id.name(), n.name);
    }
  }
  // The underlying numbers are pinned too, since a reordered enum would still pass the name checks
  // above.
  EXPECT_EQ(static_cast<uint8_t>(ControlId::from_name("screenSize")), 4);
  EXPECT_EQ(static_cast<uint8_t>(ControlId::from_name("Brightness")), 255);
  EXPECT_EQ(ControlId(ControlId::Unknown).name(), "");
  EXPECT_EQ(ControlId::of(6), ControlId::Unknown);

  EXPECT_EQ(name(ControlKind::Level), "level");
  EXPECT_EQ(name(ControlKind::Meters), "meters");
  EXPECT_EQ(name(ControlKind::Factor), "factor");
  EXPECT_EQ(name(ControlKind::Toggle), "toggle");
  EXPECT_EQ(name(static_cast<ControlKind>(4)), "");
}

TEST(DisplayControls, ProbeFrames) {
  using Frames = std::vector<std::pair<ProbeKind, Bytes>>;
  // A frame is the property id (0x271A is 10010), the length of what follows (6), the request id
  // with its top bit set (7 becomes 0x80000007) and the payload; the header numbers are
  // big-endian. The second probe takes the next request id, 8.
  EXPECT_EQ(probe_frames(record(ControlId::Brightness), 7),
            (Frames{{ProbeKind::Count, {0x27, 0x1A, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x07, 0x18, 0x00}},
                    {ProbeKind::Value, {0x27, 0x1B, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x08, 0x18, 0x00}}}));
  // A toggle is probed for its value only; apply_reply fills in its range of 0 to 1.
  EXPECT_EQ(probe_frames(record(ControlId::FrameRateBoost), 7),
            (Frames{{ProbeKind::Value, {0x28, 0x70, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x07, 0x18, 0x00}}}));
  // screenSize: its range (10396 = 0x289C), then its value; the request id wraps at 2^32.
  EXPECT_EQ(probe_frames(record(ControlId::ScreenSize), 0xFFFF'FFFF),
            (Frames{{ProbeKind::Range, {0x28, 0x9C, 0x00, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x18, 0x00}},
                    {ProbeKind::Value, {0x28, 0x9D, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x18, 0x00}}}));
}

// An unusable reply must return false and leave the state untouched. A usable one writes only the
// fields its probe covers, except that a toggle's value also sets its range.
TEST(DisplayControls, ApplyReply) {
  struct Case {
    const char* name;
    ControlId control;
    ProbeKind probe;
    Bytes payload;
    ControlState before;
    bool changed;
    ControlState after;
  };
  const ControlState fresh;
  // Three different values, so that a row shows which of value, minimum and maximum a reply
  // overwrote.
  const ControlState known{2.0f, -1.0f, 3.0f};
  // A count of 10 means steps 0 to 9, so the maximum becomes 9, while a count of 0 has no last
  // step and changes nothing. A range reply with one float moves only the minimum, and a third
  // float is ignored. A level with an empty body reads as 0, and a toggle of 5 is stored as 1.
  const Case cases[] = {
      {"count 10", ControlId::Brightness, ProbeKind::Count, number_payload(10), fresh, true, {{}, 0.0f, 9.0f}},
      {"count 0", ControlId::Brightness, ProbeKind::Count, number_payload(0), known, false, known},
      {"count unreadable", ControlId::Brightness, ProbeKind::Count, {0x12}, known, false, known},
      {"range of one float",
       ControlId::ScreenSize,
       ProbeKind::Range,
       floats_payload({0.5f}),
       known,
       true,
       {2.0f, 0.5f, 3.0f}},
      {"range of three",
       ControlId::ScreenSize,
       ProbeKind::Range,
       floats_payload({0.5f, 2.0f, 9.0f}),
       fresh,
       true,
       {{}, 0.5f, 2.0f}},
      {"range empty", ControlId::ScreenSize, ProbeKind::Range, number_payload(3), known, false, known},
      {"meters",
       ControlId::ScreenDistance,
       ProbeKind::Value,
       floats_payload({1.25f, 7.0f}),
       known,
       true,
       {1.25f, -1.0f, 3.0f}},
      {"factor without floats", ControlId::ScreenSize, ProbeKind::Value, number_payload(1), known, false, known},
      {"level", ControlId::Brightness, ProbeKind::Value, number_payload(6), fresh, true, {6.0f, {}, {}}},
      {"level with an empty body reads 0",
       ControlId::Brightness,
       ProbeKind::Value,
       {0x22, 0x00},
       known,
       true,
       {0.0f, -1.0f, 3.0f}},
      {"level unreadable",
       ControlId::ColorTemperature,
       ProbeKind::Value,
       {0x22, 0x02, 0x18, 0x01},
       known,
       false,
       known},
      {"toggle of 5", ControlId::FrameRateBoost, ProbeKind::Value, number_payload(5), fresh, true, {1.0f, 0.0f, 1.0f}},
      {"toggle of 0", ControlId::FrameRateBoost, ProbeKind::Value, number_payload(0), known, true, {0.0f, 0.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlState s = c.before;
    EXPECT_EQ(apply_reply(record(c.control), s, c.probe, c.payload), c.changed);
    EXPECT_EQ(s, c.after);
  }
}

TEST(DisplayControls, SetFrameGoldenBytes) {
  const auto brightness = record(ControlId::Brightness);
  const ControlState steps{{}, 0.0f, 9.0f};
  // 4.5 rounds to 5, the last byte. The length 8 covers four bytes of request id and four of
  // payload.
  EXPECT_EQ(set_frame(brightness, steps, 11, 4.5f),
            (Bytes{0x27, 0x1C, 0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x00, 0x0B, 0x1A, 0x02, 0x08, 0x05}));
  const auto high = set_frame(brightness, steps, 11, 12.0f);
  ASSERT_TRUE(high);
  // The first 10 bytes are the header: two of property id, four of length and four of request id.
  EXPECT_EQ(Bytes(high->begin() + 10, high->end()), (Bytes{0x1A, 0x02, 0x08, 0x09}));
  // Both ends of the range must be known; with either one missing no frame comes back.
  EXPECT_FALSE(set_frame(brightness, ControlState{{}, 0.0f, {}}, 11, 4.0f));
  EXPECT_FALSE(set_frame(brightness, ControlState{{}, {}, 9.0f}, 11, 4.0f));

  const auto size = set_frame(record(ControlId::ScreenSize), ControlState{{}, 0.5f, 2.0f}, 3, 1.0f);
  ASSERT_TRUE(size);
  // 1.0 is 0x3F800000 as a 32-bit float and is sent low byte first, unlike the header numbers.
  EXPECT_EQ(*size, (Bytes{0x28, 0x9E, 0x00, 0x00, 0x00, 0x0B, 0x80, 0x00, 0x00, 0x03, 0x1A, 0x05, 0x0D, 0x00, 0x00,
                          0x80, 0x3F}));
  // Clamped to the range before it is encoded, as f32 for meters.
  const auto near = set_frame(record(ControlId::ScreenDistance), ControlState{{}, 1.0f, 4.0f}, 3, 0.25f);
  ASSERT_TRUE(near);
  EXPECT_EQ(Bytes(near->begin() + 10, near->end()), vorta::wire::encode_field3_f32(1.0f));
}

// The range comes from the glasses and the value from the UI: a range that is not one, or a value that is not
// a number, gives no frame; integer steps saturate.
TEST(DisplayControls, SetFrameRefusesBadRangesAndValuesAndSaturates) {
  const auto brightness = record(ControlId::Brightness);
  const auto distance = record(ControlId::ScreenDistance);
  const struct {
    const char* name;
    ControlState state;
    float value;
  } refused[] = {
      {"min above max", {{}, 9.0f, 0.0f}, 4.0f},          {"NaN min", {{}, kControlsNaN, 9.0f}, 4.0f},
      {"NaN max", {{}, 0.0f, kControlsNaN}, 4.0f},        {"NaN value", {{}, 0.0f, 9.0f}, kControlsNaN},
      {"infinite value", {{}, 0.0f, 9.0f}, kControlsInf}, {"minus infinite value", {{}, 0.0f, 9.0f}, -kControlsInf},
  };
  // Each row runs against a control sent as an integer step and one sent as a float, so the
  // refusal must hold for both encodings.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(set_frame(brightness, r.state, 1, r.value));
    EXPECT_FALSE(set_frame(distance, r.state, 1, r.value));
  }

  // Gives an empty vector when no frame is built, so an unexpected refusal shows up as a failed
  // comparison instead of a read through an empty optional.
  auto payload = [&](ControlState s, float v) {
    const auto f = set_frame(brightness, s, 1, v);
    return f ? Bytes(f->begin() + 10, f->end()) : Bytes{};
  };
  // -3 lies inside the range -5 to 9, so clamping leaves it alone; the 0 comes from turning it
  // into an unsigned step.
  EXPECT_EQ(payload({{}, -5.0f, 9.0f}, -3.0f), (Bytes{0x1A, 0x02, 0x08, 0x00}));  // a negative step gives 0
  EXPECT_EQ(payload({{}, 0.0f, 9.0f}, 2.5f), (Bytes{0x1A, 0x02, 0x08, 0x03}));    // halves away from zero
  // An infinite maximum is accepted, though an infinite value is not. 1e30 passes the clamp but
  // does not fit 64 bits, so the step saturates at 2^64 - 1, whose varint is nine 0xFF bytes and
  // 0x01.
  EXPECT_EQ(payload({{}, 0.0f, kControlsInf}, 1e30f),
            (Bytes{0x1A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(payload({{}, 4.0f, 4.0f}, 7.0f), (Bytes{0x1A, 0x02, 0x08, 0x04}));  // a range of one value
}

}  // namespace
