#pragma once
// The arrange chord: holding Control and Alt (without Super; Shift and the locks ignored) and moving the mouse
// arranges the virtual monitors. A thread with a connection of its own follows XInput2 raw events (raw deltas
// keep coming at the screen's edge) and, while the chord is held, grabs the pointer, buttons 1 and 3 and the R
// key so those events never reach other programs (the pointer as soon as another program holding it lets go). The
// compositor polls the accumulated movement.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quon_os::arrange {

// Whether an X modifier state (ControlMask, Mod1Mask = Alt, Mod4Mask = Super...) forms the chord.
bool is_chord(unsigned modifiers);

struct Poll {
  bool chord = false;
  bool pressed = false;   // the left button went down with the chord and has not gone up
  bool recenter = false;  // R was pressed with the chord since the last poll
  double dx = 0;          // movement since the last poll, pixels
  double dy = 0;
  friend bool operator==(const Poll&, const Poll&) = default;
};

// The tap's state: written by the event thread, read and reset by the compositor, atomics only. Each event
// method answers whether the event is kept from other programs.
class Tap {
 public:
  void set_enabled(bool on);  // off also clears pressed
  bool enabled() const { return enabled_.load(); }
  bool chord() const { return chord_.load(); }
  void on_modifiers(unsigned modifiers);
  bool on_button(int button, bool down);
  // Movement deltas are summed × 100, truncated per event.
  bool on_motion(double dx, double dy);
  bool on_key_r();
  // live_chord: whether the modifiers held right now form the chord.
  Poll poll(bool live_chord);

 private:
  std::atomic<bool> enabled_{true};
  std::atomic<bool> chord_{false};
  std::atomic<bool> pressed_{false};
  std::atomic<bool> recenter_{false};
  std::atomic<int64_t> dx_{0};
  std::atomic<int64_t> dy_{0};
};

// Starts the event thread once per process (x_display: the server, $DISPLAY when empty); later calls only
// enable it. False when the server or XInput2 is missing; nothing is remembered then, so a later call tries
// again.
bool start(std::string_view x_display = {});
// Off: every event passes and nothing is grabbed.
void enable(bool on);
// The accumulated state; the chord counts only while the keyboard's live modifiers still form it.
Poll poll();
// Whether the modifiers held right now form the chord.
bool chord_held();

}  // namespace quon_os::arrange
