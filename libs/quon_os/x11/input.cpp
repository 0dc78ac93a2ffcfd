/*
 * Turns pointer, wheel, key and text messages into XTest events on one lazily opened connection.
 * The public methods lock `mu_`, get the connection and post; pointer events first pass through
 * `move_to`, which maps a fraction of a display to root pixels. Presses are recorded in the shared
 * input state, from which `release_all` learns what to let go of. Text may borrow unused keycodes,
 * which changes the server's keymap for all its clients until `restore_spares` empties them again.
 */
#include "quon_os/x11/input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "base/num.hpp"
#include "base/text.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/owners.hpp"

namespace quon_os::input {

// HID usage, evdev code, Mac key code.
const std::array<KeyEntry, 126> kKeyTable = {{
    {0x04, 30, 0x00},   {0x05, 48, 0x0B},   {0x06, 46, 0x08},   {0x07, 32, 0x02},    {0x08, 18, 0x0E},
    {0x09, 33, 0x03},   {0x0A, 34, 0x05},   {0x0B, 35, 0x04},   {0x0C, 23, 0x22},    {0x0D, 36, 0x26},
    {0x0E, 37, 0x28},   {0x0F, 38, 0x25},   {0x10, 50, 0x2E},   {0x11, 49, 0x2D},    {0x12, 24, 0x1F},
    {0x13, 25, 0x23},   {0x14, 16, 0x0C},   {0x15, 19, 0x0F},   {0x16, 31, 0x01},    {0x17, 20, 0x11},
    {0x18, 22, 0x20},   {0x19, 47, 0x09},   {0x1A, 17, 0x0D},   {0x1B, 45, 0x07},    {0x1C, 21, 0x10},
    {0x1D, 44, 0x06},   {0x1E, 2, 0x12},    {0x1F, 3, 0x13},    {0x20, 4, 0x14},     {0x21, 5, 0x15},
    {0x22, 6, 0x17},    {0x23, 7, 0x16},    {0x24, 8, 0x1A},    {0x25, 9, 0x1C},     {0x26, 10, 0x19},
    {0x27, 11, 0x1D},   {0x28, 28, 0x24},   {0x29, 1, 0x35},    {0x2A, 14, 0x33},    {0x2B, 15, 0x30},
    {0x2C, 57, 0x31},   {0x2D, 12, 0x1B},   {0x2E, 13, 0x18},   {0x2F, 26, 0x21},    {0x30, 27, 0x1E},
    {0x31, 43, 0x2A},   {0x32, 43, 0x2A},   {0x33, 39, 0x29},   {0x34, 40, 0x27},    {0x35, 41, 0x32},
    {0x36, 51, 0x2B},   {0x37, 52, 0x2F},   {0x38, 53, 0x2C},   {0x39, 58, 0x39},    {0x3A, 59, 0x7A},
    {0x3B, 60, 0x78},   {0x3C, 61, 0x63},   {0x3D, 62, 0x76},   {0x3E, 63, 0x60},    {0x3F, 64, 0x61},
    {0x40, 65, 0x62},   {0x41, 66, 0x64},   {0x42, 67, 0x65},   {0x43, 68, 0x6D},    {0x44, 87, 0x67},
    {0x45, 88, 0x6F},   {0x46, 99, 0xFFFF}, {0x47, 70, 0xFFFF}, {0x48, 119, 0xFFFF}, {0x49, 110, 0x72},
    {0x4A, 102, 0x73},  {0x4B, 104, 0x74},  {0x4C, 111, 0x75},  {0x4D, 107, 0x77},   {0x4E, 109, 0x79},
    {0x4F, 106, 0x7C},  {0x50, 105, 0x7B},  {0x51, 108, 0x7D},  {0x52, 103, 0x7E},   {0x53, 69, 0x47},
    {0x54, 98, 0x4B},   {0x55, 55, 0x43},   {0x56, 74, 0x4E},   {0x57, 78, 0x45},    {0x58, 96, 0x4C},
    {0x59, 79, 0x53},   {0x5A, 80, 0x54},   {0x5B, 81, 0x55},   {0x5C, 75, 0x56},    {0x5D, 76, 0x57},
    {0x5E, 77, 0x58},   {0x5F, 71, 0x59},   {0x60, 72, 0x5B},   {0x61, 73, 0x5C},    {0x62, 82, 0x52},
    {0x63, 83, 0x41},   {0x64, 86, 0x0A},   {0x65, 127, 0x6E},  {0x67, 117, 0x51},   {0x68, 183, 0x69},
    {0x69, 184, 0x6B},  {0x6A, 185, 0x71},  {0x6B, 186, 0x6A},  {0x6C, 187, 0x40},   {0x6D, 188, 0x4F},
    {0x6E, 189, 0x50},  {0x6F, 190, 0x5A},  {0x7F, 113, 0x4A},  {0x80, 115, 0x48},   {0x81, 114, 0x49},
    {0x85, 121, 0x5F},  {0x87, 89, 0x5E},   {0x88, 93, 0xFFFF}, {0x89, 124, 0x5D},   {0x8A, 92, 0xFFFF},
    {0x8B, 94, 0xFFFF}, {0x90, 122, 0x68},  {0x91, 123, 0x66},  {0xE0, 29, 0x3B},    {0xE1, 42, 0x38},
    {0xE2, 56, 0x3A},   {0xE3, 125, 0x37},  {0xE4, 97, 0x3E},   {0xE5, 54, 0x3C},    {0xE6, 100, 0x3D},
    {0xE7, 126, 0x36},
}};

namespace {

// At most this many wheel clicks per scroll message, so a wild delta cannot keep the sink posting for long.
constexpr int kMaxClicks = 100;
// Spare keycodes lent to text in turn: a program that reads the keymap a few characters late still finds the
// symbol of the key it is reading.
constexpr size_t kSpares = 8;

}  // namespace

std::optional<uint16_t> evdev_code(uint16_t usage) {
  for (const KeyEntry& k : kKeyTable)
    if (k.usage == usage) return k.evdev;
  return std::nullopt;
}

// X uses buttons 4 to 7 for the wheel, so the side buttons continue at 8. The result 0 also tells
// `button` that the index is out of range.
uint8_t x_button(uint8_t index) {
  static constexpr uint8_t kMap[5] = {1, 3, 2, 8, 9};
  return index < 5 ? kMap[index] : 0;
}

// Truncation toward zero lets the remainder keep its sign, so both directions behave alike. With a
// carry of 20, a delta of 50 makes 70: 2 clicks, carry 10. A delta of −50 then makes −40: −1
// click, carry −10. Infinite deltas count 0 as well, since one would spoil the carry for good.
int pixel_clicks(double& carry, double delta) {
  if (!std::isfinite(delta)) delta = 0;
  carry += delta;
  const double clicks = std::trunc(carry / 30);
  carry -= clicks * 30;
  return base::sat_cast<int>(clicks);
}

// For example é (U+00E9) stays 0xE9, while € (U+20AC) becomes 0x010020AC.
uint32_t keysym_of(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c <= 0xFF) return c;
  return 0x01000000u + c;
}

OsInput::OsInput(std::shared_ptr<input_state::InputState> state, std::string x_display)
    : state_(std::move(state)), x_display_(std::move(x_display)) {}

// The keymap outlives this client's connection, so borrowed keycodes must be emptied before it
// closes.
OsInput::~OsInput() {
  std::lock_guard lock(mu_);
  if (conn_) restore_spares(conn_.get());
}

// Both keycode lists describe the keymap of the server behind the lost connection, so they go with
// it and `text` searches afresh. A server without XTest is never kept in `conn_`: the caller gets
// null and the next message tries again.
Display* OsInput::connection() {
  if (conn_ && x11::lost(conn_.get())) {
    conn_.reset();
    spares_.clear();
    lent_.clear();
  }
  if (!conn_) {
    auto c = x11::open(x_display_);
    if (!c) return nullptr;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c->get(), &event_base, &error_base, &major, &minor)) return nullptr;
    conn_ = std::move(*c);
  }
  return conn_.get();
}

// Only queues the motion; the caller flushes. Scaling by width − 1 keeps x = 1 on the last pixel:
// on a display 1920 wide at 0 it gives 1919, not the first column of a neighbour. False means
// nothing was queued.
bool OsInput::move_to(Display* d, uint32_t display, float x, float y) {
  const auto b = display::bounds(d, display);
  if (!b || b->width == 0 || b->height == 0) return false;
  auto unit = [](float v) { return std::isnan(v) ? 0.0 : base::clamp(double(v), 0.0, 1.0); };
  const int px = b->x + base::round_to<int>((b->width - 1) * unit(x));
  const int py = b->y + base::round_to<int>((b->height - 1) * unit(y));
  XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime);
  return true;
}

void OsInput::mouse_move(uint32_t display, float x, float y) {
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr) return;
  if (move_to(d, display, x, y)) XFlush(d);
}

void OsInput::button(uint32_t display, uint8_t index, bool down, float x, float y) {
  const uint8_t b = x_button(index);
  if (b == 0) return;
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr) return;
  const bool placed = move_to(d, display, x, y);
  // A press on a display that is not there is dropped; a release always lets go of a held button.
  if (down && !placed) return;
  // Past the `x_button` check the index is below 5, so the shift stays in range. A release goes
  // out if the button is held or the pointer could be placed.
  if (!down && (state_->buttons() & (1u << index)) == 0 && !placed) return;
  // The state keeps the message's index, not the X button, and `release_all` maps it again.
  state_->button(index, down);
  XTestFakeButtonEvent(d, b, down ? True : False, CurrentTime);
  XFlush(d);
}

void OsInput::scroll(uint32_t display, bool precise, float x, float y, float dx, float dy) {
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr || !move_to(d, display, x, y)) return;
  auto lines = [](float v) { return std::isfinite(v) ? base::round_to<int>(double(v)) : 0; };
  // Pixel deltas gather in the carries until a whole click is due; line deltas are rounded on the
  // spot and leave no remainder.
  const int cy = precise ? pixel_clicks(carry_y_, dy) : lines(dy);
  const int cx = precise ? pixel_clicks(carry_x_, dx) : lines(dx);
  // A wheel click is a press and release of its button. Clicks over the limit are dropped, not
  // saved: 6000 pixels make 200 clicks, of which 100 are posted, and the carry has already given
  // up all 200.
  auto clicks = [&](int n, uint8_t positive, uint8_t negative) {
    const uint8_t b = n > 0 ? positive : negative;
    for (int i = 0; i < std::min(std::abs(n), kMaxClicks); ++i) {
      XTestFakeButtonEvent(d, b, True, CurrentTime);
      XTestFakeButtonEvent(d, b, False, CurrentTime);
    }
  };
  // Buttons 4 and 5 are wheel up and down, 6 and 7 left and right, so a positive `dy` scrolls up
  // and a positive `dx` left.
  clicks(cy, 4, 5);
  clicks(cx, 6, 7);
  XFlush(d);
}

// An unknown usage is dropped before it touches the state. Usage 0x04, for instance, is evdev 30
// and goes out as keycode 38.
void OsInput::key(uint16_t usage, bool down) {
  const auto code = evdev_code(usage);
  if (!code) return;
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr) return;
  state_->key(usage, down);
  XTestFakeKeyEvent(d, *code + 8u, down ? True : False, CurrentTime);
  XFlush(d);
}

void OsInput::text(std::string_view text) {
  const std::u32string cps = base::code_points(text);
  if (cps.empty()) return;
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr) return;
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  int per = 0;
  // A snapshot taken for each text, so layout changes between texts are seen; the remappings made
  // below do not appear in it.
  const x11::Freed<KeySym> map{XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per)};
  if (!map || per < 1) return;
  auto sym = [&](int kc, int level) { return map.get()[(kc - min_kc) * per + level]; };
  // Chosen once per connection, from the highest keycode down, because a lent keycode no longer
  // looks empty in later snapshots. If none is found, the next text looks again.
  if (spares_.empty()) {
    for (int kc = max_kc; kc >= min_kc && spares_.size() < kSpares; --kc) {
      bool empty = true;
      for (int l = 0; l < per && empty; ++l) empty = sym(kc, l) == NoSymbol;
      if (empty) spares_.push_back(static_cast<uint8_t>(kc));
    }
  }
  for (char32_t c : cps) {
    const KeySym ks = keysym_of(c);
    if (ks == 0) continue;
    int kc = 0;
    // Only the unshifted symbol counts, so "A" on a key giving a and A takes a spare. Lent
    // keycodes are passed over even when the snapshot shows the right symbol, since an earlier
    // character of this text may have remapped them.
    for (int k = min_kc; k <= max_kc && kc == 0; ++k) {
      const bool lent = std::find(lent_.begin(), lent_.end(), k) != lent_.end();
      if (!lent && sym(k, 0) == ks) kc = k;
    }
    if (kc == 0) {
      if (spares_.empty()) continue;
      // The turn carries on across texts. With eight spares, the ninth borrowed character takes
      // over the first one's keycode.
      kc = spares_[next_spare_++ % spares_.size()];
      // The same symbol with and without Shift, so a held Shift does not change what is typed.
      KeySym both[2] = {ks, ks};
      XChangeKeyboardMapping(d, kc, 2, both, 1);
      // Each keycode is listed once, however often it is remapped.
      if (std::find(lent_.begin(), lent_.end(), kc) == lent_.end()) lent_.push_back(static_cast<uint8_t>(kc));
    }
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
  XSync(d, False);
}

// Call with `mu_` held. `spares_` stays filled, so the same keycodes can be lent again. On a lost
// connection nothing is sent, and `connection` clears the lists later.
void OsInput::restore_spares(Display* d) {
  if (lent_.empty() || x11::lost(d)) return;
  for (uint8_t kc : lent_) {
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(d, kc, 1, none, 1);
  }
  lent_.clear();
  XSync(d, False);
}

void OsInput::release_all() {
  const auto held = state_->take();
  std::lock_guard lock(mu_);
  Display* d = connection();
  if (d == nullptr) return;
  // Reverse order lets a modifier pressed before a letter go up after it, so the letter's release
  // still happens under that modifier.
  for (auto it = held.keys.rbegin(); it != held.keys.rend(); ++it)
    if (auto code = evdev_code(*it)) XTestFakeKeyEvent(d, *code + 8u, False, CurrentTime);
  for (uint8_t i = 0; i < 5; ++i)
    if (held.buttons & (1u << i)) XTestFakeButtonEvent(d, x_button(i), False, CurrentTime);
  restore_spares(d);
  XSync(d, False);
}

}  // namespace quon_os::input
