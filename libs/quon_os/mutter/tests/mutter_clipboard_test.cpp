// The phone link's clipboard on the GNOME session of the "mutter" fixture, through the platform object: text a
// Wayland program copies is read once per copy, and text we set is what a Wayland program pastes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "quon_os/mutter/clipboard.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/wayland.hpp"

namespace {

using base::testing::until;

class MutterClipboard : public quon_os::testing::MutterTest {};

TEST_F(MutterClipboard, ReadsEachCopyOnceAndIsWhatAWaylandProgramPastes) {
  quon_os::testing::WaylandWindow window(0x203040, 10, 10);
  ASSERT_TRUE(window.wait_ready());
  auto platform = quon_os::platform(base::system_clock());
  auto board = platform->clipboard();
  ASSERT_NE(board, nullptr);
  // What the clipboard held before polling began is never sent.
  EXPECT_EQ(board->poll(), std::nullopt);
  auto in = platform->input();
  // What we read after the window copied `text`.
  auto copied_elsewhere = [&](const std::string& text) {
    std::optional<std::string> got;
    if (window.copy(text, *in, quon_os::display::main_id())) until([&] { return (got = board->poll()).has_value(); });
    return got;
  };
  // What the window pastes once it pastes `want`, or the last it pasted: until the compositor has told it that
  // another program took the clipboard, GTK hands the window its own earlier copy without asking anyone.
  auto pasted = [&](const std::string& want) {
    std::optional<std::string> got;
    until([&] {
      window.send("paste");
      got = window.wait_line("pasted ");
      return !got || *got == "pasted " + want;
    });
    return got;
  };

  EXPECT_EQ(copied_elsewhere("señal desde Wayland ✓"), "señal desde Wayland ✓");
  EXPECT_EQ(board->poll(), std::nullopt);  // unchanged since
  EXPECT_EQ(copied_elsewhere("otra vez"), "otra vez");

  // NUL bytes are dropped; our own change is not reported back.
  board->set(std::string("del teléfono\0!", 15));
  EXPECT_EQ(pasted("del teléfono!"), "pasted del teléfono!");
  EXPECT_EQ(board->poll(), std::nullopt);
  // A program taking the clipboard from us is read, and we take it back.
  EXPECT_EQ(copied_elsewhere("de vuelta"), "de vuelta");
  board->set("otra del teléfono");
  EXPECT_EQ(pasted("otra del teléfono"), "pasted otra del teléfono");
  board->set("y otra más");
  EXPECT_EQ(pasted("y otra más"), "pasted y otra más");
}

// Mutter announces the owner the clipboard already has as our session starts listening: that announcement is part
// of what was there before the first poll, never a change reported on a later poll.
TEST_F(MutterClipboard, WhatAnotherProgramCopiedBeforeTheFirstPollIsNeverReported) {
  quon_os::testing::WaylandWindow window(0x304020, 10, 10);
  ASSERT_TRUE(window.wait_ready());
  auto platform = quon_os::platform(base::system_clock());
  ASSERT_TRUE(window.copy("antes de mirar", *platform->input(), quon_os::display::main_id()));
  auto board = platform->clipboard();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->poll(), std::nullopt);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(board->poll(), std::nullopt) << "poll " << i;
  }
  ASSERT_TRUE(window.copy("después", *platform->input(), quon_os::display::main_id()));
  std::optional<std::string> got;
  until([&] { return (got = board->poll()).has_value(); });
  EXPECT_EQ(got, "después");
  EXPECT_EQ(board->poll(), std::nullopt);
}

TEST(ClipboardTextType, PicksTheBestTextTypeOffered) {
  using quon_os::mutter::clipboard::text_type;
  EXPECT_EQ(text_type({"image/png", "text/plain", "UTF8_STRING"}), "UTF8_STRING");
  EXPECT_EQ(text_type({"STRING", "text/plain;charset=utf-8"}), "text/plain;charset=utf-8");
  EXPECT_EQ(text_type({"image/png", "text/html"}), std::nullopt);
  EXPECT_EQ(text_type({}), std::nullopt);
}

}  // namespace
