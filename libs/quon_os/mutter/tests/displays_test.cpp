// Mutter's monitor configuration read from a GetCurrentState reply, written as ApplyMonitorsConfig arguments, and
// changed in place (modes, places), without a session.
#include "quon_os/mutter/displays.hpp"

#include <gtest/gtest.h>

#include "base/unique.hpp"
#include "quon_os/mutter/bus.hpp"

namespace {

using quon_os::display::Pixels;
using quon_os::mutter::bus::Variant;
using quon_os::mutter::displays::State;

// A laptop panel eDP-1 (2560 x 1600 at scale 2, logical layout) left of an external HDMI-1 (1920 x 1080 or
// 1280 x 720), and our virtual Meta-3 right of it.
constexpr const char* kReply =
    "(uint32 7,"
    " [(('eDP-1', 'BOE', 'NE160QDM', '0x0'), [('2560x1600@60', 2560, 1600, 60.0, 2.0, [1.0, 2.0],"
    "   {'is-current': <true>, 'is-preferred': <true>})], {'is-builtin': <true>}),"
    "  (('HDMI-1', 'DEL', 'DELL U2419H', 'ABC'), [('1920x1080@60', 1920, 1080, 60.0, 1.0, [1.0],"
    "   {'is-current': <true>, 'is-preferred': <true>}), ('1280x720@60', 1280, 720, 60.0, 1.0, [1.0], @a{sv} {})],"
    "   @a{sv} {}),"
    "  (('Meta-3', 'MetaVendor', 'Virtual remote monitor', '0x000003'), [('1280x720@60', 1280, 720, 60.0, 1.0, [1.0],"
    "   {'is-current': <true>})], @a{sv} {}),"
    "  (('DP-2', 'AAA', 'unplugged', '0x1'), [('1920x1080@60', 1920, 1080, 60.0, 1.0, [1.0], @a{sv} {})], @a{sv} {})],"
    " [(0, 0, 2.0, uint32 0, true, [('eDP-1', 'BOE', 'NE160QDM', '0x0')], @a{sv} {}),"
    "  (1280, 0, 1.0, uint32 0, false, [('HDMI-1', 'DEL', 'DELL U2419H', 'ABC')], @a{sv} {}),"
    "  (3200, 0, 1.0, uint32 0, false, [('Meta-3', 'MetaVendor', 'Virtual remote monitor', '0x000003')], @a{sv} {})],"
    " {'layout-mode': <uint32 1>})";

// Gives each test its own State, so a test may change it in place. A failed parse is recorded as a
// test failure and yields an empty State, which is why the tests assert sizes or results before
// they index into it.
State parsed() {
  // The parsed variant comes with a floating reference; sinking it makes it a full reference for
  // the Variant to own. GLib reads this text as a format string, so a percent sign in kReply would
  // make it look for further arguments.
  Variant v{g_variant_ref_sink(g_variant_new_parsed(kReply))};
  auto s = quon_os::mutter::displays::parse(v.get());
  EXPECT_TRUE(s);
  return s.value_or(State{});
}

// The naming callback for list_of: a name marks the connector as one of ours and replaces the
// product name, while nullopt leaves the monitor listed under its product.
std::optional<std::string> ours(const std::string& c) {
  if (c == "Meta-3") return "Quonix 2";
  return std::nullopt;
}

TEST(DisplayConfig, ParsesMonitorsModesAndPlaces) {
  const State s = parsed();
  EXPECT_EQ(s.serial, 7u);
  ASSERT_EQ(s.monitors.size(), 4u);
  EXPECT_TRUE(s.monitors[0].builtin);
  EXPECT_EQ(s.monitors[1].product, "DELL U2419H");
  ASSERT_EQ(s.monitors[1].modes.size(), 2u);
  EXPECT_TRUE(s.monitors[1].modes[0].current);
  EXPECT_FALSE(s.monitors[1].modes[1].current);
  ASSERT_EQ(s.logical.size(), 3u);
  EXPECT_EQ(s.logical[1].x, 1280);
  EXPECT_EQ(s.layout_mode, 1u);
  // Logical layout: the panel's 2560 x 1600 at scale 2 takes 1280 x 800 of the desktop.
  EXPECT_EQ(quon_os::mutter::displays::logical_size(s, s.logical[0]), (Pixels{1280, 800}));
  // Valid GVariant text of another type: parse has to refuse it by returning no value.
  Variant wrong{g_variant_ref_sink(g_variant_new_parsed("(uint32 1, 'x')"))};
  EXPECT_FALSE(quon_os::mutter::displays::parse(wrong.get()));
}

TEST(DisplayConfig, ListsTheActiveMonitorsWithOursNamedAndTheMainOne) {
  const auto list = quon_os::mutter::displays::list_of(parsed(), ours);
  ASSERT_EQ(list.size(), 3u) << "DP-2 shows nothing";
  EXPECT_EQ(list[0].name, "NE160QDM");
  EXPECT_TRUE(list[0].is_builtin);
  EXPECT_TRUE(list[0].is_main);
  // Pixel width is the mode's, width is the desktop's: 2560 pixels at scale 2 take 1280.
  EXPECT_EQ(list[0].pixel_width, 2560u);
  EXPECT_EQ(list[0].width, 1280);
  EXPECT_EQ(list[1].name, "DELL U2419H");
  EXPECT_EQ(list[1].x, 1280);
  EXPECT_FALSE(list[1].is_main);
  EXPECT_EQ(list[2].name, "Quonix 2");
  EXPECT_TRUE(list[2].is_ours);
  EXPECT_EQ(list[2].id, quon_os::mutter::displays::id_of("Meta-3"));
  EXPECT_EQ(quon_os::mutter::displays::connector_of(list[2].id), "Meta-3");
  EXPECT_NE(list[0].id, list[1].id);
}

TEST(DisplayConfig, AModeChangeMovesTheMonitorsRightOfItAndIsWrittenForMutter) {
  State s = parsed();
  ASSERT_TRUE(quon_os::mutter::displays::set_mode_in(s, "HDMI-1", "1280x720@60"));
  // HDMI-1 starts at 1280 and shrinks from 1920 to 1280 wide, so its right edge goes from 3200 to
  // 2560, and Meta-3 follows by the difference of 640.
  EXPECT_EQ(s.logical[2].x, 3200 - 640) << "Meta-3 keeps touching HDMI-1's right edge";
  EXPECT_EQ(s.logical[0].x, 0);
  EXPECT_FALSE(quon_os::mutter::displays::set_mode_in(s, "HDMI-1", "4096x2160@60"));
  // DP-2 does list this mode, but no logical monitor shows it. The text compared below also proves
  // that neither refused call altered the state.
  EXPECT_FALSE(quon_os::mutter::displays::set_mode_in(s, "DP-2", "1920x1080@60")) << "not on the desktop";

  Variant args{g_variant_ref_sink(quon_os::mutter::displays::apply_args(s, 1))};
  // Printing without type annotations gives the serial as 7 instead of uint32 7. The returned
  // string belongs to the caller, hence g_free.
  base::Unique<gchar, g_free> printed{g_variant_print(args.get(), FALSE)};
  EXPECT_STREQ(printed.get(),
               "(7, 1, [(0, 0, 2.0, 0, true, [('eDP-1', '2560x1600@60', {})]), "
               "(1280, 0, 1.0, 0, false, [('HDMI-1', '1280x720@60', {})]), "
               "(2560, 0, 1.0, 0, false, [('Meta-3', '1280x720@60', {})])], {})");
}

TEST(DisplayConfig, PlacementsMoveLogicalMonitorsByTheirIds) {
  State s = parsed();
  const uint32_t hdmi = quon_os::mutter::displays::id_of("HDMI-1");
  // The id is followed by x and y. The panel is 800 high on the desktop (1600 at scale 2), so
  // HDMI-1 lands right under it, touching without overlap.
  const quon_os::display::Placement moved[] = {{hdmi, 0, 800}};
  ASSERT_TRUE(quon_os::mutter::displays::place_in(s, moved));
  EXPECT_EQ(s.logical[1].x, 0);
  EXPECT_EQ(s.logical[1].y, 800);
  // An id that matches no monitor of the state makes the call return false.
  const quon_os::display::Placement unknown[] = {{0x7FFF0000, 0, 0}};
  EXPECT_FALSE(quon_os::mutter::displays::place_in(s, unknown));
}

}  // namespace
