#pragma once
// What synthetic input holds down: keys (HID usages, in the order pressed, without repeats) and buttons (bit
// 1 << index for indexes 0 to 4). One state is shared by every input sink of one platform object, so a session
// that ends with release_all also lets go of what an earlier one left held. Thread-safe.

#include <cstdint>
#include <mutex>
#include <vector>

namespace quon_os::input_state {

class InputState {
 public:
  struct Held {
    std::vector<uint16_t> keys;  // in press order
    uint32_t buttons = 0;
  };

  // Sets or clears the button's bit; false (and nothing changes) for an index above 4.
  bool button(uint8_t index, bool down);
  // A press appends the usage unless it is held already; a release removes it.
  void key(uint16_t usage, bool down);
  uint32_t buttons() const;
  std::vector<uint16_t> keys() const;
  // Everything held, leaving the state empty.
  Held take();

 private:
  mutable std::mutex mu_;
  Held held_;
};

}  // namespace quon_os::input_state
