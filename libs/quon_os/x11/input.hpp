#pragma once
// Synthetic pointer and keyboard input through XTest, for a phone that controls the desktop. Positions arrive
// normalised to one display (0 to 1 across it), keys as USB HID keyboard usages (page 7), text as UTF-8.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_os/input_state.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::input {

// One key: its HID usage, Linux evdev code (X keycode = evdev + 8) and Mac virtual key code (0xFFFF: none).
struct KeyEntry {
  uint16_t usage = 0;
  uint16_t evdev = 0;
  uint16_t mac = 0;
};
inline constexpr uint16_t kNoKey = 0xFFFF;
extern const std::array<KeyEntry, 126> kKeyTable;

// The evdev code of a usage; none for a usage outside the table.
std::optional<uint16_t> evdev_code(uint16_t usage);

// The X button of a button index: 0 left -> 1, 1 right -> 3, 2 middle -> 2, 3 -> 8, 4 -> 9; 0 for others.
uint8_t x_button(uint8_t index);

// Wheel clicks of a pixel scroll: one per 30 pixels, the rest kept in `carry` for the next one. NaN counts 0.
int pixel_clicks(double& carry, double delta);

// The keysym that types a code point: Latin-1 as is, Return and Tab for line feed, carriage return and tab,
// 0x01000000 + the code point for the rest; 0 for other control characters.
uint32_t keysym_of(char32_t c);

class OsInput final : public quon_remote::platform::InputSink {
 public:
  // Posts to `x_display` ($DISPLAY when empty); the connection opens on first use.
  explicit OsInput(std::shared_ptr<input_state::InputState> state, std::string x_display = {});
  ~OsInput() override;
  OsInput(const OsInput&) = delete;
  OsInput& operator=(const OsInput&) = delete;

  // Pointer messages place the pointer at x0 + (w - 1) * clamp(x, 0, 1) (NaN as 0) on the display; a display
  // that is not active drops them, except the release of a held button, which always goes out.
  void mouse_move(uint32_t display, float x, float y) override;
  void button(uint32_t display, uint8_t button, bool down, float x, float y) override;
  void scroll(uint32_t display, bool precise, float x, float y, float dx, float dy) override;
  void key(uint16_t usage, bool down) override;
  // Types code point by code point: on a key that gives the symbol without a modifier, else on a spare keycode
  // mapped for it. Spares are lent in turn and keep their symbol after the text, so a program that reads the
  // keymap late still finds it; release_all and the destructor give them back.
  void text(std::string_view text) override;
  // Lets go of every held key (last pressed first) and every held button of the shared state.
  void release_all() override;

 private:
  Display* connection();  // with mu_ held
  bool move_to(Display* d, uint32_t display, float x, float y);
  void restore_spares(Display* d);

  std::shared_ptr<input_state::InputState> state_;
  std::string x_display_;
  std::mutex mu_;  // the connection, the carries and the spare keycodes
  x11::Connection conn_;
  double carry_x_ = 0;
  double carry_y_ = 0;
  std::vector<uint8_t> spares_;  // keycodes without symbols, lent to text
  std::vector<uint8_t> lent_;    // spares now mapped to a symbol
  size_t next_spare_ = 0;
};

}  // namespace quon_os::input
