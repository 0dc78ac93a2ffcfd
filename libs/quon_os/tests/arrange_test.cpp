// The arrange chord's state as the event thread writes it and the compositor polls it.
#include "quon_os/arrange.hpp"

#include <gtest/gtest.h>

namespace {

using quon_os::arrange::Poll;
using quon_os::arrange::Tap;

constexpr unsigned kControlAlt = quon_os::arrange::kControl | quon_os::arrange::kAlt;
constexpr unsigned kShiftBit = 1u << 0;  // X's kShiftBit, kLockBit and kNumLockBit (Num Lock)
constexpr unsigned kLockBit = 1u << 1;
constexpr unsigned kNumLockBit = 1u << 4;

TEST(ArrangeTap, ChordTable) {
  const std::pair<unsigned, bool> cases[] = {
      {kControlAlt, true},
      {kControlAlt | kShiftBit, true},
      {kControlAlt | kLockBit | kNumLockBit, true},
      {kControlAlt | quon_os::arrange::kSuper, false},
      {quon_os::arrange::kControl, false},
      {quon_os::arrange::kAlt, false},
      {0, false},
  };
  for (auto [mods, want] : cases) EXPECT_EQ(quon_os::arrange::is_chord(mods), want) << mods;
}

TEST(ArrangeTap, MovementIsSummedTruncatedAndReadOnce) {
  Tap tap;
  tap.on_modifiers(kControlAlt);
  EXPECT_TRUE(tap.on_motion(3.456, -1.2));
  EXPECT_TRUE(tap.on_motion(0.5, 0));
  const Poll first = tap.poll(true);
  EXPECT_TRUE(first.chord);
  EXPECT_DOUBLE_EQ(first.dx, 3.95);
  EXPECT_DOUBLE_EQ(first.dy, -1.2);
  EXPECT_EQ(tap.poll(true), (Poll{true, false, false, 0, 0}));
  // Without the chord nothing is counted or kept.
  tap.on_modifiers(quon_os::arrange::kControl);
  EXPECT_FALSE(tap.on_motion(5, 5));
  EXPECT_EQ(tap.poll(false), Poll{});
}

TEST(ArrangeTap, ButtonsRecentreAndLettingGo) {
  Tap tap;
  EXPECT_FALSE(tap.on_button(1, true));  // no chord: passes
  EXPECT_FALSE(tap.on_key_r());
  tap.on_modifiers(kControlAlt | kShiftBit);
  EXPECT_TRUE(tap.on_button(1, true));
  EXPECT_TRUE(tap.on_button(3, true));
  EXPECT_FALSE(tap.on_button(2, true));
  EXPECT_TRUE(tap.on_key_r());
  Poll p = tap.poll(true);
  EXPECT_TRUE(p.pressed);
  EXPECT_TRUE(p.recenter);
  EXPECT_FALSE(tap.poll(true).recenter);  // once
  // Alt let go while the button is held: the next modifier change clears pressed.
  tap.on_modifiers(quon_os::arrange::kControl);
  EXPECT_FALSE(tap.poll(false).pressed);
  // Let go with no modifier event seen: the live state decides.
  tap.on_modifiers(kControlAlt);
  tap.on_button(1, true);
  p = tap.poll(false);
  EXPECT_FALSE(p.chord);
  EXPECT_FALSE(p.pressed);
  EXPECT_FALSE(tap.chord());
  // Disabled: everything passes, and turning off clears pressed.
  tap.on_modifiers(kControlAlt);
  tap.on_button(1, true);
  tap.set_enabled(false);
  EXPECT_FALSE(tap.on_motion(1, 1));
  EXPECT_FALSE(tap.on_key_r());
  EXPECT_EQ(tap.poll(true), Poll{});
}

}  // namespace
