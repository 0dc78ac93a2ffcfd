#pragma once
// What the phone link needs from the machine, as interfaces a platform implements: the display list, screen
// capture, video encoding, synthetic input, the clipboard, the cursor, virtual displays, display modes and
// system audio. The phone link never reaches the operating system any other way.
//
// One platform object is shared by reference count and called at once from the host's run-time thread, every
// display pipeline thread, refine workers and the audio thread: implementations must be safe to call from
// several threads. The objects it hands out (InputSink, Clipboard, CursorSource, VirtualDisplays, Encoder) are
// owned by their caller and may keep state. Callbacks are called on the platform's own threads or queues.
//
// Every failure a caller can show is a text (base::Error's message), passed on unchanged; operations that
// answer a bool or an optional report "not possible" that way. No operation may fail fatally on ordinary
// input: a display id that no longer exists gives an empty list, false, none or an error text.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/region.hpp"

namespace quon_remote::platform {

using msg::Codec;
using msg::DisplayInfo;
using msg::DisplayMode;
using msg::PlacedDisplay;
using region::Rect;

// The host's operating system; the Hello and the announcement carry it.
enum class HostOs : uint8_t { Mac = 0, Windows = 1, Linux = 2 };

// "Mac", "Windows", "Linux".
std::string_view os_name(HostOs os);

// What a capture is asked to deliver: frames scaled to width x height, at about fps, with or without the
// pointer drawn in. Travels as one 64-bit word: width in bits 0-15, height in 16-31, fps in 32-39,
// show_cursor in bit 40, every other bit 0.
struct CaptureOptions {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t fps = 0;
  bool show_cursor = false;

  uint64_t to_word() const;
  // Bits outside the four fields are ignored.
  static CaptureOptions from_word(uint64_t word);

  friend bool operator==(const CaptureOptions&, const CaptureOptions&) = default;
};

// The pixels of one captured frame; shared, read concurrently by a pipeline, its refine worker and an encoder.
class FrameImage {
 public:
  virtual ~FrameImage() = default;
  virtual uint16_t width() const = 0;
  virtual uint16_t height() const = 0;
  // w x h x 3 bytes, 8-bit R, G, B, rows top to bottom, no padding; empty for an empty rectangle and when the
  // pixels cannot be read (never zero bytes that would pass for black pixels).
  virtual std::vector<uint8_t> read_rgb(Rect r) const = 0;
  // The frame behind the interface, so that an encoder of the same platform can reach its native buffer
  // (implementations put a pointer to their own frame type in it).
  virtual std::any as_any() const = 0;
};

struct CapturedFrame {
  std::vector<Rect> dirty;  // changed since the previous frame, in delivered pixels; empty: maybe everything
  std::shared_ptr<const FrameImage> image;
  uint64_t age_us = 0;  // how long before the callback the frame was captured
  bool cursor = false;  // the pointer is on this display in this frame
};

// Called once per delivered frame on the platform's capture thread or queue; must return quickly.
using FrameCallback = std::function<void(const CapturedFrame&)>;

// Interleaved stereo f32 samples (left, right, ...) at 48,000 Hz, and the time of the first sample in
// microseconds; called on the platform's audio thread or queue for every captured buffer.
using AudioCallback = std::function<void(std::span<const float> samples, uint64_t pts_us)>;

// Keeps a capture (or audio capture) running; destroying the guard stops it, and once the destructor has
// returned no further callback of what it started begins.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::move_only_function<void()> stop) : stop_(std::move(stop)) {}
  Guard(Guard&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { stop(); }

 private:
  void stop() {
    if (auto s = std::exchange(stop_, nullptr)) s();
  }
  std::move_only_function<void()> stop_;
};

// The pointer's picture.
struct CursorImage {
  serial::Bytes png;
  uint32_t shape = 0;  // 1-based among the distinct pictures this source returned; a picture keeps its number
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  uint16_t hot_x = 0;       // hotspot, pixels from the left
  uint16_t hot_y = 0;       // pixels from the top
  uint16_t view_width = 0;  // drawn size on screen, points
  uint16_t view_height = 0;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// A pointer position: x and y run from 0 at the display's left/top edge to 1 at its right/bottom edge.
struct CursorPos {
  uint32_t display = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

struct Encoded {
  std::vector<uint8_t> data;  // the coded picture as the phone's decoder takes it
  bool is_key = false;
};

// One video encoder, used by one pipeline thread.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Codec codec() const = 0;
  // Must make a key frame when force_key is true.
  virtual base::Result<Encoded> encode(const FrameImage& frame, bool force_key) = 0;
  // Bits per second, for the following frames.
  virtual void set_bitrate(uint32_t bps) = 0;
};

// Synthetic input; coordinates are normalised to the display (0 to 1, clamped). The sink keeps the state
// that turns single presses, releases and moves into ordinary input (held buttons and keys, drags, double
// clicks, modifiers 224-231 going with later events). A key without a counterpart is ignored.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void mouse_move(uint32_t display, float x, float y) = 0;
  // button: 0 primary, 1 secondary, 2 middle, 3 and 4 the extra buttons.
  virtual void button(uint32_t display, uint8_t button, bool down, float x, float y) = 0;
  // Deltas in pixels when precise, in lines otherwise; dx horizontal, dy vertical.
  virtual void scroll(uint32_t display, bool precise, float x, float y, float dx, float dy) = 0;
  // A USB HID keyboard usage (page 7).
  virtual void key(uint16_t usage, bool down) = 0;
  virtual void text(std::string_view text) = 0;
  // Lets go of every button and key still held.
  virtual void release_all() = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The picture when it differs from the one this source returned last, else none.
  virtual std::optional<CursorImage> poll() = 0;
  // None when the pointer is on no display.
  virtual std::optional<CursorPos> position() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text when the clipboard changed since the previous poll, else none.
  virtual std::optional<std::string> poll() = 0;
  virtual void set(std::string_view text) = 0;
};

struct AddedDisplay {
  uint32_t id = 0;
  // True when the application keeps the display in its own monitor set; false when the session must remove
  // it itself when it ends.
  bool managed = false;
};

class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  // Whether one more virtual display may be added, given how many displays the phone takes.
  virtual bool can_add(uint32_t limit) = 0;
  // refresh in Hz, 0 meaning 60.
  virtual base::Result<AddedDisplay> add(uint32_t width, uint32_t height, uint8_t refresh, std::string_view name) = 0;
  virtual void remove(uint32_t display) = 0;
  virtual bool set_mode(uint32_t display, uint32_t width, uint32_t height) = 0;
  // True when the implementation placed the displays.
  virtual bool arrange(std::span<const PlacedDisplay> placed) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual HostOs os() = 0;
  // The computer's name for people.
  virtual std::string host_name() = 0;
  // The active displays in the system's order, mirrors left out; read afresh on every call.
  virtual std::vector<DisplayInfo> displays() = 0;
  // The codings new_encoder can make, most preferred first; never Tiles.
  virtual std::vector<Codec> encoders() = 0;
  // Frames arrive at `on_frame` after a successful return, until the guard goes.
  virtual base::Result<Guard> start_capture(uint32_t display, CaptureOptions options, FrameCallback on_frame) = 0;
  virtual base::Result<std::unique_ptr<Encoder>> new_encoder(Codec codec, uint16_t width, uint16_t height, uint8_t fps,
                                                             uint32_t bitrate) = 0;
  // Always given.
  virtual std::unique_ptr<InputSink> input() = 0;
  // Each of these three gives null when the platform lacks the facility.
  virtual std::unique_ptr<Clipboard> clipboard() = 0;
  virtual std::unique_ptr<CursorSource> cursor() = 0;
  virtual std::unique_ptr<VirtualDisplays> virtual_displays() = 0;
  // True when a physical display took that mode.
  virtual bool set_physical_mode(uint32_t display, uint32_t width, uint32_t height) = 0;
  // The modes a physical display offers; empty for virtual and unknown displays.
  virtual std::vector<DisplayMode> physical_modes(uint32_t display) = 0;
  // Puts back the modes set_physical_mode changed; nothing when none changed since the last restore.
  virtual void restore_display_modes() = 0;
  // System audio arrives at `on_audio` after a successful return, until the guard goes.
  virtual base::Result<Guard> start_audio(AudioCallback on_audio) = 0;
};

}  // namespace quon_remote::platform
