// Key table, button and wheel rules and the held-input state, without a server.
#include <gtest/gtest.h>

#include <set>

#include "quon_os/input_state.hpp"
#include "quon_os/x11/input.hpp"

namespace {

using quon_os::input::kKeyTable;

TEST(KeyTable, EveryUsageOnceAndEveryMacKeyHasALinuxKey) {
  std::set<uint16_t> usages;
  for (const auto& k : kKeyTable) {
    // insert() reports false in second when the usage is already in the set, which is how a
    // duplicate row shows up.
    EXPECT_TRUE(usages.insert(k.usage).second) << std::hex << k.usage;
    if (k.mac != quon_os::input::kNoKey) {
      EXPECT_NE(k.evdev, 0) << std::hex << k.usage;
    }
    // X keycodes are evdev codes plus 8 and end at 255, so 247 is the highest code a row may hold.
    EXPECT_LE(k.evdev + 8, 255) << std::hex << k.usage;  // an X keycode
  }
  // Keys without a Mac code that type here: Print Screen, Scroll Lock, Pause, three international keys.
  struct Case {
    uint16_t usage;
    // Empty for usages that must have no evdev code.
    std::optional<uint16_t> evdev;
  } cases[] = {{0x04, 30},           {0x1D, 44},           {0x27, 11},          {0x28, 28},  {0x2C, 57}, {0x32, 43},
               {0x46, 99},           {0x47, 70},           {0x48, 119},         {0x4F, 106}, {0x58, 96}, {0x64, 86},
               {0x88, 93},           {0x8A, 92},           {0x8B, 94},          {0xE0, 29},  {0xE1, 42}, {0xE7, 126},
               {0x03, std::nullopt}, {0x66, std::nullopt}, {0xE8, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(quon_os::input::evdev_code(c.usage), c.evdev) << std::hex << c.usage;
}

TEST(InputRules, ButtonsWheelsAndKeysyms) {
  // X counts left, middle, right as 1, 2, 3 and uses 4 to 7 for the wheel, so the two side buttons
  // become 8 and 9. Indexes past those give 0, no button.
  const uint8_t want[] = {1, 3, 2, 8, 9, 0, 0};
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(quon_os::input::x_button(i), want[i]) << int(i);

  // One click is 30 pixels and the rest stays in carry: 45 gives 1 and leaves 15. From 0, -61
  // gives -2 and leaves -1, so the rounding is towards zero.
  double carry = 0;
  EXPECT_EQ(quon_os::input::pixel_clicks(carry, 45), 1);
  EXPECT_EQ(quon_os::input::pixel_clicks(carry, 10), 0);  // 15 + 10 = 25
  EXPECT_EQ(quon_os::input::pixel_clicks(carry, 5), 1);   // 30
  EXPECT_EQ(quon_os::input::pixel_clicks(carry, -61), -2);
  EXPECT_DOUBLE_EQ(carry, -1);
  // A NaN must not reach carry, or later sums would be NaN too.
  EXPECT_EQ(quon_os::input::pixel_clicks(carry, std::nan("")), 0);
  EXPECT_DOUBLE_EQ(carry, -1);

  // Latin-1 characters are their own keysym, others are 0x01000000 plus the code point. A line
  // feed becomes Return, and the other control characters tried here give 0.
  EXPECT_EQ(quon_os::input::keysym_of(U'a'), 0x61u);
  EXPECT_EQ(quon_os::input::keysym_of(U'ñ'), 0xF1u);
  EXPECT_EQ(quon_os::input::keysym_of(U'日'), 0x010065E5u);
  EXPECT_EQ(quon_os::input::keysym_of(U'\U0001F9A4'), 0x0101F9A4u);
  EXPECT_EQ(quon_os::input::keysym_of(U'\n'), 0xFF0Du);
  EXPECT_EQ(quon_os::input::keysym_of(U'\x07'), 0u);
  EXPECT_EQ(quon_os::input::keysym_of(U'\x85'), 0u);
}

TEST(InputState, KeysInPressOrderWithoutRepeatsAndButtonBits) {
  quon_os::input_state::InputState s;
  s.key(0xE1, true);
  s.key(0x04, true);
  // A repeated press must neither add a second entry nor move the key behind 0x04.
  s.key(0xE1, true);
  EXPECT_EQ(s.keys(), (std::vector<uint16_t>{0xE1, 0x04}));
  s.key(0xE1, false);
  EXPECT_EQ(s.keys(), (std::vector<uint16_t>{0x04}));

  // Button n is bit n, so 0, 3 and 4 add up to 1 + 8 + 16; button 5 is refused and leaves the bits
  // alone.
  EXPECT_TRUE(s.button(0, true));
  EXPECT_TRUE(s.button(3, true));
  EXPECT_TRUE(s.button(4, true));
  EXPECT_FALSE(s.button(5, true));
  EXPECT_EQ(s.buttons(), 1u | 8u | 16u);
  EXPECT_TRUE(s.button(4, false));
  EXPECT_EQ(s.buttons(), 1u | 8u);

  // take() hands over what is held and empties the state in the same call.
  const auto held = s.take();
  EXPECT_EQ(held.buttons, 1u | 8u);
  EXPECT_EQ(held.keys, (std::vector<uint16_t>{0x04}));
  EXPECT_EQ(s.buttons(), 0u);
  EXPECT_TRUE(s.keys().empty());
}

}  // namespace
