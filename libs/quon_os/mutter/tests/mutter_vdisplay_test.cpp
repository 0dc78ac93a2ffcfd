// Virtual monitors on the GNOME session of the "mutter" fixture: made by a screen-cast stream of ours in the size
// its format asks, listed as ours, given a new mode, captured, and gone when destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/mutter/vdisplay.hpp"
#include "quon_os/screen.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/vdisplay.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;
using quon_os::display::Pixels;

class MutterVirtualDisplays : public quon_os::testing::MutterTest {};

// Creation returns only once the stream runs and Mutter lists a new monitor of the asked size, so
// the first checks read the list without polling.
TEST_F(MutterVirtualDisplays, MadeInTheAskedSizeListedAsOursResizedAndGone) {
  const auto id = quon_os::vdisplay::create(1920, 1080, false, 60, "Quonix 1");
  ASSERT_TRUE(id);
  auto info = listed(*id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_ours);
  EXPECT_EQ(info->name, "Quonix 1");
  EXPECT_EQ(info->pixel_width, 1920u);
  EXPECT_EQ(info->pixel_height, 1080u);
  EXPECT_EQ(quon_os::display::name(*id), "Quonix 1");
  EXPECT_EQ(quon_os::display::external().size(), 1u) << "Meta-0 alone: ours is not external";

  // A refresh of 0 is taken as 60 Hz and an empty name as "Quonix Monitor".
  const auto second = quon_os::vdisplay::create(1280, 720, false, 0, "");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
  EXPECT_EQ(quon_os::display::pixels(*second), (Pixels{1280, 720}));
  EXPECT_EQ(quon_os::display::name(*second), "Quonix Monitor");
  // Meta-0 and the two made here.
  EXPECT_EQ(quon_os::display::list().size(), 3u);

  // Success means Mutter already shows 1600 x 900, whether the stream was resized or a new monitor
  // took over the id, so `*second` stays valid.
  ASSERT_TRUE(quon_os::vdisplay::set_mode(*second, 1600, 900, false, 0));
  EXPECT_EQ(quon_os::display::pixels(*second), (Pixels{1600, 900}));
  // 1 means the size was already shown and nothing changed; the next call has to switch, hence 2.
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(*second, 1600, 900, false), 1);
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(*second, 1280, 720, false), 2);
  EXPECT_EQ(quon_os::display::pixels(*second), (Pixels{1280, 720}));
  // 720 fits, but a width of 4000 alone is enough to refuse; the check comes before any change to
  // the monitor.
  EXPECT_FALSE(quon_os::vdisplay::set_mode(*second, 4000, 720, false, 0)) << "above 3840 x 2160";
  EXPECT_FALSE(quon_os::vdisplay::enable(*second, false)) << "no off that keeps a virtual monitor";

  // The wait inside destroy is bounded and running out of it is only logged, so the test polls the
  // list itself.
  quon_os::vdisplay::destroy(*second);
  EXPECT_TRUE(until([&] { return !listed(*second); }));
  quon_os::vdisplay::destroy(*id);
  EXPECT_TRUE(until([&] { return !listed(*id); }));
  EXPECT_TRUE(until([&] { return monitors() == 1; }));
}

TEST_F(MutterVirtualDisplays, ArrangedThroughMutterAndPutBack) {
  const uint32_t meta0 = quon_os::display::main_id();
  const auto id = quon_os::vdisplay::create(1280, 720, false, 60, "Quonix 1");
  ASSERT_TRUE(id);
  EXPECT_EQ(quon_os::display::bounds(*id), (quon_os::display::Bounds{1920, 0, 1280, 720}));
  // Meta-0 anchors at (0, 0); ours goes to (1920 / 2 − 960, 1080): under it, touching (Mutter takes no gaps).
  const uint32_t ids[] = {*id};
  // x counts from the middle of Meta-0 and y from its top edge.
  const int32_t xs[] = {-960};
  const int32_t ys[] = {1080};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(quon_os::display::arrange(ids, xs, ys, base::system_clock()));
  // Reading the text also ends the capture; gtest allows one stderr capture at a time, and another
  // starts below.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quon][arrange] 1 monitores"), std::string::npos);
  EXPECT_EQ(quon_os::display::bounds(*id), (quon_os::display::Bounds{0, 1080, 1280, 720}));
  EXPECT_EQ(quon_os::display::bounds(meta0), (quon_os::display::Bounds{0, 0, 1920, 1080}));
  // A place Mutter refuses (apart from every other monitor) is a refusal, not a success.
  const int32_t far[] = {5000};
  ::testing::internal::CaptureStderr();
  // x would be 960 + 5000 = 5960, far past Meta-0's right edge at 1920.
  EXPECT_FALSE(quon_os::display::arrange(ids, far, ys, base::system_clock()));
  ::testing::internal::GetCapturedStderr();
  // The refused call leaves the earlier arrangement in place.
  EXPECT_EQ(quon_os::display::bounds(*id), (quon_os::display::Bounds{0, 1080, 1280, 720}));

  quon_os::display::restore();
  EXPECT_EQ(quon_os::display::bounds(meta0), (quon_os::display::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::display::bounds(*id), (quon_os::display::Bounds{1920, 0, 1280, 720})) << "ours right of it";
  // The registry lives as long as the process, so a monitor left here would still be there for
  // later tests.
  quon_os::vdisplay::destroy(*id);
}

}  // namespace
