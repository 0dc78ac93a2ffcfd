// The rules behind display modes and names, without a server.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "quon_os/x11/display.hpp"

namespace {

using quon_os::display::ModeChoice;
using quon_os::display::Pixels;

// Shape filters first, then the distance in width decides, with the refresh rate separating equal
// widths. For 1000, 1024 is 24 away and 960 is 40 away, so index 1 wins.
TEST(PickMode, ChoosesTheNearestWidthOfTheCurrentShape) {
  const std::vector<ModeChoice> four_three = {{960, 720, 960, 60}, {1024, 768, 1024, 60}, {1280, 960, 1280, 60}};
  const std::vector<ModeChoice> wide = {
      {1280, 702, 1280, 60},  // 2.6 % off 16:9: never taken, though nearest
      {1920, 1080, 1920, 60},
      {1280, 720, 1280, 75},     // right size, other rate
      {1280, 720, 1280, 59.94},  // right size and rate
  };
  // The third number is the width in real pixels: 2880 for a 1440-wide mode makes it a scaled one.
  const std::vector<ModeChoice> mixed = {{1440, 900, 1440, 60}, {1440, 900, 2880, 60}, {1280, 800, 2560, 60}};
  struct Case {
    const char* what;
    const std::vector<ModeChoice>* modes;
    double aspect, refresh;
    uint32_t w, h;
    // Index into the case's modes, so equal sizes that differ in rate or scale can be told apart.
    std::optional<size_t> want;
  } cases[] = {
      {"1024 beats 960 for 1000", &four_three, 4.0 / 3, 60, 1000, 750, 1},
      {"exact width", &four_three, 4.0 / 3, 60, 1280, 1, 2},
      {"aspect 2.5 % off is skipped; the rate penalty picks 59.94", &wide, 16.0 / 9, 60, 1280, 720, 3},
      {"no current rate: the first of equal cost", &wide, 16.0 / 9, 0, 1280, 720, 2},
      {"far from every size still picks the nearest", &wide, 16.0 / 9, 60, 4000, 2250, 1},
      {"a scaled mode beats the same unscaled size", &mixed, 1.6, 60, 1440, 900, 1},
      {"width 0", &four_three, 4.0 / 3, 60, 0, 768, std::nullopt},
      {"height 0", &four_three, 4.0 / 3, 60, 1024, 0, std::nullopt},
      {"no mode of the shape", &four_three, 16.0 / 9, 60, 1024, 576, std::nullopt},
  };
  // The "exact width" case asks for a height of 1 and still gets 1280 x 960: the height must not
  // be zero, but it does not steer the choice.
  for (const Case& c : cases)
    EXPECT_EQ(quon_os::display::pick_mode(*c.modes, c.aspect, c.refresh, c.w, c.h), c.want) << c.what;
  EXPECT_EQ(quon_os::display::pick_mode({}, 1.0, 60, 10, 10), std::nullopt);
}

TEST(OfferedModes, UnscaledModesAreListedWhenThereIsNoScaledOne) {
  // 1920 x 1080 comes at two rates and is expected once; 1920 x 1200 and 1280 x 702 are missing
  // from the result because their shape is not 16:9.
  const std::vector<ModeChoice> unscaled = {{1920, 1080, 1920, 60}, {1920, 1080, 1920, 50}, {1920, 1200, 1920, 60},
                                            {1280, 720, 1280, 60},  {1280, 702, 1280, 60},  {960, 540, 960, 60}};
  EXPECT_EQ(quon_os::display::offered_modes(unscaled, 16.0 / 9, 64),
            (std::vector<Pixels>{{1920, 1080}, {1280, 720}, {960, 540}}));
  // The last argument limits the length of the list, keeping the sizes from the front.
  EXPECT_EQ(quon_os::display::offered_modes(unscaled, 16.0 / 9, 2), (std::vector<Pixels>{{1920, 1080}, {1280, 720}}));
  EXPECT_TRUE(quon_os::display::offered_modes(unscaled, 16.0 / 9, 0).empty());

  const std::vector<ModeChoice> mixed = {{1440, 900, 1440, 60}, {1440, 900, 2880, 60}, {1280, 800, 2560, 60}};
  // 1440 x 900 exists both unscaled and scaled, yet is listed once.
  EXPECT_EQ(quon_os::display::offered_modes(mixed, 1.6, 64), (std::vector<Pixels>{{1440, 900}, {1280, 800}}));
}

// Builds a 128-byte EDID base block: the fixed header, then 18-byte descriptors from offset 54.
// Pass at most four, as 54 + 4 × 18 = 126 and the loop does not check the end. The checksum in the
// last byte stays 0.
std::vector<uint8_t> edid_with(std::initializer_list<std::array<uint8_t, 18>> descriptors) {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  size_t at = 54;
  for (const auto& d : descriptors) {
    std::copy(d.begin(), d.end(), e.begin() + at);
    at += 18;
  }
  return e;
}

// The text fills bytes 5 to 17, padded with blanks and cut at 13 characters. A non-zero clock in
// byte 0 marks a detailed timing, whatever the type byte says.
std::array<uint8_t, 18> descriptor(uint8_t type, std::string_view text, uint8_t clock = 0) {
  std::array<uint8_t, 18> d{};
  d[0] = clock;
  d[3] = type;
  for (size_t i = 0; i < 13; ++i) d[5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0x20;
  return d;
}

TEST(EdidName, MonitorNameDescriptorWithBoundsChecks) {
  // The non-zero clock makes this a real timing, which the name search has to step over.
  const auto timing = descriptor(0x00, "", 0x3A);
  const auto serial = descriptor(0xFF, "SN1234\n");
  struct Case {
    const char* what;
    std::vector<uint8_t> edid;
    std::optional<std::string> want;
  } cases[] = {
      {"name after a timing and a serial", edid_with({timing, serial, descriptor(0xFC, "Vista 2\n")}), "Vista 2"},
      {"thirteen characters, no line feed", edid_with({descriptor(0xFC, "ABCDEFGHIJKLM")}), "ABCDEFGHIJKLM"},
      {"trailing blanks dropped", edid_with({descriptor(0xFC, "Panel   ")}), "Panel"},
      {"bytes outside ASCII dropped",
       edid_with({descriptor(0xFC,
                             "A\x01"
                             "B\xC3\n")}),
       "AB"},
      {"only blanks", edid_with({descriptor(0xFC, "\n")}), std::nullopt},
      {"a timing that looks like a name", edid_with({descriptor(0xFC, "Fake\n", 0x10)}), std::nullopt},
      {"no name descriptor", edid_with({timing, serial}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quon_os::display::edid_name(c.edid), c.want) << c.what;

  // Each variant below departs from this valid block in one respect, so a missing name can be put
  // down to that change.
  auto good = edid_with({descriptor(0xFC, "Vista 2\n")});
  auto short_block = good;
  // One byte short of a full base block.
  short_block.resize(127);
  EXPECT_EQ(quon_os::display::edid_name(short_block), std::nullopt);
  auto bad_header = good;
  bad_header[7] = 0x01;
  EXPECT_EQ(quon_os::display::edid_name(bad_header), std::nullopt);
  auto with_extension = good;
  with_extension.resize(256, 0xFC);  // extension blocks are not read
  EXPECT_EQ(quon_os::display::edid_name(with_extension), "Vista 2");
}

}  // namespace
