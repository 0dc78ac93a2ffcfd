#pragma once
// The phone link's message sets: the control messages in both directions, the datagrams and the phone's input
// messages, with the small enumerations they share. Each variant's alternatives are in tag order (tag =
// alternative index); each record lists its fields in wire order once, for both directions (see serial.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quon_remote/serial.hpp"

namespace quon_remote::msg {

using serial::Bytes;
using serial::Fixed32;

inline constexpr uint16_t PROTOCOL_VERSION = 5;

// A video coding. Tiles: no video coding, the display travels as lossless tiles only.
enum class Codec : uint8_t { H264 = 0, Hevc = 1, Av1 = 2, Tiles = 3 };
constexpr uint32_t enum_count(Codec) { return 4; }
// "H264", "Hevc", "Av1", "Tiles"; "?" for a value outside the enumeration.
std::string_view codec_name(Codec c);

enum class AudioCodec : uint8_t { Opus = 0 };
constexpr uint32_t enum_count(AudioCodec) { return 1; }

// A display's weight for the send rate: Off gets no share.
enum class DisplayKind : uint8_t { Off = 0, Background = 1, Focused = 2 };
constexpr uint32_t enum_count(DisplayKind) { return 3; }

// Why the host ends a session; one raw byte in the host's Bye.
enum class ByeReason : uint8_t {
  None = 0,        // no particular reason
  NotAllowed = 1,  // a message the handshake does not allow at that point
  TakenOver = 2,   // a newer display session took over the desktop
  OldVersion = 3,  // the phone's protocol version is below PROTOCOL_VERSION
  Stopping = 4,    // the host is stopping
};
constexpr bool byte_enum(ByeReason) { return true; }

// The phone's pointer buttons, sent as a varint index.
enum class MouseButton : uint8_t { Primary = 0, Secondary = 1, Middle = 2, Extra1 = 3, Extra2 = 4 };
constexpr uint32_t enum_count(MouseButton) { return 5; }

// The phone's operating system, never sent by the host: derived from the app text of the phone's Hello.
class PhoneOs {
 public:
  enum Value : uint8_t { Android = 0, Ios = 1 };

  constexpr PhoneOs(Value v) : value_(v) {}
  constexpr Value value() const { return value_; }

  // The text before the first "/" of `app`, compared byte for byte: "android" or "ios"; none otherwise and
  // none when `app` has no "/".
  static std::optional<PhoneOs> from_app(std::string_view app);

  friend constexpr bool operator==(PhoneOs, PhoneOs) = default;

 private:
  Value value_;
};

// Where the phone shows one display in its own space, as angles.
struct PlacedDisplay {
  uint32_t id = 0;
  float yaw = 0;    // horizontal angle of the display's centre
  float pitch = 0;  // vertical angle of its centre, larger is higher
  float ang_w = 0;  // angular width
  float ang_h = 0;  // angular height

  friend bool operator==(const PlacedDisplay&, const PlacedDisplay&) = default;
  template <class S, serial::Is<PlacedDisplay> R>
  friend void fields(S& s, R& r) {
    s(r.id, r.yaw, r.pitch, r.ang_w, r.ang_h);
  }
};

// One display of the machine as offered to the phone; declared and serialised in this order.
struct DisplayInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t width = 0;  // current mode, pixels
  uint32_t height = 0;
  uint16_t refresh_hz = 60;  // rounded; 60 when the system reports none
  uint8_t is_virtual = 0;    // 0 physical, 1 the application's own, 2 added by this session for the phone
  bool is_main = false;
  int32_t x = 0;  // top-left corner in the global desktop space, points
  int32_t y = 0;
  uint32_t width_pt = 0;
  uint32_t height_pt = 0;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
  template <class S, serial::Is<DisplayInfo> R>
  friend void fields(S& s, R& r) {
    s(r.id, r.name, r.width, r.height, r.refresh_hz, r.is_virtual, r.is_main, r.x, r.y, r.width_pt, r.height_pt);
  }
};

// A display mode in pixels.
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;

  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
  template <class S, serial::Is<DisplayMode> R>
  friend void fields(S& s, R& r) {
    s(r.width, r.height);
  }
};

// Host to phone on the control stream.
namespace host_msg {

struct Hello {
  uint16_t version = PROTOCOL_VERSION;
  std::string name;
  uint8_t os = 0;  // the platform's HostOs
  bool paired = false;
  std::vector<std::string> addrs;
  bool virtual_displays = false;

  friend bool operator==(const Hello&, const Hello&) = default;
  template <class S, serial::Is<Hello> R>
  friend void fields(S& s, R& r) {
    s(r.version, r.name, r.os, r.paired, r.addrs, r.virtual_displays);
  }
};

struct PairPrompt {
  friend bool operator==(const PairPrompt&, const PairPrompt&) = default;
};

struct PairReply {
  Bytes msg;
  friend bool operator==(const PairReply&, const PairReply&) = default;
  template <class S, serial::Is<PairReply> R>
  friend void fields(S& s, R& r) {
    s(r.msg);
  }
};

struct PairDone {
  Fixed32 mac{};
  friend bool operator==(const PairDone&, const PairDone&) = default;
  template <class S, serial::Is<PairDone> R>
  friend void fields(S& s, R& r) {
    s(r.mac);
  }
};

struct PairError {
  uint8_t code = 0;  // a pairing failure
  friend bool operator==(const PairError&, const PairError&) = default;
  template <class S, serial::Is<PairError> R>
  friend void fields(S& s, R& r) {
    s(r.code);
  }
};

struct Displays {
  std::vector<DisplayInfo> displays;
  bool can_add = false;
  friend bool operator==(const Displays&, const Displays&) = default;
  template <class S, serial::Is<Displays> R>
  friend void fields(S& s, R& r) {
    s(r.displays, r.can_add);
  }
};

struct CursorShape {
  uint32_t shape = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
  Bytes png;
  uint16_t view_width = 0;
  uint16_t view_height = 0;
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
  template <class S, serial::Is<CursorShape> R>
  friend void fields(S& s, R& r) {
    s(r.shape, r.pixel_width, r.pixel_height, r.hot_x, r.hot_y, r.png, r.view_width, r.view_height);
  }
};

struct CursorShapeRef {
  uint32_t shape = 0;
  friend bool operator==(const CursorShapeRef&, const CursorShapeRef&) = default;
  template <class S, serial::Is<CursorShapeRef> R>
  friend void fields(S& s, R& r) {
    s(r.shape);
  }
};

struct Clipboard {
  std::string text;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
  template <class S, serial::Is<Clipboard> R>
  friend void fields(S& s, R& r) {
    s(r.text);
  }
};

struct Pong {
  uint64_t value = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
  template <class S, serial::Is<Pong> R>
  friend void fields(S& s, R& r) {
    s(r.value);
  }
};

struct Bye {
  ByeReason reason = ByeReason::None;
  friend bool operator==(const Bye&, const Bye&) = default;
  template <class S, serial::Is<Bye> R>
  friend void fields(S& s, R& r) {
    s(r.reason);
  }
};

struct AudioFormat {
  AudioCodec codec = AudioCodec::Opus;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  uint16_t frame_samples = 0;  // per channel per packet
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
  template <class S, serial::Is<AudioFormat> R>
  friend void fields(S& s, R& r) {
    s(r.codec, r.sample_rate, r.channels, r.frame_samples);
  }
};

struct AudioStopped {
  friend bool operator==(const AudioStopped&, const AudioStopped&) = default;
};

struct CaptureFailed {
  uint32_t display = 0;
  friend bool operator==(const CaptureFailed&, const CaptureFailed&) = default;
  template <class S, serial::Is<CaptureFailed> R>
  friend void fields(S& s, R& r) {
    s(r.display);
  }
};

struct Modes {
  uint32_t display = 0;
  std::vector<DisplayMode> modes;
  friend bool operator==(const Modes&, const Modes&) = default;
  template <class S, serial::Is<Modes> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.modes);
  }
};

struct MocapOut {
  Bytes data;
  friend bool operator==(const MocapOut&, const MocapOut&) = default;
  template <class S, serial::Is<MocapOut> R>
  friend void fields(S& s, R& r) {
    s(r.data);
  }
};

}  // namespace host_msg

using HostMsg = std::variant<host_msg::Hello, host_msg::PairPrompt, host_msg::PairReply, host_msg::PairDone,
                             host_msg::PairError, host_msg::Displays, host_msg::CursorShape, host_msg::CursorShapeRef,
                             host_msg::Clipboard, host_msg::Pong, host_msg::Bye, host_msg::AudioFormat,
                             host_msg::AudioStopped, host_msg::CaptureFailed, host_msg::Modes, host_msg::MocapOut>;
static_assert(std::variant_size_v<HostMsg> == 16);

// Phone to host on the control stream.
namespace phone_msg {

struct Hello {
  uint16_t version = 0;
  std::string app;            // "android/..." or "ios/..."
  std::string name;           // the phone's name for people
  std::vector<Codec> codecs;  // in the phone's order of preference
  uint16_t word_a = 0;        // word_a, word_b and byte_c are kept with the session, never acted on
  uint16_t word_b = 0;
  uint8_t byte_c = 0;
  bool cursor_overlay = false;  // the phone draws the desktop's pointer itself
  friend bool operator==(const Hello&, const Hello&) = default;
  template <class S, serial::Is<Hello> R>
  friend void fields(S& s, R& r) {
    s(r.version, r.app, r.name, r.codecs, r.word_a, r.word_b, r.byte_c, r.cursor_overlay);
  }
};

struct Pair {
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct PairStart {
  Bytes msg;
  friend bool operator==(const PairStart&, const PairStart&) = default;
  template <class S, serial::Is<PairStart> R>
  friend void fields(S& s, R& r) {
    s(r.msg);
  }
};

struct PairConfirm {
  Fixed32 mac{};
  friend bool operator==(const PairConfirm&, const PairConfirm&) = default;
  template <class S, serial::Is<PairConfirm> R>
  friend void fields(S& s, R& r) {
    s(r.mac);
  }
};

struct Watch {
  uint32_t display = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t fps = 0;
  friend bool operator==(const Watch&, const Watch&) = default;
  template <class S, serial::Is<Watch> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.width, r.height, r.fps);
  }
};

struct Unwatch {
  uint32_t display = 0;
  friend bool operator==(const Unwatch&, const Unwatch&) = default;
  template <class S, serial::Is<Unwatch> R>
  friend void fields(S& s, R& r) {
    s(r.display);
  }
};

struct SetKind {
  uint32_t display = 0;
  DisplayKind kind = DisplayKind::Off;
  friend bool operator==(const SetKind&, const SetKind&) = default;
  template <class S, serial::Is<SetKind> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.kind);
  }
};

struct Ack {
  uint32_t display = 0;
  uint32_t seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
  template <class S, serial::Is<Ack> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.seq);
  }
};

struct Refresh {
  uint32_t display = 0;
  friend bool operator==(const Refresh&, const Refresh&) = default;
  template <class S, serial::Is<Refresh> R>
  friend void fields(S& s, R& r) {
    s(r.display);
  }
};

struct Clipboard {
  std::string text;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
  template <class S, serial::Is<Clipboard> R>
  friend void fields(S& s, R& r) {
    s(r.text);
  }
};

struct AddDisplay {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t refresh_hz = 0;  // 0 means 60
  friend bool operator==(const AddDisplay&, const AddDisplay&) = default;
  template <class S, serial::Is<AddDisplay> R>
  friend void fields(S& s, R& r) {
    s(r.width, r.height, r.refresh_hz);
  }
};

struct RemoveDisplay {
  uint32_t display = 0;
  friend bool operator==(const RemoveDisplay&, const RemoveDisplay&) = default;
  template <class S, serial::Is<RemoveDisplay> R>
  friend void fields(S& s, R& r) {
    s(r.display);
  }
};

struct Ping {
  uint64_t value = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
  template <class S, serial::Is<Ping> R>
  friend void fields(S& s, R& r) {
    s(r.value);
  }
};

struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};

struct Audio {
  std::vector<AudioCodec> codecs;  // empty: stop audio
  friend bool operator==(const Audio&, const Audio&) = default;
  template <class S, serial::Is<Audio> R>
  friend void fields(S& s, R& r) {
    s(r.codecs);
  }
};

struct SetMode {
  uint32_t display = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const SetMode&, const SetMode&) = default;
  template <class S, serial::Is<SetMode> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.width, r.height);
  }
};

struct Arrange {
  std::vector<PlacedDisplay> placed;
  friend bool operator==(const Arrange&, const Arrange&) = default;
  template <class S, serial::Is<Arrange> R>
  friend void fields(S& s, R& r) {
    s(r.placed);
  }
};

struct MaxDisplays {
  uint8_t max = 0;
  friend bool operator==(const MaxDisplays&, const MaxDisplays&) = default;
  template <class S, serial::Is<MaxDisplays> R>
  friend void fields(S& s, R& r) {
    s(r.max);
  }
};

struct PcVr {
  std::string alvr;
  friend bool operator==(const PcVr&, const PcVr&) = default;
  template <class S, serial::Is<PcVr> R>
  friend void fields(S& s, R& r) {
    s(r.alvr);
  }
};

struct StartMocap {
  friend bool operator==(const StartMocap&, const StartMocap&) = default;
};

struct Mocap {
  Bytes data;
  friend bool operator==(const Mocap&, const Mocap&) = default;
  template <class S, serial::Is<Mocap> R>
  friend void fields(S& s, R& r) {
    s(r.data);
  }
};

}  // namespace phone_msg

using PhoneMsg = std::variant<phone_msg::Hello, phone_msg::Pair, phone_msg::PairStart, phone_msg::PairConfirm,
                              phone_msg::Watch, phone_msg::Unwatch, phone_msg::SetKind, phone_msg::Ack,
                              phone_msg::Refresh, phone_msg::Clipboard, phone_msg::AddDisplay, phone_msg::RemoveDisplay,
                              phone_msg::Ping, phone_msg::Bye, phone_msg::Audio, phone_msg::SetMode, phone_msg::Arrange,
                              phone_msg::MaxDisplays, phone_msg::PcVr, phone_msg::StartMocap, phone_msg::Mocap>;
static_assert(std::variant_size_v<PhoneMsg> == 21);

// Host to phone as unreliable datagrams of a display session (the serialised value alone, no length).
namespace host_datagram {

struct Audio {
  uint32_t seq = 0;     // counts the packets of one audio stream from 1
  uint64_t pts_us = 0;  // time of the packet's first sample
  Bytes data;           // one Opus packet
  friend bool operator==(const Audio&, const Audio&) = default;
  template <class S, serial::Is<Audio> R>
  friend void fields(S& s, R& r) {
    s(r.seq, r.pts_us, r.data);
  }
};

struct Cursor {
  uint32_t seq = 0;      // counts the session's cursor datagrams from 1
  uint32_t display = 0;  // 0 when the pointer is on no display
  float x = 0;           // 0..1 across that display
  float y = 0;
  uint32_t echo = 0;  // seq of the last phone pointer datagram applied, 0 before the first
  friend bool operator==(const Cursor&, const Cursor&) = default;
  template <class S, serial::Is<Cursor> R>
  friend void fields(S& s, R& r) {
    s(r.seq, r.display, r.x, r.y, r.echo);
  }
};

}  // namespace host_datagram

using HostDatagram = std::variant<host_datagram::Audio, host_datagram::Cursor>;

// Phone to host as an unreliable datagram, without a tag: move the host pointer.
struct PointerDatagram {
  uint32_t seq = 0;
  uint32_t display = 0;
  float x = 0;  // 0..1 across the display
  float y = 0;
  friend bool operator==(const PointerDatagram&, const PointerDatagram&) = default;
  template <class S, serial::Is<PointerDatagram> R>
  friend void fields(S& s, R& r) {
    s(r.seq, r.display, r.x, r.y);
  }
};

// The phone's input, one per frame on its input stream.
namespace input_msg {

struct Move {
  uint32_t display = 0;
  float x = 0;
  float y = 0;
  friend bool operator==(const Move&, const Move&) = default;
  template <class S, serial::Is<Move> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.x, r.y);
  }
};

struct Button {
  uint32_t display = 0;
  float x = 0;
  float y = 0;
  MouseButton button = MouseButton::Primary;
  bool down = false;
  friend bool operator==(const Button&, const Button&) = default;
  template <class S, serial::Is<Button> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.x, r.y, r.button, r.down);
  }
};

struct Scroll {
  uint32_t display = 0;
  float x = 0;
  float y = 0;
  float dx = 0;          // horizontal
  float dy = 0;          // vertical
  bool precise = false;  // pixels when true, lines otherwise
  friend bool operator==(const Scroll&, const Scroll&) = default;
  template <class S, serial::Is<Scroll> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.x, r.y, r.dx, r.dy, r.precise);
  }
};

struct Key {
  uint16_t key = 0;  // USB HID keyboard usage, page 7
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
  template <class S, serial::Is<Key> R>
  friend void fields(S& s, R& r) {
    s(r.key, r.down);
  }
};

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
  template <class S, serial::Is<Text> R>
  friend void fields(S& s, R& r) {
    s(r.text);
  }
};

struct ReleaseAll {
  friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};

}  // namespace input_msg

using InputMsg = std::variant<input_msg::Move, input_msg::Button, input_msg::Scroll, input_msg::Key, input_msg::Text,
                              input_msg::ReleaseAll>;

}  // namespace quon_remote::msg
