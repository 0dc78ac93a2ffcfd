#pragma once
// Synthetic input on GNOME through Mutter's org.gnome.Mutter.RemoteDesktop: one remote-desktop session per process,
// linked to a screen-cast session that holds a stream of each monitor the pointer was sent to (absolute motion is
// given in a stream's pixels). Keys go by their evdev codes, buttons as evdev button codes, wheel clicks as
// discrete axis steps, text as keysyms the keyboard layout has (a character it lacks is not typed). Mutter adds its
// virtual pointer and keyboard to the seat on their first use and loses the events sent before: a new session is
// warmed up with one motion and a Shift press and release, then given a moment.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.hpp"
#include "quon_os/input_state.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::mutter::input {

// How long a new session is left alone after its warm-up.
inline constexpr std::chrono::milliseconds kWarmUp{300};

// Places the process's remote-desktop pointer at (w - 1) * clamp(x, 0, 1), (h - 1) * clamp(y, 0, 1) (NaN as 0) of
// display `display`'s pixels, the session made first when needed (its warm-up waits on `clock`); false when the
// display is not there or Mutter refuses.
bool place_pointer(uint32_t display, double x, double y, base::Clock& clock);

// The evdev button code of a button index (0 left, 1 right, 2 middle, 3 back, 4 forward); 0 for others.
uint32_t evdev_button(uint8_t index);

class MutterInput final : public quon_remote::platform::InputSink {
 public:
  // The first use waits kWarmUp on `clock`, which outlives the sink.
  MutterInput(std::shared_ptr<input_state::InputState> state, base::Clock& clock)
      : state_(std::move(state)), clock_(clock) {}

  // Pointer messages place the pointer at (w - 1) * clamp(x, 0, 1) (NaN as 0) of the display's pixels; a display
  // that is not there drops them, except the release of a held button, which always goes out.
  void mouse_move(uint32_t display, float x, float y) override;
  void button(uint32_t display, uint8_t button, bool down, float x, float y) override;
  void scroll(uint32_t display, bool precise, float x, float y, float dx, float dy) override;
  void key(uint16_t usage, bool down) override;
  void text(std::string_view text) override;
  void release_all() override;

 private:
  bool move_to(uint32_t display, float x, float y);  // with mu_ held

  std::shared_ptr<input_state::InputState> state_;
  base::Clock& clock_;
  std::mutex mu_;  // the carries, and one message at a time
  double carry_x_ = 0;
  double carry_y_ = 0;
};

}  // namespace quon_os::mutter::input
