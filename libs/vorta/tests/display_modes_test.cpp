/*
 * Checks that display sizes shorten to a name by their short side, except that a width above three
 * times the height reads 32:9: 7681x2560 does, 3840x1280 does not.
 */
#include "vorta/display_modes.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DisplayModes, ShortNames) {
  const struct {
    uint32_t w, h;
    const char* want;
  } cases[] = {
      {1920, 1080, "1080p"}, {1080, 1920, "1080p"}, {3840, 2160, "4K"},   {5120, 1440, "32:9"},
      {3840, 1280, "1280p"}, {0, 0, "0p"},          {4, 0, "32:9"},       {2160, 2160, "4K"},
      {2560, 1440, "1440p"}, {3, 1, "1p"},          {7681, 2560, "32:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorta::display_modes::short_name(c.w, c.h), c.want) << c.w << "x" << c.h;
}

}  // namespace
