/*
 * Turns the host system into display text and packs capture settings into one integer and back,
 * without shared state.
 */
#include "quon_remote/platform.hpp"

namespace quon_remote::platform {

std::string_view os_name(HostOs os) {
  switch (os) {
    case HostOs::Mac:
      return "Mac";
    case HostOs::Windows:
      return "Windows";
    case HostOs::Linux:
      return "Linux";
  }
  return "?";
}

// Widening each field before its shift keeps the high bits: 1920 x 1080 at 60 with the pointer
// gives 0x13C'0438'0780.
uint64_t CaptureOptions::to_word() const {
  return uint64_t{width} | (uint64_t{height} << 16) | (uint64_t{fps} << 32) | (uint64_t{show_cursor ? 1u : 0u} << 40);
}

CaptureOptions CaptureOptions::from_word(uint64_t word) {
  return CaptureOptions{
      .width = static_cast<uint16_t>(word),
      .height = static_cast<uint16_t>(word >> 16),
      .fps = static_cast<uint8_t>(word >> 32),
      .show_cursor = ((word >> 40) & 1) != 0,
  };
}

}  // namespace quon_remote::platform
