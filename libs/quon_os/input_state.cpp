/*
 * Keeps the held keys and buttons in one record behind one mutex. The readers return copies, and
 * `take` reads and empties in a single locked step, so a concurrent press lands either in the
 * taken set or in the fresh one.
 */
#include "quon_os/input_state.hpp"

#include <algorithm>
#include <utility>

namespace quon_os::input_state {

bool InputState::button(uint8_t index, bool down) {
  if (index > 4) return false;
  std::lock_guard lock(mu_);
  const uint32_t bit = 1u << index;
  // Index 2 gives bit 4: a press turns buttons 1 into 5, and its release turns 5 back into 1.
  held_.buttons = down ? (held_.buttons | bit) : (held_.buttons & ~bit);
  return true;
}

void InputState::key(uint16_t usage, bool down) {
  std::lock_guard lock(mu_);
  auto& k = held_.keys;
  if (down) {
    if (std::find(k.begin(), k.end(), usage) == k.end()) k.push_back(usage);
  } else {
    std::erase(k, usage);
  }
}

uint32_t InputState::buttons() const {
  std::lock_guard lock(mu_);
  return held_.buttons;
}

std::vector<uint16_t> InputState::keys() const {
  std::lock_guard lock(mu_);
  return held_.keys;
}

InputState::Held InputState::take() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, Held{});
}

}  // namespace quon_os::input_state
