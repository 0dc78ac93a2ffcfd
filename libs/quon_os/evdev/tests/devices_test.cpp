// Which input devices the arrange chord reads, from their capability bits, and a folder without devices.
#include "quon_os/evdev/devices.hpp"

#include <linux/input.h>

#include <array>
#include <fstream>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace {

using DeviceKinds = quon_os::evdev::devices::Kinds;

// Code n sits in byte n / 8 at bit n % 8, the layout of the kernel's capability bitmaps: KEY_A is
// 30, so it sets bit 6 of byte 3. Each code must be below N * 8, since the array's operator[]
// checks nothing.
template <size_t N>
std::array<uint8_t, N> evdev_bits(std::initializer_list<unsigned> set) {
  std::array<uint8_t, N> bits{};
  for (unsigned n : set) bits[n / 8] |= uint8_t(1u << (n % 8));
  return bits;
}

TEST(EvdevDevices, KindsFromCapabilityBits) {
  using Keys = std::array<uint8_t, KEY_MAX / 8 + 1>;
  // The arrays end in + 1 so that the highest code still fits: EV_MAX is 31, and 31 / 8 + 1 gives
  // 4 bytes, for codes 0 to 31.
  struct Case {
    const char* what;
    std::array<uint8_t, EV_MAX / 8 + 1> types;
    Keys keys;
    std::array<uint8_t, REL_MAX / 8 + 1> rels;
    // In the rows below the first flag stands for a keyboard and the second for a pointer.
    DeviceKinds want;
  };
  constexpr size_t kT = EV_MAX / 8 + 1, kK = KEY_MAX / 8 + 1, kR = REL_MAX / 8 + 1;
  // Ctrl, Alt and R are what the rows turn on; KEY_A is extra, as the combined device below lacks
  // it and still counts as a keyboard.
  const Keys keyboard = evdev_bits<kK>({KEY_LEFTCTRL, KEY_LEFTALT, KEY_R, KEY_A});
  // Rows with {false, false} each withhold something: the EV_KEY type, Ctrl and Alt, Alt alone,
  // motion, the left button, or relative axes.
  const Case cases[] = {
      {"keyboard", evdev_bits<kT>({EV_KEY}), keyboard, {}, {true, false}},
      {"mouse",
       evdev_bits<kT>({EV_KEY, EV_REL}),
       evdev_bits<kK>({BTN_LEFT, BTN_RIGHT}),
       evdev_bits<kR>({REL_X, REL_Y, REL_WHEEL}),
       {false, true}},
      {"keyboard with a mouse in it",
       evdev_bits<kT>({EV_KEY, EV_REL}),
       evdev_bits<kK>({KEY_LEFTCTRL, KEY_LEFTALT, KEY_R, BTN_LEFT}),
       evdev_bits<kR>({REL_X, REL_Y}),
       {true, true}},
      {"key bits without EV_KEY", evdev_bits<kT>({EV_SYN}), keyboard, {}, {false, false}},
      {"media keys only", evdev_bits<kT>({EV_KEY}), evdev_bits<kK>({KEY_VOLUMEUP, KEY_R}), {}, {false, false}},
      {"no Alt", evdev_bits<kT>({EV_KEY}), evdev_bits<kK>({KEY_LEFTCTRL, KEY_R}), {}, {false, false}},
      {"wheel only",
       evdev_bits<kT>({EV_KEY, EV_REL}),
       evdev_bits<kK>({BTN_LEFT}),
       evdev_bits<kR>({REL_WHEEL}),
       {false, false}},
      {"motion without a left button",
       evdev_bits<kT>({EV_KEY, EV_REL}),
       evdev_bits<kK>({BTN_RIGHT}),
       evdev_bits<kR>({REL_X, REL_Y}),
       {false, false}},
      {"touchpad (absolute)",
       evdev_bits<kT>({EV_KEY, EV_ABS}),
       evdev_bits<kK>({BTN_LEFT, BTN_TOUCH}),
       {},
       {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(quon_os::evdev::devices::classify(c.types, c.keys, c.rels), c.want) << c.what;
  // Spans too short for a bit lack it.
  EXPECT_EQ(quon_os::evdev::devices::classify(evdev_bits<kT>({EV_KEY}), std::span(keyboard).first(2), {}),
            DeviceKinds{});
}

TEST(EvdevDevices, AFolderOfOtherFilesHoldsNoDevice) {
  base::testing::TempDir dir;
  // Each temporary stream closes at the end of its statement, so the text is on disk before the
  // scan. Only "event0" has the plain form of an event node's name, and it is a regular file.
  for (const char* name : {"event0", "event1x", "mouse0"}) std::ofstream(dir.path / name) << "not a device";
  EXPECT_TRUE(quon_os::evdev::devices::scan(dir.path.string()).empty());
  EXPECT_FALSE(quon_os::evdev::devices::readable(dir.path.string()));
  // A folder that does not exist gives a plain false as well.
  EXPECT_FALSE(quon_os::evdev::devices::readable((dir.path / "missing").string()));
}

TEST(EvdevDevices, TheChordNeedsAKeyboardAndAPointerAmongTheNodes) {
  using quon_os::evdev::devices::Found;
  // Every node gets the same name and an empty descriptor, so only the kinds can decide the
  // answer.
  auto nodes = [](std::initializer_list<DeviceKinds> kinds) {
    std::vector<Found> found;
    for (const DeviceKinds& k : kinds) found.push_back(Found{"event", base::Fd{}, k});
    return found;
  };
  struct Case {
    const char* what;
    std::vector<Found> found;
    bool want;
  };
  // The two kinds may come from separate nodes or from one, but two nodes of the same kind do not
  // add up.
  const Case cases[] = {
      {"none", nodes({}), false},
      {"a keyboard alone", nodes({{true, false}}), false},
      {"two mice", nodes({{false, true}, {false, true}}), false},
      {"a keyboard and a mouse", nodes({{true, false}, {false, true}}), true},
      {"one node that is both", nodes({{true, true}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(quon_os::evdev::devices::keyboard_and_pointer(c.found), c.want) << c.what;
}

}  // namespace
