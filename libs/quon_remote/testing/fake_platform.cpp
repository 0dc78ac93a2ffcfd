/*
 * Simulates a desktop in memory for tests: displays, screen and audio capture, encoders, input,
 * clipboard, pointer and virtual displays. The platform and the objects it hands out share one
 * State, so what a test sets on the platform shows in the objects, and what they do can be read
 * back. No thread runs here: captures only register callbacks, which deliver_frames and
 * deliver_audio call on the caller's thread. Pictures and sound are computed from a running index,
 * so a test can predict them. Guards and deliveries lock delivery before mu.
 */
#include "quon_remote/testing/fake_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>
#include <set>

#include "base/bytes.hpp"
#include "base/num.hpp"

namespace quon_remote::testing {

using platform::CaptureOptions;
using platform::Codec;
using platform::CursorPos;
using platform::DisplayInfo;
using platform::DisplayMode;
using platform::PlacedDisplay;
using platform::Rect;

namespace {

constexpr uint32_t kSampleRate = 48'000;
constexpr size_t kAudioFrames = 240;  // per buffer and channel: 5 ms
constexpr double kToneHz = 440.0;
constexpr float kToneLevel = 0.25f;

// Scrambles 32 bits in steps that can each be undone, so different inputs give different results
// and the same input gives the same one in any run. Zero stays zero.
uint32_t mix(uint32_t a) {
  a ^= a >> 16;
  a *= 0x7FEB352Du;
  a ^= a >> 15;
  a *= 0x846CA68Bu;
  a ^= a >> 16;
  return a;
}

bool inside(const Rect& r, uint32_t x, uint32_t y) { return x >= r.x && x < r.right() && y >= r.y && y < r.bottom(); }

uint16_t to_u16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, UINT16_MAX)); }

float unit(float v) { return std::isnan(v) ? 0.0f : base::clamp(v, 0.0f, 1.0f); }

// The static part of every frame: background and, in the upper half, rows of glyph-like marks 5x8 pixels in
// cells of 6x12, each row a different length.
std::array<uint8_t, 3> background(uint16_t w, uint16_t h, uint32_t x, uint32_t y) {
  const uint32_t left = w / 16u, right = w * 3u / 4u, top = h / 16u, bottom = h / 2u;
  if (x >= left && x < right && y >= top && y < bottom) {
    const uint32_t row = (y - top) / 12, gy = (y - top) % 12;
    const uint32_t cell = (x - left) / 6, gx = (x - left) % 6;
    // A row has at least 4 cells; in a frame 1920 pixels wide the hash adds 0 to 219. The max
    // keeps the divisor above zero on frames too narrow for one cell.
    const uint32_t line_cells = 4 + mix(row * 2654435761u) % std::max(1u, (right - left) / 6);
    // The hash of row and cell serves as a bit picture, read five bits to a line. The 40 positions
    // outnumber its 32 bits, so gy 6, gx 2 reads bit 0 again.
    const bool lit = ((mix(row * 977u + cell) >> ((gy * 5 + gx) % 32)) & 1) != 0;
    if (gy < 8 && gx < 5 && cell < line_cells && lit) {
      return {220, 220, 210};
    }
  }
  return {40, 44, 52};
}

// The frame index goes into the hash, so the area gets new pixels with each frame, while any one
// frame reads the same every time.
std::array<uint8_t, 3> noise(uint64_t index, uint32_t x, uint32_t y) {
  const uint32_t v = mix(static_cast<uint32_t>(index) * 0x9E3779B1u ^ mix(y * 65'537u + x));
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
}

std::array<uint8_t, 3> shade(const std::array<Rect, 2>& blocks, uint16_t w, uint16_t h, uint32_t x, uint32_t y) {
  if (inside(blocks[0], x, y)) return {230, 80, 60};
  if (inside(blocks[1], x, y)) return {60, 140, 230};
  return background(w, h, x, y);
}

}  // namespace

// Two physical displays side by side, the second starting at x 1920 where the first ends. State
// uses them when the configuration lists none, and set_physical_mode accepts only the modes listed
// with a display.
std::vector<FakeDisplay> default_displays() {
  return {
      FakeDisplay{.info = {.id = 1,
                           .name = "Pantalla integrada",
                           .width = 1920,
                           .height = 1080,
                           .refresh_hz = 60,
                           .is_virtual = 0,
                           .is_main = true,
                           .x = 0,
                           .y = 0,
                           .width_pt = 1920,
                           .height_pt = 1080},
                  .modes = {{1920, 1080}, {1280, 720}, {2560, 1440}}},
      FakeDisplay{.info = {.id = 2,
                           .name = "Monitor externo",
                           .width = 1280,
                           .height = 800,
                           .refresh_hz = 75,
                           .is_virtual = 0,
                           .is_main = false,
                           .x = 1920,
                           .y = 0,
                           .width_pt = 1280,
                           .height_pt = 800},
                  .modes = {{1280, 800}, {1024, 640}}},
  };
}

// ---- frames ----

std::array<Rect, 2> FakeFrame::blocks(uint16_t width, uint16_t height, uint64_t index) {
  // Blocks are a tenth of the frame, at least one pixel, and the spans count the positions that
  // keep them inside. At 1920x1080 a block is 192x108 with 1,729 places across and 973 down. A
  // side of zero gets a span of 1, which keeps the remainders below defined.
  const uint32_t bw = std::max(1u, width / 10u), bh = std::max(1u, height / 10u);
  const uint32_t span_x = width >= bw ? width - bw + 1 : 1, span_y = height >= bh ? height - bh + 1 : 1;
  // Bounded so that the products below stay within 32 bits.
  const uint32_t k = static_cast<uint32_t>(index % 1'000'003);
  // At 1920x1080 it moves 7 pixels right per frame at y 675, below the marks, and is back at x 0
  // at index 247.
  const Rect sliding{to_u16(k * 7 % span_x), to_u16(std::min<uint32_t>(height * 5u / 8u, span_y - 1)), to_u16(bw),
                     to_u16(bh)};
  const Rect drifting{to_u16((k * 5 + width / 3u) % span_x), to_u16(k * 3 % span_y), to_u16(bw), to_u16(bh)};
  return {sliding, drifting};
}

// Follows from size and index alone: each block that moved gives the place it left and the place
// it took, up to four rectangles, which may overlap. Index 0 has no frame before it and gives an
// empty list.
std::vector<Rect> FakeFrame::dirty(uint16_t width, uint16_t height, uint64_t index) {
  std::vector<Rect> out;
  if (index == 0 || width == 0 || height == 0) return out;
  const auto before = blocks(width, height, index - 1), now = blocks(width, height, index);
  for (size_t i = 0; i < now.size(); ++i) {
    // A block can stand still: in a frame 7 pixels wide the sliding one has a span of 7, and k * 7
    // % 7 is 0 at every index.
    if (before[i] == now[i]) continue;
    out.push_back(before[i]);
    out.push_back(now[i]);
  }
  return out;
}

// Follows the same colour rules as read_rgb, but ignores the unreadable area and does not check
// that the point lies inside the frame.
std::array<uint8_t, 3> FakeFrame::pixel(uint32_t x, uint32_t y) const {
  if (noise_ && inside(*noise_, x, y)) return noise(index_, x, y);
  return shade(blocks(width_, height_, index_), width_, height_, x, y);
}

std::vector<uint8_t> FakeFrame::read_rgb(Rect r) const {
  if (knobs_) {
    // The setting is read at each call, so a change reaches frames delivered earlier too. One
    // shared pixel with the unreadable area makes the whole read come back empty.
    std::lock_guard lock(knobs_->mu);
    if (knobs_->unreadable && !knobs_->unreadable->intersection(r).empty()) return {};
  }
  std::vector<uint8_t> out(size_t{r.w} * r.h * 3);
  if (out.empty()) return out;
  const auto b = blocks(width_, height_, index_);
  size_t at = 0;
  for (uint32_t y = r.y; y < r.bottom(); ++y) {
    for (uint32_t x = r.x; x < r.right(); ++x, at += 3) {
      // Pixels past the frame stay black; the loop header still moves at on, so the rest keep
      // their place.
      if (x >= width_ || y >= height_) continue;
      const auto p = noise_ && inside(*noise_, x, y) ? noise(index_, x, y) : shade(b, width_, height_, x, y);
      std::copy(p.begin(), p.end(), out.begin() + static_cast<long>(at));
    }
  }
  return out;
}

CursorPicture CursorPicture::numbered(int which) {
  CursorPicture c;
  // Stands in for a PNG file: the signature, then the picture's number.
  c.png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  base::put_le<uint32_t>(c.png, static_cast<uint32_t>(which));
  // Picture 1 is 34 pixels square with a view of 17 and hot_x 1. Sizes repeat after 8 pictures and
  // hot_x after 16; the number written into png keeps them distinct.
  c.pixel_width = static_cast<uint16_t>(32 + 2 * (which % 8));
  c.pixel_height = c.pixel_width;
  c.hot_x = static_cast<uint16_t>(which % 16);
  c.hot_y = 1;
  c.view_width = static_cast<uint16_t>(c.pixel_width / 2);
  c.view_height = static_cast<uint16_t>(c.pixel_height / 2);
  return c;
}

// ---- shared state ----

struct FakePlatform::State {
  struct Capture {
    uint64_t id = 0;
    uint32_t display = 0;
    CaptureOptions options;
    platform::FrameCallback on_frame;
    // Counted per capture, so each one starts with a whole frame at index 0.
    uint64_t next_index = 0;
    std::optional<Rect> last_noise;  // the noise of the frame delivered last, within the frame
  };
  struct AudioCapture {
    uint64_t id = 0;
    platform::AudioCallback on_audio;
    // Samples per channel handed out so far; sets both the phase of the tone and the time stamp of
    // the next buffer.
    uint64_t frames = 0;
  };

  explicit State(FakePlatformConfig c) : config(std::move(c)) {
    displays = config.displays.empty() ? default_displays() : config.displays;
  }

  // Call with mu held. The pointer lasts until displays gains or loses an entry.
  FakeDisplay* find(uint32_t id) {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const FakeDisplay& d) { return d.info.id == id; });
    return it == displays.end() ? nullptr : &*it;
  }
  size_t virtual_count() const {
    return static_cast<size_t>(
        std::count_if(displays.begin(), displays.end(), [](const FakeDisplay& d) { return d.info.is_virtual != 0; }));
  }
  bool capture_running(uint64_t id) const {
    return std::any_of(captures.begin(), captures.end(), [&](const Capture& c) { return c.id == id; });
  }
  bool audio_running(uint64_t id) const {
    return std::any_of(audio.begin(), audio.end(), [&](const AudioCapture& a) { return a.id == id; });
  }

  // Guards the shared data and is free while a callback runs, so a callback can call the platform.
  // Code that needs both mutexes takes delivery first; the other order could deadlock.
  mutable std::mutex mu;
  // Held while callbacks run, so that a guard's destruction waits for a delivery in progress; recursive so that
  // a callback may drop its own guard.
  std::recursive_mutex delivery;

  FakePlatformConfig config;
  std::vector<FakeDisplay> displays;
  // Only counts up, so the id of a removed display does not come back.
  uint32_t next_virtual_id = 1000;
  // The mode each changed physical display had before its first change, kept until
  // restore_display_modes.
  std::map<uint32_t, DisplayMode> original_modes;
  size_t mode_restores = 0;

  uint64_t next_id = 1;
  std::vector<Capture> captures;
  std::vector<AudioCapture> audio;
  std::optional<std::string> audio_failure;
  bool audio_held = false;
  size_t audio_waiting = 0;
  std::condition_variable audio_released;
  size_t display_queries = 0;
  size_t cursor_queries = 0;

  std::optional<CursorPicture> cursor_picture;
  std::optional<CursorPos> cursor_pos;

  std::string clipboard;
  uint64_t clipboard_changes = 0;
  std::optional<uint64_t> clipboard_seen;  // shared by every Clipboard object, as a system's change count is

  std::vector<msg::InputMsg> input_events;
  std::map<uint8_t, int> buttons_down;
  std::map<uint16_t, int> keys_down;

  std::vector<std::vector<PlacedDisplay>> arrangements;

  bool add_managed = false;
  std::optional<std::string> add_failure;
  std::optional<bool> can_add;
  std::vector<std::string> added_names;

  std::optional<std::string> capture_failure;
  bool encoder_open_fails = false;
  // Encodes still to fail, over all encoders together; SIZE_MAX never runs out.
  size_t encode_failures = 0;
  size_t encoders_made = 0;
  bool whole_frames = false;
  std::optional<Rect> noise;
  // Handed to every frame, with a mutex of its own so that reading pixels does not need mu.
  std::shared_ptr<FrameKnobs> knobs = std::make_shared<FrameKnobs>();
};

namespace {

using State = FakePlatform::State;

// Produces a small record in place of video, from which a test can tell which frame was encoded
// and how. Only the failure counter is shared and locked; frames_ and bitrate_ are not, so one
// encoder must not be used from two threads at once.
class FakeEncoder final : public platform::Encoder {
 public:
  FakeEncoder(std::shared_ptr<State> s, Codec codec, uint16_t width, uint16_t height, uint32_t bitrate)
      : s_(std::move(s)), codec_(codec), width_(width), height_(height), bitrate_(bitrate) {}

  Codec codec() const override { return codec_; }

  // A start code, a key or delta marker, the frame's index, the size and the bit rate in force.
  base::Result<platform::Encoded> encode(const platform::FrameImage& frame, bool force_key) override {
    const std::any native = frame.as_any();
    // The pointer form of any_cast gives null for another type, and the second test below covers a
    // null frame pointer. fake points into native, which must therefore stay alive.
    const auto* const* fake = std::any_cast<const FakeFrame*>(&native);
    if (!fake || !*fake) return base::fail(base::ErrorKind::Invalid, "cuadro de otra plataforma");
    {
      std::lock_guard lock(s_->mu);
      // Checked before the frame is counted: an encoder whose first call fails still makes its
      // next good frame a key frame.
      if (s_->encode_failures > 0) {
        if (s_->encode_failures != SIZE_MAX) --s_->encode_failures;
        return base::fail(base::ErrorKind::Io, "el compresor del banco de pruebas no sacó el cuadro");
      }
    }
    // As the machine's encoders: a frame of another size is refused.
    if ((*fake)->width() != width_ || (*fake)->height() != height_)
      return base::fail(base::ErrorKind::Invalid, "el cuadro no tiene el tamaño del compresor");
    const bool key = force_key || frames_ == 0;
    ++frames_;
    platform::Encoded out;
    out.is_key = key;
    out.data = {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    // With the 5 bytes above, the record is always 21 bytes: 5 + 8 + 2 + 2 + 4.
    base::put_le<uint64_t>(out.data, (*fake)->index());
    base::put_le<uint16_t>(out.data, width_);
    base::put_le<uint16_t>(out.data, height_);
    base::put_le<uint32_t>(out.data, bitrate_);
    return out;
  }

  void set_bitrate(uint32_t bps) override { bitrate_ = bps; }

 private:
  std::shared_ptr<State> s_;
  Codec codec_;
  uint16_t width_;
  uint16_t height_;
  uint32_t bitrate_;
  uint64_t frames_ = 0;
};

// Records events as they come and keeps the set of buttons and keys this sink holds, so that
// several sinks can press the same key independently.
class FakeInput final : public platform::InputSink {
 public:
  explicit FakeInput(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void mouse_move(uint32_t display, float x, float y) override {
    std::lock_guard lock(s_->mu);
    s_->input_events.push_back(msg::input_msg::Move{display, x, y});
    // The event keeps the raw coordinates; only the pointer position is brought into 0 to 1. A
    // move on an unknown display is recorded but leaves the pointer where it was.
    if (s_->find(display)) s_->cursor_pos = CursorPos{display, unit(x), unit(y)};
  }

  void button(uint32_t display, uint8_t button, bool down, float x, float y) override {
    std::lock_guard lock(s_->mu);
    s_->input_events.push_back(msg::input_msg::Button{display, x, y, static_cast<msg::MouseButton>(button), down});
    track(buttons_, s_->buttons_down, button, down);
  }

  void scroll(uint32_t display, bool precise, float x, float y, float dx, float dy) override {
    std::lock_guard lock(s_->mu);
    s_->input_events.push_back(msg::input_msg::Scroll{display, x, y, dx, dy, precise});
  }

  void key(uint16_t usage, bool down) override {
    std::lock_guard lock(s_->mu);
    s_->input_events.push_back(msg::input_msg::Key{usage, down});
    track(keys_, s_->keys_down, usage, down);
  }

  void text(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->input_events.push_back(msg::input_msg::Text{std::string(text)});
  }

  void release_all() override {
    std::lock_guard lock(s_->mu);
    s_->input_events.push_back(msg::input_msg::ReleaseAll{});
    // Lowers only what this sink holds, each by the one that track added, so a key another sink
    // still presses stays down.
    for (auto b : buttons_) --s_->buttons_down[b];
    for (auto k : keys_) --s_->keys_down[k];
    buttons_.clear();
    keys_.clear();
  }

 private:
  template <class K>
  static void track(std::set<K>& mine, std::map<K, int>& system, K k, bool down) {
    // Only real changes count: a repeated press, or a release without a press, does nothing. If
    // two sinks press a key the count is 2, and the first release leaves it held at 1.
    if (down && mine.insert(k).second) ++system[k];
    if (!down && mine.erase(k)) --system[k];
  }

  std::shared_ptr<State> s_;
  std::set<uint8_t> buttons_;
  std::set<uint16_t> keys_;
};

// Watches a change counter instead of comparing texts, so copying the same text again counts as a
// change. clipboard_seen is shared, so a change is reported to only one of several pollers.
class FakeClipboard final : public platform::Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // The first poll only notes where the clipboard stands; a write through `set` is not reported back.
  std::optional<std::string> poll() override {
    std::lock_guard lock(s_->mu);
    if (!s_->clipboard_seen) {
      s_->clipboard_seen = s_->clipboard_changes;
      return std::nullopt;
    }
    if (*s_->clipboard_seen == s_->clipboard_changes) return std::nullopt;
    s_->clipboard_seen = s_->clipboard_changes;
    return s_->clipboard;
  }

  void set(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->clipboard.assign(text);
    // Raises the counter and marks it seen in one step, which keeps the next poll silent.
    s_->clipboard_seen = ++s_->clipboard_changes;
  }

 private:
  std::shared_ptr<State> s_;
};

// Numbers pictures in the order this object first saw them and reports one only when it differs
// from the last reported. Polled after each of A, B, A it gives shapes 1, 2, 1; another FakeCursor
// starts its own numbering.
class FakeCursor final : public platform::CursorSource {
 public:
  explicit FakeCursor(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::optional<platform::CursorImage> poll() override {
    std::lock_guard lock(s_->mu);
    if (!s_->cursor_picture) return std::nullopt;
    const CursorPicture& pic = *s_->cursor_picture;
    auto it = std::find(seen_.begin(), seen_.end(), pic);
    // Worked out before push_back, which can invalidate the iterator. For a new picture this is
    // the old size, the index the picture then gets.
    const size_t at = static_cast<size_t>(it - seen_.begin());
    if (it == seen_.end()) seen_.push_back(pic);
    if (last_ == at) return std::nullopt;
    last_ = at;
    return platform::CursorImage{.png = pic.png,
                                 .shape = static_cast<uint32_t>(at + 1),
                                 .pixel_width = pic.pixel_width,
                                 .pixel_height = pic.pixel_height,
                                 .hot_x = pic.hot_x,
                                 .hot_y = pic.hot_y,
                                 .view_width = pic.view_width,
                                 .view_height = pic.view_height};
  }

  std::optional<CursorPos> position() override {
    std::lock_guard lock(s_->mu);
    ++s_->cursor_queries;
    return s_->cursor_pos;
  }

 private:
  std::shared_ptr<State> s_;
  std::vector<CursorPicture> seen_;  // index + 1 is the picture's number
  std::optional<size_t> last_;
};

class FakeVirtualDisplays final : public platform::VirtualDisplays {
 public:
  explicit FakeVirtualDisplays(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool can_add(uint32_t limit) override {
    std::lock_guard lock(s_->mu);
    if (s_->can_add) return *s_->can_add;
    // limit bounds all displays together, max_virtual only the virtual ones. With just the two
    // default displays a limit of 2 gives false. add itself checks only max_virtual.
    return s_->displays.size() < limit && s_->virtual_count() < s_->config.max_virtual;
  }

  base::Result<platform::AddedDisplay> add(uint32_t width, uint32_t height, uint8_t refresh,
                                           std::string_view name) override {
    std::lock_guard lock(s_->mu);
    // Noted before any check, so added_names also lists attempts that failed.
    s_->added_names.emplace_back(name);
    if (s_->add_failure) return base::fail(base::ErrorKind::Io, *s_->add_failure);
    if (s_->virtual_count() >= s_->config.max_virtual) {
      return base::fail(base::ErrorKind::Limit, "el banco de pruebas no crea más monitores virtuales");
    }
    if (width == 0 || height == 0) return base::fail(base::ErrorKind::Invalid, "monitor virtual sin tamaño");
    // The new display goes right of the farthest edge in points: x 3200 next to the default pair.
    int32_t right = 0;
    for (const auto& d : s_->displays)
      right = std::max<int32_t>(right, d.info.x + static_cast<int32_t>(d.info.width_pt));
    const uint32_t id = s_->next_virtual_id++;
    s_->displays.push_back(FakeDisplay{.info = {.id = id,
                                                .name = std::string(name),
                                                .width = width,
                                                .height = height,
                                                .refresh_hz = static_cast<uint16_t>(refresh == 0 ? 60 : refresh),
                                                .is_virtual = 1,
                                                .is_main = false,
                                                .x = right,
                                                .y = 0,
                                                .width_pt = width,
                                                .height_pt = height},
                                       .modes = {}});
    return platform::AddedDisplay{id, s_->add_managed};
  }

  void remove(uint32_t display) override {
    std::lock_guard lock(s_->mu);
    // An unknown or physical id changes nothing. Captures of the removed display stay registered
    // but deliver no more frames.
    std::erase_if(s_->displays, [&](const FakeDisplay& d) { return d.info.id == display && d.info.is_virtual != 0; });
  }

  bool set_mode(uint32_t display, uint32_t width, uint32_t height) override {
    std::lock_guard lock(s_->mu);
    FakeDisplay* d = s_->find(display);
    if (!d || d->info.is_virtual == 0 || width == 0 || height == 0) return false;
    d->info.width = d->info.width_pt = width;
    d->info.height = d->info.height_pt = height;
    return true;
  }

  bool arrange(std::span<const PlacedDisplay> placed) override {
    std::lock_guard lock(s_->mu);
    // Recorded for arrangements(); the positions in displays are not changed.
    s_->arrangements.emplace_back(placed.begin(), placed.end());
    return s_->config.arrange_result;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

// ---- the platform ----

FakePlatform::FakePlatform(FakePlatformConfig config) : state_(std::make_shared<State>(std::move(config))) {}

// The state outlives the platform for as long as a guard or an object made here holds it.
FakePlatform::~FakePlatform() = default;

platform::HostOs FakePlatform::os() { return platform::HostOs::Linux; }

std::string FakePlatform::host_name() {
  std::lock_guard lock(state_->mu);
  return state_->config.host_name;
}

std::vector<DisplayInfo> FakePlatform::displays() {
  std::lock_guard lock(state_->mu);
  ++state_->display_queries;
  std::vector<DisplayInfo> out;
  for (const auto& d : state_->displays) out.push_back(d.info);
  return out;
}

std::vector<Codec> FakePlatform::encoders() {
  std::lock_guard lock(state_->mu);
  return state_->config.encoders;
}

// Registers the callback without calling it; frames come with deliver_frames. The display is
// looked up before the set failure, so an unknown one gives NotFound even while fail_capture is
// on.
base::Result<platform::Guard> FakePlatform::start_capture(uint32_t display, CaptureOptions options,
                                                          platform::FrameCallback on_frame) {
  std::lock_guard lock(state_->mu);
  if (!state_->find(display)) return base::fail(base::ErrorKind::NotFound, fmt::format("no hay monitor {}", display));
  if (state_->capture_failure) return base::fail(base::ErrorKind::Io, *state_->capture_failure);
  const uint64_t id = state_->next_id++;
  state_->captures.push_back(State::Capture{id, display, options, std::move(on_frame), 0});
  return platform::Guard([s = state_, id] {
    // Waits for a delivery on another thread to finish, so on_frame does not run again once the
    // guard is gone. Within a callback the recursive mutex lets the delivering thread through.
    std::lock_guard d(s->delivery);
    std::lock_guard l(s->mu);
    std::erase_if(s->captures, [&](const State::Capture& c) { return c.id == id; });
  });
}

base::Result<std::unique_ptr<platform::Encoder>> FakePlatform::new_encoder(Codec codec, uint16_t width, uint16_t height,
                                                                           uint8_t, uint32_t bitrate) {
  {
    std::lock_guard lock(state_->mu);
    const auto& list = state_->config.encoders;
    // Tiles is refused even when the configuration lists it.
    if (codec == Codec::Tiles || std::find(list.begin(), list.end(), codec) == list.end()) {
      return base::fail(base::ErrorKind::Unsupported,
                        fmt::format("{} no tiene compresor en el banco de pruebas", msg::codec_name(codec)));
    }
    if (state_->encoder_open_fails) return base::fail(base::ErrorKind::Io, "el banco de pruebas no abre el compresor");
  }
  if (width == 0 || height == 0) return base::fail(base::ErrorKind::Invalid, "compresor sin tamaño");
  {
    std::lock_guard lock(state_->mu);
    ++state_->encoders_made;
  }
  return std::make_unique<FakeEncoder>(state_, codec, width, height, bitrate);
}

std::unique_ptr<platform::InputSink> FakePlatform::input() { return std::make_unique<FakeInput>(state_); }

std::unique_ptr<platform::Clipboard> FakePlatform::clipboard() {
  if (!state_->config.has_clipboard) return nullptr;
  return std::make_unique<FakeClipboard>(state_);
}

std::unique_ptr<platform::CursorSource> FakePlatform::cursor() {
  if (!state_->config.has_cursor) return nullptr;
  return std::make_unique<FakeCursor>(state_);
}

std::unique_ptr<platform::VirtualDisplays> FakePlatform::virtual_displays() {
  if (!state_->config.has_virtual_displays) return nullptr;
  return std::make_unique<FakeVirtualDisplays>(state_);
}

bool FakePlatform::set_physical_mode(uint32_t display, uint32_t width, uint32_t height) {
  std::lock_guard lock(state_->mu);
  FakeDisplay* d = state_->find(display);
  if (!d || d->info.is_virtual != 0) return false;
  const DisplayMode wanted{width, height};
  if (std::find(d->modes.begin(), d->modes.end(), wanted) == d->modes.end()) return false;
  // try_emplace keeps the first entry: going from 1920x1080 to 1280x720 and then 2560x1440 still
  // restores 1920x1080.
  state_->original_modes.try_emplace(display, DisplayMode{d->info.width, d->info.height});
  d->info.width = d->info.width_pt = width;
  d->info.height = d->info.height_pt = height;
  return true;
}

std::vector<DisplayMode> FakePlatform::physical_modes(uint32_t display) {
  std::lock_guard lock(state_->mu);
  const FakeDisplay* d = state_->find(display);
  if (!d || d->info.is_virtual != 0) return {};
  return d->modes;
}

void FakePlatform::restore_display_modes() {
  std::lock_guard lock(state_->mu);
  // With nothing to undo, the call is not counted in mode_restores.
  if (state_->original_modes.empty()) return;
  for (const auto& [id, mode] : state_->original_modes) {
    if (FakeDisplay* d = state_->find(id)) {
      d->info.width = d->info.width_pt = mode.width;
      d->info.height = d->info.height_pt = mode.height;
    }
  }
  state_->original_modes.clear();
  ++state_->mode_restores;
}

base::Result<platform::Guard> FakePlatform::start_audio(platform::AudioCallback on_audio) {
  std::unique_lock lock(state_->mu);
  ++state_->audio_waiting;
  // The wait gives up mu, so other calls go on while a start is held. audio_waiting was raised
  // first under the same lock, so a test can see the blocked start.
  state_->audio_released.wait(lock, [&] { return !state_->audio_held; });
  --state_->audio_waiting;
  // Checked after the wait, so a failure set while the start was held applies to it.
  if (state_->audio_failure) return base::fail(base::ErrorKind::Io, *state_->audio_failure);
  const uint64_t id = state_->next_id++;
  state_->audio.push_back(State::AudioCapture{id, std::move(on_audio), 0});
  return platform::Guard([s = state_, id] {
    std::lock_guard d(s->delivery);
    std::lock_guard l(s->mu);
    std::erase_if(s->audio, [&](const State::AudioCapture& a) { return a.id == id; });
  });
}

size_t FakePlatform::deliver_frames(size_t count) {
  std::lock_guard delivering(state_->delivery);
  size_t ran = 0;
  for (size_t round = 0; round < count; ++round) {
    struct Job {
      uint64_t id;
      platform::FrameCallback on_frame;
      platform::CapturedFrame frame;
    };
    std::vector<Job> jobs;
    {
      std::lock_guard lock(state_->mu);
      // Each round first builds its jobs under mu, with copies of the callbacks, then runs them
      // with mu free. Callbacks may therefore start or stop captures; one started during a round
      // gets its first frame in the next.
      for (auto& c : state_->captures) {
        const FakeDisplay* d = state_->find(c.display);
        if (!d) continue;  // the display went away: its capture delivers nothing more
        // As the machine's capture: never larger than the display's mode, which may have changed since.
        const uint16_t dw = to_u16(d->info.width), dh = to_u16(d->info.height);
        // Both sides must be set and fit, or the display's full size is used for both. A 1280x720
        // request holds on a 1920x1080 display but gives 1024x640 after a switch to that mode.
        const bool fits = c.options.width && c.options.height && c.options.width <= dw && c.options.height <= dh;
        const uint16_t w = fits ? c.options.width : dw;
        const uint16_t h = fits ? c.options.height : dh;
        const uint64_t index = c.next_index++;
        platform::CapturedFrame f;
        std::optional<Rect> noise;
        if (state_->noise) noise = state_->noise->intersection(Rect{0, 0, w, h});
        if (noise && noise->empty()) noise.reset();
        if (!state_->whole_frames && index > 0) {  // the first frame is whole
          f.dirty = FakeFrame::dirty(w, h, index);
          // The previous frame's noise area is dirty even when noise has moved or been switched
          // off, since its pixels change back. An unchanged area is listed once.
          if (c.last_noise) f.dirty.push_back(*c.last_noise);
          if (noise && noise != c.last_noise) f.dirty.push_back(*noise);
        }
        // Updated after the comparison above, and for whole frames too, so the next frame knows
        // what this one showed.
        c.last_noise = noise;
        f.image = std::make_shared<FakeFrame>(w, h, index, state_->knobs, noise);
        f.age_us = state_->config.frame_age_us;
        f.cursor = state_->cursor_pos && state_->cursor_pos->display == c.display;
        jobs.push_back(Job{c.id, c.on_frame, std::move(f)});
      }
    }
    for (const auto& job : jobs) {
      {
        std::lock_guard lock(state_->mu);
        if (!state_->capture_running(job.id)) continue;  // stopped by an earlier callback of this round
      }
      job.on_frame(job.frame);
      ++ran;
    }
  }
  return ran;
}

size_t FakePlatform::deliver_audio(size_t count) {
  std::lock_guard delivering(state_->delivery);
  size_t ran = 0;
  for (size_t round = 0; round < count; ++round) {
    struct Job {
      uint64_t id;
      platform::AudioCallback on_audio;
      uint64_t first_frame;
    };
    std::vector<Job> jobs;
    {
      std::lock_guard lock(state_->mu);
      for (auto& a : state_->audio) {
        jobs.push_back(Job{a.id, a.on_audio, a.frames});
        a.frames += kAudioFrames;
      }
    }
    for (const auto& job : jobs) {
      {
        std::lock_guard lock(state_->mu);
        if (!state_->audio_running(job.id)) continue;
      }
      std::array<float, kAudioFrames * 2> samples;
      for (size_t i = 0; i < kAudioFrames; ++i) {
        // Time runs from the start of the capture, not of the buffer, so the sine goes on without
        // a jump between buffers.
        const double t = static_cast<double>(job.first_frame + i) / kSampleRate;
        const auto v = static_cast<float>(kToneLevel * std::sin(2.0 * std::numbers::pi * kToneHz * t));
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
      }
      // Multiplied before dividing: the second buffer starts 240 * 1,000,000 / 48,000 = 5,000 µs
      // after audio_start_us. Taking it from the total keeps rounding from adding up.
      const uint64_t pts = state_->config.audio_start_us + job.first_frame * 1'000'000 / kSampleRate;
      job.on_audio(samples, pts);
      ++ran;
    }
  }
  return ran;
}

size_t FakePlatform::running_captures() const {
  std::lock_guard lock(state_->mu);
  return state_->captures.size();
}

size_t FakePlatform::running_audio() const {
  std::lock_guard lock(state_->mu);
  return state_->audio.size();
}

void FakePlatform::fail_audio(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  state_->audio_failure = std::move(text);
}

void FakePlatform::hold_audio_starts(bool hold) {
  {
    std::lock_guard lock(state_->mu);
    state_->audio_held = hold;
  }
  // All waiting starts are woken; with hold set they test the flag and sleep again.
  state_->audio_released.notify_all();
}

size_t FakePlatform::audio_starts_waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->audio_waiting;
}

// The options as requested, not the size in use, in the order the captures started.
std::vector<CaptureOptions> FakePlatform::capture_options(uint32_t display) const {
  std::lock_guard lock(state_->mu);
  std::vector<CaptureOptions> out;
  for (const auto& c : state_->captures) {
    if (c.display == display) out.push_back(c.options);
  }
  return out;
}

void FakePlatform::show_cursor(std::optional<CursorPicture> picture) {
  std::lock_guard lock(state_->mu);
  state_->cursor_picture = std::move(picture);
}

void FakePlatform::move_cursor(std::optional<CursorPos> position) {
  std::lock_guard lock(state_->mu);
  state_->cursor_pos = position;
}

void FakePlatform::copy_text(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->clipboard = std::move(text);
  // clipboard_seen is left behind, which is what makes the next poll report the text once a first
  // poll or set has given it a value.
  ++state_->clipboard_changes;
}

std::string FakePlatform::clipboard_text() const {
  std::lock_guard lock(state_->mu);
  return state_->clipboard;
}

bool FakePlatform::clipboard_polled() const {
  std::lock_guard lock(state_->mu);
  // An unset clipboard_seen equals no count, so this is false until a first poll or set.
  return state_->clipboard_seen == state_->clipboard_changes;
}

size_t FakePlatform::cursor_queries() const {
  std::lock_guard lock(state_->mu);
  return state_->cursor_queries;
}

std::vector<msg::InputMsg> FakePlatform::input_events() const {
  std::lock_guard lock(state_->mu);
  return state_->input_events;
}

std::vector<uint8_t> FakePlatform::held_buttons() const {
  std::lock_guard lock(state_->mu);
  std::vector<uint8_t> out;
  for (const auto& [b, n] : state_->buttons_down) {
    if (n > 0) out.push_back(b);
  }
  return out;
}

std::vector<uint16_t> FakePlatform::held_keys() const {
  std::lock_guard lock(state_->mu);
  std::vector<uint16_t> out;
  for (const auto& [k, n] : state_->keys_down) {
    if (n > 0) out.push_back(k);
  }
  return out;
}

std::vector<std::vector<PlacedDisplay>> FakePlatform::arrangements() const {
  std::lock_guard lock(state_->mu);
  return state_->arrangements;
}

size_t FakePlatform::mode_restores() const {
  std::lock_guard lock(state_->mu);
  return state_->mode_restores;
}

void FakePlatform::set_add_managed(bool managed) {
  std::lock_guard lock(state_->mu);
  state_->add_managed = managed;
}

void FakePlatform::fail_add(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  state_->add_failure = std::move(text);
}

void FakePlatform::set_can_add(std::optional<bool> answer) {
  std::lock_guard lock(state_->mu);
  // nullopt brings back the computed answer. add does not look at this setting.
  state_->can_add = answer;
}

void FakePlatform::add_display(FakeDisplay display) {
  std::lock_guard lock(state_->mu);
  state_->displays.push_back(std::move(display));
}

size_t FakePlatform::display_queries() const {
  std::lock_guard lock(state_->mu);
  return state_->display_queries;
}

std::vector<std::string> FakePlatform::added_names() const {
  std::lock_guard lock(state_->mu);
  return state_->added_names;
}

}  // namespace quon_remote::testing

namespace quon_remote::testing {

void FakePlatform::fail_capture(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  // Affects later starts only; running captures go on delivering.
  state_->capture_failure = std::move(text);
}

void FakePlatform::fail_encoder_open(bool fail) {
  std::lock_guard lock(state_->mu);
  state_->encoder_open_fails = fail;
}

void FakePlatform::fail_encodes(size_t count) {
  std::lock_guard lock(state_->mu);
  // Replaces the count left from before: 0 ends the failures, SIZE_MAX makes them last.
  state_->encode_failures = count;
}

void FakePlatform::set_unreadable(std::optional<Rect> area) {
  // Takes the mutex of the knobs, not mu, because read_rgb reads the area under that one.
  std::lock_guard lock(state_->knobs->mu);
  state_->knobs->unreadable = area;
}

void FakePlatform::set_whole_frames(bool whole) {
  std::lock_guard lock(state_->mu);
  state_->whole_frames = whole;
}

void FakePlatform::set_noise(std::optional<Rect> area) {
  std::lock_guard lock(state_->mu);
  // Applies from the next frame made; each frame keeps the area it was made with.
  state_->noise = area;
}

size_t FakePlatform::encoders_made() const {
  std::lock_guard lock(state_->mu);
  return state_->encoders_made;
}

}  // namespace quon_remote::testing
