#pragma once
// The arrange chord's state as every desktop's event thread feeds it: holding Control and Alt (without Super; Shift
// and the locks ignored) makes the pointer's motion, its left button and the R key the arrange gesture's. The
// thread that reads the input (XInput2 raw events on X11, the input devices themselves on GNOME on Wayland) writes
// a `Tap`; the compositor polls it.

#include <atomic>
#include <cstdint>

namespace quon_os::arrange {

// The modifier bits the chord is read from: X's ControlMask, Mod1Mask (Alt) and Mod4Mask (Super), so that an X
// modifier state is one as it is. Other bits (Shift, the locks) are ignored.
inline constexpr unsigned kControl = 1u << 2;
inline constexpr unsigned kAlt = 1u << 3;
inline constexpr unsigned kSuper = 1u << 6;

// Whether a modifier state forms the chord: Control and Alt, without Super.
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
  // button: 1 left, 3 right (X's numbers); only those two are kept.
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

}  // namespace quon_os::arrange
