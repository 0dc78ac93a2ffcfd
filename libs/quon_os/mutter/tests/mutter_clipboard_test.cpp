// The phone link's clipboard on the GNOME session of the "mutter" fixture, through the platform object: text a
// Wayland program copies is read once, and text we set is what a Wayland program pastes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quon_os/mutter/clipboard.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/wayland.hpp"

namespace {

using base::testing::until;

class MutterClipboard : public quon_os::testing::MutterTest {};

TEST_F(MutterClipboard, ReadsWhatAWaylandProgramCopiesAndOwnsWhatWeSet) {
  ASSERT_TRUE(quon_os::session::has(quon_os::session::Capability::Clipboard));
  quon_os::testing::WaylandWindow window(0x203040, 10, 10);
  ASSERT_TRUE(window.wait_ready());
  auto board = quon_os::platform()->clipboard();
  ASSERT_NE(board, nullptr);
  // What the clipboard held before polling began is never sent.
  EXPECT_EQ(board->poll(), std::nullopt);

  window.send("copy señal desde Wayland ✓");
  ASSERT_TRUE(window.wait_line("copied"));
  std::optional<std::string> got;
  ASSERT_TRUE(until([&] {
    got = board->poll();
    return got.has_value();
  }));
  EXPECT_EQ(*got, "señal desde Wayland ✓");
  EXPECT_EQ(board->poll(), std::nullopt);  // unchanged since

  // NUL bytes are dropped; our own change is not reported back.
  board->set(std::string("del teléfono\0!", 14));
  window.send("paste");
  EXPECT_EQ(window.wait_line("pasted "), "pasted del teléfono!");
  EXPECT_EQ(board->poll(), std::nullopt);

  // The next copy elsewhere is read again.
  window.send("copy otra vez");
  ASSERT_TRUE(window.wait_line("copied"));
  ASSERT_TRUE(until([&] {
    got = board->poll();
    return got.has_value();
  }));
  EXPECT_EQ(*got, "otra vez");
}

TEST(ClipboardTextType, PicksTheBestTextTypeOffered) {
  using quon_os::mutter::clipboard::text_type;
  EXPECT_EQ(text_type({"image/png", "text/plain", "UTF8_STRING"}), "UTF8_STRING");
  EXPECT_EQ(text_type({"STRING", "text/plain;charset=utf-8"}), "text/plain;charset=utf-8");
  EXPECT_EQ(text_type({"image/png", "text/html"}), std::nullopt);
  EXPECT_EQ(text_type({}), std::nullopt);
}

}  // namespace
