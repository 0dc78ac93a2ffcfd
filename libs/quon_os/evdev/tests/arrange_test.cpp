// The arrange chord read from input devices: records written into pipes stand for the kernel's event nodes, and the
// grabs and failed reads go through the reader's device ports so the test sees them.
#include "quon_os/evdev/arrange.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace evdev_arrange = quon_os::evdev::arrange;
using quon_os::arrange::Poll;

struct EvdevRecord {
  uint16_t type;
  uint16_t code;
  int32_t value;
};

// Devices as pipes: the reader holds the read ends, the rig writes records into the other ends.
class EvdevRig {
 public:
  EvdevRig()
      : reader_(tap, {[this](int fd, bool on) {
                        grabs.emplace_back(fd, on);
                        return !refuse_grabs;
                      },
                      [this](int fd, void* buf, size_t size) -> ssize_t {
                        if (gone.contains(fd)) {
                          errno = ENODEV;
                          return -1;
                        }
                        return ::read(fd, buf, size);
                      }}) {}

  // Adds a device; answers its descriptor in the reader.
  int add(bool keyboard, bool pointer) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    const int fd = ends[0];
    writers_.emplace(fd, base::Fd(ends[1]));
    reader_.add({"/dev/input/event" + std::to_string(fd), base::Fd(fd), {keyboard, pointer}});
    return fd;
  }

  // What the thread does when device `fd` has records: reads them, then follows the chord with the grabs. Each
  // batch ends with SYN_REPORT, as the kernel's do.
  bool send(int fd, std::initializer_list<EvdevRecord> records) {
    std::vector<input_event> events;
    for (const EvdevRecord& r : records) events.push_back(input_event{{}, r.type, r.code, r.value});
    events.push_back(input_event{{}, EV_SYN, SYN_REPORT, 0});
    const ssize_t size = ssize_t(events.size() * sizeof(input_event));
    EXPECT_EQ(::write(writers_.at(fd).get(), events.data(), size_t(size)), size);
    const bool kept = reader_.read_ready(fd);
    reader_.sync_grabs();
    return kept;
  }
  bool key(int fd, uint16_t code, int32_t value) { return send(fd, {{EV_KEY, code, value}}); }
  void chord(int fd) { send(fd, {{EV_KEY, KEY_LEFTCTRL, 1}, {EV_KEY, KEY_LEFTALT, 1}}); }

  Poll poll() { return tap.poll(reader_.chord_held()); }
  evdev_arrange::Reader& reader() { return reader_; }
  void close_writer(int fd) { writers_.at(fd).reset(); }

  quon_os::arrange::Tap tap;
  std::vector<std::pair<int, bool>> grabs;
  bool refuse_grabs = false;
  std::set<int> gone;  // reads of these answer ENODEV

 private:
  evdev_arrange::Reader reader_;
  std::map<int, base::Fd> writers_;  // by the reader's descriptor
};

TEST(EvdevReader, ChordFromTheKeysHeld) {
  struct Step {
    int device;  // 0 or 1: two keyboards
    uint16_t code;
    int32_t value;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool chord;
  };
  const Case cases[] = {
      {"Control and Alt", {{0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}}, true},
      {"Alt first, right Control", {{0, KEY_LEFTALT, 1}, {0, KEY_RIGHTCTRL, 1}}, true},
      {"with Shift", {{0, KEY_LEFTSHIFT, 1}, {0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}}, true},
      {"with Caps Lock", {{0, KEY_CAPSLOCK, 1}, {0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}}, true},
      {"with left Super", {{0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTMETA, 1}}, false},
      {"with right Super", {{0, KEY_RIGHTMETA, 1}, {0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}}, false},
      {"Super let go again",
       {{0, KEY_LEFTMETA, 1}, {0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTMETA, 0}},
       true},
      {"AltGr is no Alt", {{0, KEY_LEFTCTRL, 1}, {0, KEY_RIGHTALT, 1}}, false},
      {"Control alone", {{0, KEY_LEFTCTRL, 1}}, false},
      {"Control let go first", {{0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTCTRL, 0}}, false},
      {"Alt let go first", {{0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTALT, 0}}, false},
      {"Alt pressed again",
       {{0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTALT, 0}, {0, KEY_LEFTALT, 1}},
       true},
      {"one Control of two let go",
       {{0, KEY_LEFTCTRL, 1}, {0, KEY_RIGHTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTCTRL, 0}},
       true},
      {"auto-repeat changes nothing", {{0, KEY_LEFTCTRL, 1}, {0, KEY_LEFTALT, 1}, {0, KEY_LEFTALT, 2}}, true},
      {"over two keyboards", {{0, KEY_LEFTCTRL, 1}, {1, KEY_LEFTALT, 1}}, true},
      {"let go on the other keyboard", {{0, KEY_LEFTCTRL, 1}, {1, KEY_LEFTALT, 1}, {1, KEY_LEFTCTRL, 0}}, true},
  };
  for (const Case& c : cases) {
    EvdevRig rig;
    const int keyboards[2] = {rig.add(true, false), rig.add(true, false)};
    for (const Step& s : c.steps) rig.key(keyboards[s.device], s.code, s.value);
    EXPECT_EQ(rig.reader().chord_held(), c.chord) << c.what;
    EXPECT_EQ(rig.tap.chord(), c.chord) << c.what;
    EXPECT_EQ(rig.poll().chord, c.chord) << c.what;
  }
}

TEST(EvdevReader, MotionClicksAndRecentreCountOnlyWithTheChord) {
  EvdevRig rig;
  const int keyboard = rig.add(true, false);
  const int mouse = rig.add(false, true);
  rig.send(mouse, {{EV_REL, REL_X, 5}, {EV_REL, REL_Y, 5}, {EV_KEY, BTN_LEFT, 1}});
  rig.key(keyboard, KEY_R, 1);
  EXPECT_EQ(rig.poll(), Poll{});
  rig.send(mouse, {{EV_KEY, BTN_LEFT, 0}});

  rig.chord(keyboard);
  rig.send(mouse, {{EV_REL, REL_X, 3}, {EV_REL, REL_Y, -2}});
  rig.send(mouse, {{EV_REL, REL_X, 4}, {EV_REL, REL_WHEEL, 1}, {EV_KEY, BTN_LEFT, 1}});
  EXPECT_EQ(rig.poll(), (Poll{true, true, false, 7, -2}));
  rig.key(keyboard, KEY_R, 1);
  rig.key(keyboard, KEY_R, 2);
  rig.send(mouse, {{EV_KEY, BTN_LEFT, 0}});
  EXPECT_EQ(rig.poll(), (Poll{true, false, true, 0, 0}));
  rig.key(keyboard, KEY_R, 2);  // auto-repeat is no new press
  EXPECT_EQ(rig.poll(), (Poll{true, false, false, 0, 0}));
  // The right button is kept from others but presses nothing; letting go of the chord ends a press.
  rig.send(mouse, {{EV_KEY, BTN_RIGHT, 1}, {EV_KEY, BTN_LEFT, 1}});
  rig.key(keyboard, KEY_LEFTALT, 0);
  rig.send(mouse, {{EV_REL, REL_X, 9}});
  EXPECT_EQ(rig.poll(), Poll{});
}

TEST(EvdevReader, MiceAreGrabbedWhileTheChordIsHeldAndEnabled) {
  EvdevRig rig;
  const int keyboard = rig.add(true, false);
  const int mouse = rig.add(false, true);
  const int both = rig.add(true, true);  // a keyboard with a pointing stick: never taken
  using Grabs = std::vector<std::pair<int, bool>>;
  rig.key(keyboard, KEY_LEFTCTRL, 1);
  EXPECT_EQ(rig.grabs, Grabs{});
  rig.key(keyboard, KEY_LEFTALT, 1);
  EXPECT_EQ(rig.grabs, (Grabs{{mouse, true}}));
  EXPECT_TRUE(rig.reader().grabbing());
  rig.send(mouse, {{EV_REL, REL_X, 1}});
  rig.key(both, KEY_LEFTSHIFT, 1);
  EXPECT_EQ(rig.grabs.size(), 1u) << "asked once";
  rig.key(keyboard, KEY_LEFTCTRL, 0);
  EXPECT_EQ(rig.grabs, (Grabs{{mouse, true}, {mouse, false}}));
  EXPECT_FALSE(rig.reader().grabbing());

  // Disabled during the chord: given back, and not taken while off.
  rig.grabs.clear();
  rig.key(keyboard, KEY_LEFTCTRL, 1);
  rig.tap.set_enabled(false);
  rig.reader().sync_grabs();
  rig.key(keyboard, KEY_LEFTALT, 0);
  rig.key(keyboard, KEY_LEFTALT, 1);
  EXPECT_EQ(rig.grabs, (Grabs{{mouse, true}, {mouse, false}}));
  // Enabled again with the chord let go while off (the tap, off, did not hear it): nothing is taken.
  rig.key(keyboard, KEY_LEFTCTRL, 0);
  rig.tap.set_enabled(true);
  rig.reader().sync_grabs();
  EXPECT_EQ(rig.grabs.size(), 2u);
  EXPECT_FALSE(rig.poll().chord);

  // A refused grab is asked again at the next event.
  rig.grabs.clear();
  rig.refuse_grabs = true;
  rig.chord(keyboard);
  EXPECT_FALSE(rig.reader().grabbing());
  rig.refuse_grabs = false;
  rig.send(mouse, {{EV_REL, REL_Y, 1}});
  EXPECT_EQ(rig.grabs, (Grabs{{mouse, true}, {mouse, true}}));
  EXPECT_TRUE(rig.reader().grabbing());
}

TEST(EvdevReader, AGoneDeviceIsDroppedAndTheOthersKeepWorking) {
  EvdevRig rig;
  const int keyboard = rig.add(true, false);
  const int spare = rig.add(true, false);
  const int mouse = rig.add(false, true);
  rig.chord(keyboard);
  ASSERT_TRUE(rig.reader().grabbing());
  // Unplugged while holding the chord: its keys count as let go, the mouse is given back.
  rig.gone.insert(keyboard);
  EXPECT_FALSE(rig.send(keyboard, {{EV_KEY, KEY_R, 1}}));
  EXPECT_EQ(rig.reader().fds(), (std::vector<int>{spare, mouse}));
  EXPECT_FALSE(rig.reader().chord_held());
  EXPECT_FALSE(rig.reader().grabbing());
  EXPECT_EQ(rig.poll(), Poll{});
  EXPECT_FALSE(rig.reader().read_ready(keyboard)) << "no longer open";
  // The end of a device's file drops it too.
  rig.close_writer(spare);
  EXPECT_FALSE(rig.reader().read_ready(spare));
  EXPECT_EQ(rig.reader().fds(), (std::vector<int>{mouse}));
  // The mouse still reads.
  EXPECT_TRUE(rig.send(mouse, {{EV_REL, REL_X, 2}}));
}

TEST(EvdevReader, LostEventsLetGoOfTheDevicesKeys) {
  EvdevRig rig;
  const int keyboard = rig.add(true, false);
  const int mouse = rig.add(false, true);
  rig.chord(keyboard);
  ASSERT_TRUE(rig.reader().chord_held());
  // The kernel's queue overflowed: what follows until the next report is skipped, and the keys are unknown.
  rig.send(keyboard, {{EV_SYN, SYN_DROPPED, 0}, {EV_KEY, KEY_LEFTCTRL, 1}, {EV_KEY, KEY_LEFTALT, 1}});
  EXPECT_FALSE(rig.reader().chord_held());
  EXPECT_FALSE(rig.reader().grabbing());
  rig.chord(keyboard);
  EXPECT_TRUE(rig.reader().chord_held());
  rig.send(mouse, {{EV_REL, REL_X, 1}});
  EXPECT_EQ(rig.poll().dx, 1);
}

}  // namespace
