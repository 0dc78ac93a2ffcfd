// Laying the screen out again when one display changes size, shows or goes, without a server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace {

namespace randr = quon_os::randr;

// Physical displays (CRTCs), a CRTC driving one of our outputs, and one of our monitors.
constexpr unsigned long kA = 1, kB = 2, kC = 3, kOurCrtc = 4;
const unsigned long kOurMonitor = randr::monitor_id(0x77);

struct Place {
  unsigned long key = 0;
  int x = 0;
  int y = 0;
  uint32_t width = 0;  // 0: not shown
  uint32_t height = 0;
};

randr::CrtcSetting setting(const Place& p) {
  if (randr::is_monitor_id(static_cast<uint32_t>(p.key)))
    return randr::monitor_setting(static_cast<uint32_t>(p.key), p.x, p.y, p.width, p.height);
  randr::CrtcSetting s;
  s.crtc = p.key;
  s.mode = p.width != 0 ? 100 + p.key : 0;
  s.x = p.x;
  s.y = p.y;
  s.width = p.width;
  s.height = p.height;
  s.outputs = {200 + p.key};
  return s;
}

std::string layout_text(const std::vector<randr::CrtcSetting>& layout) {
  std::string out;
  for (const auto& s : layout) {
    const unsigned long key = randr::layout_key(s);
    const std::string name = key == kOurMonitor ? "ours"
                             : key == kOurCrtc  ? "our output"
                                                : std::string(1, 'A' + key - 1);
    out += fmt::format("{} {},{} {}x{}; ", name, s.x, s.y, s.width, s.height);
  }
  return out;
}

std::string layout_text(const std::vector<Place>& places) {
  std::vector<randr::CrtcSetting> layout;
  for (const Place& p : places) layout.push_back(setting(p));
  return layout_text(layout);
}

TEST(Relayout, OnlyDisplaysSharingAnEdgeSpanFollowTheChangedOne) {
  const Place a{kA, 0, 0, 1920, 1080}, b_under_a{kB, 0, 1080, 1920, 1080};
  struct Case {
    const char* what;
    std::vector<Place> before;
    Place change;  // the changed entry's new place; a size of 0 takes it away
    std::vector<Place> after;
  } cases[] = {
      // Ours right of a stack: the display under the other keeps its place whatever ours does.
      {"ours right of a stack goes",
       {a, b_under_a, {kOurMonitor, 1920, 0, 1280, 720}},
       {kOurMonitor, 1920, 0, 0, 0},
       {a, b_under_a}},
      {"ours right of a stack grows",
       {a, b_under_a, {kOurMonitor, 1920, 0, 1280, 720}},
       {kOurMonitor, 1920, 0, 1920, 1080},
       {a, b_under_a, {kOurMonitor, 1920, 0, 1920, 1080}}},
      {"our output right of a stack is switched off",
       {a, b_under_a, {kOurCrtc, 1920, 0, 1280, 720}},
       {kOurCrtc, 0, 0, 0, 0},
       {a, b_under_a}},
      {"a new monitor right of a stack moves nothing",
       {a, b_under_a},
       {kOurMonitor, 1920, 0, 1280, 720},
       {a, b_under_a, {kOurMonitor, 1920, 0, 1280, 720}}},
      // L-shaped: ours under the left one of two side by side; the right one stays.
      {"ours under the left of a row grows",
       {a, {kB, 1920, 0, 1920, 1080}, {kOurMonitor, 0, 1080, 1280, 720}},
       {kOurMonitor, 0, 1080, 1920, 1080},
       {a, {kB, 1920, 0, 1920, 1080}, {kOurMonitor, 0, 1080, 1920, 1080}}},
      {"ours under the left of a row goes",
       {a, {kB, 1920, 0, 1920, 1080}, {kOurMonitor, 0, 1080, 1280, 720}},
       {kOurMonitor, 0, 1080, 0, 0},
       {a, {kB, 1920, 0, 1920, 1080}}},
      // L-shaped with ours in the corner: each arm follows the edge it touches.
      {"ours in the corner of an L grows",
       {{kOurMonitor, 0, 0, 1280, 720}, {kA, 1280, 0, 1920, 1080}, {kB, 0, 720, 1280, 720}},
       {kOurMonitor, 0, 0, 1920, 1080},
       {{kOurMonitor, 0, 0, 1920, 1080}, {kA, 1920, 0, 1920, 1080}, {kB, 0, 1080, 1280, 720}}},
      // Side by side: what is right of ours keeps touching it.
      {"ours between two side by side grows",
       {a, {kOurMonitor, 1920, 0, 1280, 720}, {kC, 3200, 0, 1920, 1080}},
       {kOurMonitor, 1920, 0, 1920, 1080},
       {a, {kOurMonitor, 1920, 0, 1920, 1080}, {kC, 3840, 0, 1920, 1080}}},
      {"ours between two side by side goes",
       {a, {kOurMonitor, 1920, 0, 1280, 720}, {kC, 3200, 0, 1920, 1080}},
       {kOurMonitor, 1920, 0, 0, 0},
       {a, {kC, 1920, 0, 1920, 1080}}},
      // A row moves as one: the last display touches only the tall one in the middle, not ours.
      {"a row follows through its middle display",
       {{kOurMonitor, 0, 0, 1280, 720}, {kA, 1280, 0, 1080, 1920}, {kB, 2360, 1080, 1920, 1080}},
       {kOurMonitor, 0, 0, 1920, 1080},
       {{kOurMonitor, 0, 0, 1920, 1080}, {kA, 1920, 0, 1080, 1920}, {kB, 3000, 1080, 1920, 1080}}},
      // Stacked: what is under ours keeps touching it.
      {"ours in a stack grows",
       {a, {kOurMonitor, 0, 1080, 1280, 720}, {kC, 0, 1800, 1920, 1080}},
       {kOurMonitor, 0, 1080, 1920, 1080},
       {a, {kOurMonitor, 0, 1080, 1920, 1080}, {kC, 0, 2160, 1920, 1080}}},
      {"ours in a stack goes",
       {a, {kOurMonitor, 0, 1080, 1280, 720}, {kC, 0, 1800, 1920, 1080}},
       {kOurMonitor, 0, 1080, 0, 0},
       {a, {kC, 0, 1080, 1920, 1080}}},
      // A physical display's new mode: the one under it and ours right of it both follow.
      {"a display with one under it and ours right of it shrinks",
       {a, b_under_a, {kOurMonitor, 1920, 0, 1280, 720}},
       {kA, 0, 0, 1280, 720},
       {{kA, 0, 0, 1280, 720}, {kB, 0, 720, 1920, 1080}, {kOurMonitor, 1280, 0, 1280, 720}}},
  };
  for (const Case& c : cases) {
    std::vector<randr::CrtcSetting> before;
    for (const Place& p : c.before) before.push_back(setting(p));
    const auto after = randr::relayout(before, {{c.change.key, setting(c.change)}});
    EXPECT_EQ(layout_text(after), layout_text(c.after)) << c.what;
  }
}

}  // namespace
