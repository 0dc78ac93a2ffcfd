// The platform object on GNOME: the phone link's platform contract against the private GNOME session and the
// PulseAudio server of the fixtures "mutter" and "pulse", and what the contract cannot see of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "base/testing/until.hpp"
#include "quon_os/evdev/arrange.hpp"
#include "quon_os/mutter/cursor.hpp"
#include "quon_os/mutter/pointer.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/screen.hpp"
#include "quon_os/system.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/tests/contract_targets.hpp"
#include "quon_os/x11/arrange.hpp"
#include "quon_os/x11/fullscreen.hpp"
#include "quon_os/x11/pointer.hpp"

namespace {

using namespace std::chrono_literals;
namespace pf = quon_remote::platform;

// Another program of the session: a window full screen on Meta-0 that is repainted to let captures deliver and
// that sets the pointer's picture over itself. The phone link polls the pointer while it captures the displays it
// shows, and on GNOME the pointer comes with a capture: the target keeps one of Meta-0 running, as a session does.
class MutterTarget final : public quon_remote::testing::ContractTarget {
 public:
  MutterTarget() : platform_(quon_os::platform(base::system_clock())), window_(0x202020, 10, 10) {
    window_.wait_ready();
    quon_os::capture::Options o;
    o.fps = 30;
    capture_ = quon_os::screen::start(quon_os::display::main_id(), o, [](auto, const auto&) {});
  }
  std::shared_ptr<pf::Platform> platform() override { return platform_; }
  void let_run() override {
    colour_ = (colour_ + 0x3B5D1F) & 0xFFFFFF;
    window_.colour(colour_);
    std::this_thread::sleep_for(40ms);
  }
  bool show_cursor_picture(int which) override {
    if (which < 0 || which > 1 || !capture_->wait_started(quon_os::capture::kStartTimeout)) return false;
    if (!pointer_placed_) {
      // The pointer goes over the window first. Mutter puts the session's virtual pointer on its seat a while after
      // the first events, on a loaded machine later than the session's warm-up: the move is repeated until the
      // capture shows the pointer there.
      int polls = 0;
      pointer_placed_ = base::testing::until([&] {
        if (polls++ % 200 == 0) platform_->input()->mouse_move(quon_os::display::main_id(), 0.5f, 0.5f);
        const auto seen = quon_os::mutter::cursor::newest();
        return seen && std::abs(seen->x - 0.5f) < 0.01f && std::abs(seen->y - 0.5f) < 0.01f;
      });
      if (!pointer_placed_) {
        ADD_FAILURE() << "the pointer never showed in the middle of Meta-0 in the capture";
        return false;
      }
    }
    window_.send("cursor " + std::to_string(which));
    // The picture reaches us with the capture's next cursor metadata.
    const uint32_t side = which == 0 ? 16 : 24;
    std::optional<quon_os::mutter::cursor::Seen> seen;
    if (base::testing::until([&] {
          seen = quon_os::mutter::cursor::newest();
          return seen && seen->pointer.bitmap && seen->pointer.bitmap->width == side;
        }))
      return true;
    // What the capture said last, for whoever looks into a failure here.
    if (!seen) {
      ADD_FAILURE() << "no cursor metadata at all while waiting for picture " << which;
    } else {
      ADD_FAILURE() << "waiting for picture " << which << " (" << side << " px), the capture's pointer was on display "
                    << seen->display << " at " << seen->x << ", " << seen->y << " with "
                    << (seen->pointer.bitmap ? std::to_string(seen->pointer.bitmap->width) + " px" : "no picture");
    }
    return false;
  }
  bool copy_text_elsewhere(const std::string& text) override {
    return window_.copy(text, *platform_->input(), quon_os::display::main_id());
  }

 private:
  std::shared_ptr<quon_os::OsPlatform> platform_;
  quon_os::testing::WaylandWindow window_;
  std::unique_ptr<quon_os::screen::Capture> capture_;
  uint32_t colour_ = 0x202020;
  bool pointer_placed_ = false;
};

}  // namespace

namespace quon_os::testing {

std::unique_ptr<quon_remote::testing::ContractTarget> make_mutter_target() {
  // The sound server's variables first: the session's XDG_RUNTIME_DIR wins (PulseAudio is reached by its path).
  if (!quon_os::testing::use_server("pulse") || !quon_os::testing::use_server("mutter")) {
    ADD_FAILURE() << "no GNOME session or PulseAudio: run through ctest (fixtures mutter and pulse)";
    return nullptr;
  }
  if (!quon_os::session::is_mutter()) {
    ADD_FAILURE() << "the session did not choose the GNOME backend";
    return nullptr;
  }
  return std::make_unique<MutterTarget>();
}

}  // namespace quon_os::testing

namespace {

class MutterPlatform : public quon_os::testing::MutterTest {};

TEST_F(MutterPlatform, SaysWhatTheSessionLacksAndAnswersThemAsMissing) {
  const auto& s = quon_os::session::status();
  EXPECT_EQ(s.backend, quon_os::session::Backend::Mutter);
  EXPECT_EQ(s.session_type, "wayland");
  EXPECT_TRUE(s.supported);
  EXPECT_TRUE(quon_os::session::has(quon_os::session::Capability::Clipboard));
  EXPECT_TRUE(quon_os::session::has(quon_os::session::Capability::VirtualDisplays));
  auto p = quon_os::platform(base::system_clock());
  EXPECT_NE(p->clipboard(), nullptr);
  EXPECT_NE(p->cursor(), nullptr);
  EXPECT_NE(p->virtual_displays(), nullptr);
  // Mutter's own monitor: one mode, nothing else to offer; the phone's list names it by its EDID name.
  const auto displays = p->displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "MetaVirtualMonitor");
  EXPECT_TRUE(displays[0].is_main);
  EXPECT_EQ(displays[0].is_virtual, 0);
  EXPECT_EQ(p->physical_modes(displays[0].id), (std::vector<pf::DisplayMode>{{1920, 1080}}));
  // What the renderer and the application ask of X11 answers "not possible" here, never a success.
  EXPECT_EQ(quon_os::pointer::on(), std::nullopt);
  EXPECT_FALSE(quon_os::pointer::warp(displays[0].id, 0.5, 0.5));
  EXPECT_FALSE(quon_os::arrange::start());
  EXPECT_FALSE(quon_os::arrange::chord_held());
  EXPECT_FALSE(quon_os::fullscreen::enter_on_display(0x200001, displays[0].id));
  // GNOME's own chord and pointer come from the input devices: there only when a keyboard and a mouse can be read
  // (on a test machine with no /dev/input, never).
  const bool evdev = quon_os::evdev::devices::readable();
  EXPECT_EQ(quon_os::session::has(quon_os::session::Capability::ArrangeChord), evdev);
  EXPECT_EQ(quon_os::session::has(quon_os::session::Capability::Pointer), evdev);
  if (!evdev) {
    EXPECT_FALSE(quon_os::evdev::arrange::start());
    EXPECT_FALSE(quon_os::evdev::arrange::chord_held());
    EXPECT_EQ(quon_os::mutter::pointer::on(), std::nullopt);
    EXPECT_FALSE(quon_os::mutter::pointer::warp(displays[0].id, 0.5, 0.5, base::system_clock()));
  }
  // Mutter 43 asks no one: capture and input are there when its services answer.
  EXPECT_TRUE(quon_os::system::screen_capture_allowed(false));
  EXPECT_TRUE(quon_os::system::accessibility_trusted(false));
}

TEST_F(MutterPlatform, ThePointerOfACaptureIsThePhonesPointer) {
  quon_os::testing::WaylandWindow window(0x606060, 10, 10);
  ASSERT_TRUE(window.wait_ready());
  auto p = quon_os::platform(base::system_clock());
  auto cursor = p->cursor();
  EXPECT_FALSE(cursor->position()) << "no capture runs: the pointer is not known";
  auto frames = std::make_shared<std::atomic<int>>(0);
  auto guard = p->start_capture(quon_os::display::main_id(), pf::CaptureOptions{960, 540, 30, false},
                                [frames](const pf::CapturedFrame&) { frames->fetch_add(1); });
  ASSERT_TRUE(guard) << guard.error().message;
  // Mutter puts the session's virtual pointer on its seat a while after the first events; on a loaded machine
  // that can take longer than the session's warm-up, so the move is repeated as a phone's finger would.
  std::optional<pf::CursorPos> pos;
  int polls = 0;
  ASSERT_TRUE(base::testing::until([&] {
    if (polls++ % 200 == 0) p->input()->mouse_move(quon_os::display::main_id(), 0.75f, 0.25f);
    pos = cursor->position();
    return pos && std::abs(pos->x - 0.75f) < 0.01f && std::abs(pos->y - 0.25f) < 0.01f;
  })) << (pos ? std::to_string(pos->x) + "," + std::to_string(pos->y) : "none");
  EXPECT_EQ(pos->display, quon_os::display::main_id());
  guard = pf::Guard();
  EXPECT_FALSE(cursor->position()) << "the capture ended: nothing tells the pointer any more";
}

}  // namespace
