#include <gtest/gtest.h>

#include "quon_remote/platform.hpp"
#include "quon_remote/region.hpp"

namespace {

using namespace quon_remote;

TEST(CaptureOptions, TravelAsOneWord) {
  const platform::CaptureOptions o{.width = 1920, .height = 1080, .fps = 60, .show_cursor = true};
  EXPECT_EQ(o.to_word(), 0x0000'013C'0438'0780ull);
  EXPECT_EQ(platform::CaptureOptions::from_word(0x0000'013C'0438'0780ull), o);
  EXPECT_EQ((platform::CaptureOptions{65535, 65535, 255, false}.to_word()), 0x0000'00FF'FFFF'FFFFull);
  // Bits outside the fields mean nothing.
  EXPECT_EQ(platform::CaptureOptions::from_word(0xFFFF'FE00'0000'0000ull), platform::CaptureOptions{});
}

TEST(Guard, StopsOnceWhenItsOwnerGoes) {
  int stops = 0;
  {
    platform::Guard a([&] { ++stops; });
    platform::Guard b(std::move(a));  // moving hands the stop over, it does not run it
    EXPECT_EQ(stops, 0);
    platform::Guard c([&] { stops += 10; });
    c = std::move(b);  // the guard assigned over stops what it held
    EXPECT_EQ(stops, 10);
  }
  EXPECT_EQ(stops, 11);
  platform::Guard empty;  // a default guard stops nothing
}

TEST(HostOs, Names) {
  EXPECT_EQ(platform::os_name(platform::HostOs::Mac), "Mac");
  EXPECT_EQ(platform::os_name(platform::HostOs::Windows), "Windows");
  EXPECT_EQ(platform::os_name(platform::HostOs::Linux), "Linux");
}

TEST(Rect, EdgesAreComputedIn32Bits) {
  const region::Rect r{65535, 65000, 65535, 1000};
  EXPECT_EQ(r.right(), 131070u);
  EXPECT_EQ(r.bottom(), 66000u);
  EXPECT_FALSE(r.empty());
  EXPECT_TRUE((region::Rect{5, 5, 0, 3}.empty()));
  EXPECT_TRUE((region::Rect{5, 5, 3, 0}.empty()));
}

}  // namespace
