#pragma once
// A platform for tests: fake displays whose captures produce synthetic frames (moving blocks over a static
// text-like area) with exact dirty rectangles, a deterministic encoder, an input sink that records what it is
// told, a scriptable cursor and clipboard, virtual displays and display modes kept in memory, and a 48 kHz
// stereo sine as system audio in 240-frame buffers. As on the machine, a capture's frames are never larger than
// the display's mode (a mode changed under a capture shrinks its frames) and an encoder refuses frames of another
// size. Nothing runs by itself: the test delivers frames and audio
// with deliver_frames / deliver_audio, on its own thread, so no test depends on time passing.
//
// Safe to call from several threads at once. Objects it hands out (sinks, sources, guards) share its state
// and may outlive it.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/platform.hpp"

namespace quon_remote::testing {

struct FakeDisplay {
  platform::DisplayInfo info;
  std::vector<platform::DisplayMode> modes;  // what a physical display offers
};

struct FakePlatformConfig {
  std::string host_name = "Banco de pruebas";
  std::vector<FakeDisplay> displays;  // empty: two physical displays, see default_displays()
  std::vector<platform::Codec> encoders = {platform::Codec::Hevc, platform::Codec::H264};
  bool has_clipboard = true;
  bool has_cursor = true;
  bool has_virtual_displays = true;
  uint32_t max_virtual = 4;    // virtual displays the fake makes at most
  bool arrange_result = true;  // what VirtualDisplays::arrange answers
  uint64_t frame_age_us = 1'500;
  uint64_t audio_start_us = 1'000'000;  // timestamp of each audio capture's first sample
};

// A 1920x1080 main display (id 1, modes 1920x1080, 1280x720, 2560x1440) and a 1280x800 display (id 2, at the
// right of the first, modes 1280x800 and 1024x640).
std::vector<FakeDisplay> default_displays();

// What the frames of a platform share: an area whose pixels cannot be read (none: all can).
struct FrameKnobs {
  mutable std::mutex mu;
  std::optional<platform::Rect> unreadable;
};

// The frames of one capture are pure functions of their size and index: a grey background, rows of glyph-like
// marks in the top half, and two coloured blocks that move a little every frame; over them, when asked, an area
// of noise drawn afresh for every index.
class FakeFrame final : public platform::FrameImage {
 public:
  FakeFrame(uint16_t width, uint16_t height, uint64_t index, std::shared_ptr<const FrameKnobs> knobs = nullptr,
            std::optional<platform::Rect> noise = std::nullopt)
      : width_(width), height_(height), index_(index), knobs_(std::move(knobs)), noise_(noise) {}

  uint16_t width() const override { return width_; }
  uint16_t height() const override { return height_; }
  // Pixels of the rectangle; those outside the frame read as zero. Empty when the rectangle shares a pixel with
  // the knobs' unreadable area.
  std::vector<uint8_t> read_rgb(platform::Rect r) const override;
  // Holds a `const FakeFrame*`.
  std::any as_any() const override { return static_cast<const FakeFrame*>(this); }

  uint64_t index() const { return index_; }
  std::array<uint8_t, 3> pixel(uint32_t x, uint32_t y) const;

  // Where the moving blocks are in frame `index` of a frame of this size.
  static std::array<platform::Rect, 2> blocks(uint16_t width, uint16_t height, uint64_t index);
  // The rectangles that change from frame index-1 to frame index: the old and new place of each block.
  static std::vector<platform::Rect> dirty(uint16_t width, uint16_t height, uint64_t index);

 private:
  uint16_t width_;
  uint16_t height_;
  uint64_t index_;
  std::shared_ptr<const FrameKnobs> knobs_;
  std::optional<platform::Rect> noise_;
};

// A pointer picture the test can show: distinct `which` give distinct pictures.
struct CursorPicture {
  std::vector<uint8_t> png;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
  uint16_t view_width = 0;
  uint16_t view_height = 0;

  static CursorPicture numbered(int which);
  friend bool operator==(const CursorPicture&, const CursorPicture&) = default;
};

class FakePlatform final : public platform::Platform {
 public:
  explicit FakePlatform(FakePlatformConfig config = {});
  ~FakePlatform() override;

  // Platform. `os` answers Linux.
  platform::HostOs os() override;
  std::string host_name() override;
  std::vector<platform::DisplayInfo> displays() override;
  std::vector<platform::Codec> encoders() override;
  base::Result<platform::Guard> start_capture(uint32_t display, platform::CaptureOptions options,
                                              platform::FrameCallback on_frame) override;
  base::Result<std::unique_ptr<platform::Encoder>> new_encoder(platform::Codec codec, uint16_t width, uint16_t height,
                                                               uint8_t fps, uint32_t bitrate) override;
  std::unique_ptr<platform::InputSink> input() override;
  std::unique_ptr<platform::Clipboard> clipboard() override;
  std::unique_ptr<platform::CursorSource> cursor() override;
  std::unique_ptr<platform::VirtualDisplays> virtual_displays() override;
  bool set_physical_mode(uint32_t display, uint32_t width, uint32_t height) override;
  std::vector<platform::DisplayMode> physical_modes(uint32_t display) override;
  void restore_display_modes() override;
  base::Result<platform::Guard> start_audio(platform::AudioCallback on_audio) override;

  // Delivers `count` frames to every running capture, on the calling thread; gives how many callbacks ran.
  size_t deliver_frames(size_t count = 1);
  // Delivers `count` buffers of 240 stereo frames to every running audio capture; gives how many callbacks ran.
  size_t deliver_audio(size_t count = 1);
  size_t running_captures() const;
  size_t running_audio() const;

  // What start_audio answers from now on: a failure with `text` (none: success).
  void fail_audio(std::optional<std::string> text);
  // While held, start_audio waits (on its caller's thread) until the hold is lifted, then answers as usual.
  void hold_audio_starts(bool hold);
  // Calls of start_audio waiting for the hold to be lifted.
  size_t audio_starts_waiting() const;
  // The options of the running captures of a display, oldest first.
  std::vector<platform::CaptureOptions> capture_options(uint32_t display) const;

  // The pointer: its picture (none until set) and position (none: on no display). InputSink::mouse_move also
  // moves it.
  void show_cursor(std::optional<CursorPicture> picture);
  void move_cursor(std::optional<platform::CursorPos> position);

  // How many times a CursorSource was asked for the pointer's position.
  size_t cursor_queries() const;

  // Puts text on the clipboard as another program would.
  void copy_text(std::string text);
  std::string clipboard_text() const;
  // Whether a Clipboard's poll has looked at the clipboard since its last change.
  bool clipboard_polled() const;

  // Everything the input sinks were told, in order, as the phone's input messages.
  std::vector<msg::InputMsg> input_events() const;
  // Buttons and keys the sinks hold down right now.
  std::vector<uint8_t> held_buttons() const;
  std::vector<uint16_t> held_keys() const;

  // Every arrangement VirtualDisplays::arrange received.
  std::vector<std::vector<platform::PlacedDisplay>> arrangements() const;
  // How many restore_display_modes calls put a mode back.
  size_t mode_restores() const;

  // What VirtualDisplays::add answers from now on: displays the application manages (true) or not, or a
  // failure with `text` (none: success).
  void set_add_managed(bool managed);
  void fail_add(std::optional<std::string> text);
  // What VirtualDisplays::can_add answers from now on; none: the fake's own rule.
  void set_can_add(std::optional<bool> answer);
  // A display appears, as another program would make it.
  void add_display(FakeDisplay display);
  // How many times displays() was called.
  size_t display_queries() const;
  // The names VirtualDisplays::add was asked for, in order.
  std::vector<std::string> added_names() const;

  // Failures on demand. start_capture fails with `text` (none: it works).
  void fail_capture(std::optional<std::string> text);
  // new_encoder fails for every codec while set.
  void fail_encoder_open(bool fail);
  // The next `count` Encoder::encode calls, of any encoder, fail ("el compresor del banco de pruebas no sacó el
  // cuadro"); SIZE_MAX: every call from now on.
  void fail_encodes(size_t count);
  // Frames (also those delivered already) cannot read pixels of this area; none: every pixel reads.
  void set_unreadable(std::optional<platform::Rect> area);
  // Frames delivered from now on report no changed rectangles (the whole frame may have changed).
  void set_whole_frames(bool whole);
  // Frames delivered from now on carry noise over `area`, drawn afresh in every frame and reported changed: a
  // picture no encoder shrinks much, whose bits follow the encoder's rate. None: no noise (the area it covered
  // is reported changed once more).
  void set_noise(std::optional<platform::Rect> area);
  // Encoders new_encoder made so far.
  size_t encoders_made() const;

  // The shared state behind the platform and everything it hands out.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quon_remote::testing
