// The remote-desktop selection on the GNOME session of the "mutter" fixture: text a Wayland program copies is read
// once per copy. (What we set is offered to other programs, but a program that pastes it never gets it from Mutter
// 43 here, so the platform leaves the clipboard out on GNOME.)
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "quon_os/mutter/clipboard.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/wayland.hpp"

namespace {

using base::testing::until;

class MutterClipboard : public quon_os::testing::MutterTest {};

TEST_F(MutterClipboard, ReadsWhatAWaylandProgramCopiesOncePerCopy) {
  quon_os::testing::WaylandWindow window(0x203040, 10, 10);
  ASSERT_TRUE(window.wait_ready());
  quon_os::mutter::clipboard::MutterClipboard board;
  // What the clipboard held before polling began is never sent.
  EXPECT_EQ(board.poll(), std::nullopt);
  // Mutter lets a program take the clipboard only in answer to the user's input: it copies with the button down.
  auto in = quon_os::platform(base::system_clock())->input();
  const uint32_t main = quon_os::display::main_id();
  for (const std::string text : {"señal desde Wayland ✓", "otra vez"}) {
    in->button(main, 0, true, 0.5f, 0.5f);
    ASSERT_TRUE(window.wait_line("press 1"));
    window.send("copy " + text);
    ASSERT_TRUE(window.wait_line("copied"));
    in->button(main, 0, false, 0.5f, 0.5f);
    std::optional<std::string> got;
    ASSERT_TRUE(until([&] {
      got = board.poll();
      return got.has_value();
    })) << text;
    EXPECT_EQ(*got, text);
    EXPECT_EQ(board.poll(), std::nullopt);  // unchanged since
  }
}

TEST(ClipboardTextType, PicksTheBestTextTypeOffered) {
  using quon_os::mutter::clipboard::text_type;
  EXPECT_EQ(text_type({"image/png", "text/plain", "UTF8_STRING"}), "UTF8_STRING");
  EXPECT_EQ(text_type({"STRING", "text/plain;charset=utf-8"}), "text/plain;charset=utf-8");
  EXPECT_EQ(text_type({"image/png", "text/html"}), std::nullopt);
  EXPECT_EQ(text_type({}), std::nullopt);
}

}  // namespace
