/*
 * Keeps the gesture state up to date from input events, which count only while the tap is enabled
 * and the chord is held; each poll takes out the summed movement and the recenter request, leaving
 * zero and false.
 */
#include "quon_os/arrange.hpp"

#include "base/num.hpp"

namespace quon_os::arrange {

bool is_chord(unsigned modifiers) { return (modifiers & (kControl | kAlt | kSuper)) == (kControl | kAlt); }

void Tap::set_enabled(bool on) {
  enabled_ = on;
  if (!on) pressed_ = false;
}

void Tap::on_modifiers(unsigned modifiers) {
  if (!enabled_) return;
  const bool c = is_chord(modifiers);
  chord_ = c;
  if (!c) pressed_ = false;
}

bool Tap::on_button(int button, bool down) {
  if (!enabled_ || !chord_) return false;
  if (button == 1) pressed_ = down;
  return button == 1 || button == 3;
}

bool Tap::on_motion(double dx, double dy) {
  if (!enabled_ || !chord_) return false;
  dx_.fetch_add(base::sat_cast<int64_t>(dx * 100));
  dy_.fetch_add(base::sat_cast<int64_t>(dy * 100));
  return true;
}

bool Tap::on_key_r() {
  if (!enabled_ || !chord_) return false;
  recenter_ = true;
  return true;
}

Poll Tap::poll(bool live_chord) {
  Poll p;
  if (chord_ && enabled_ && live_chord) {
    p.chord = true;
  } else {
    // Ends a chord whose release the event thread missed. Events pass through again until
    // on_modifiers next reports the chord.
    chord_ = false;
    pressed_ = false;
  }
  p.pressed = pressed_.load();
  p.recenter = recenter_.exchange(false);
  p.dx = double(dx_.exchange(0)) / 100;
  p.dy = double(dy_.exchange(0)) / 100;
  return p;
}

}  // namespace quon_os::arrange
