#pragma once
// The pointer's picture and position for the phone link. The picture is the X server's current cursor
// (XFixes) as an RGBA PNG; X11 draws the cursor at the pixel size the Xcursor setting chose, so the on-screen
// size equals the pixel size.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quon_os/x11/x11.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::cursor {

// The cursor as the server has it, before encoding.
struct Picture {
  std::vector<uint8_t> png;
  uint32_t width = 0, height = 0;  // pixels
  uint32_t hot_x = 0, hot_y = 0;   // pixels
  uint32_t view_width = 0, view_height = 0;
};

// The cursor as XFixes gives it: premultiplied ARGB, one pixel per element.
struct Raw {
  uint32_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<uint32_t> argb;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// The current cursor of the server; none when it has none.
std::optional<Raw> read_raw(Display* d);
// As straight-alpha RGBA PNG; none when it cannot be encoded.
std::optional<Picture> encode(const Raw& raw);
// Both.
std::optional<Picture> read(Display* d);

// The hash a picture is known by: SipHash-1-3 under the zero key over the PNG's length (64-bit little-endian),
// its bytes, then hotspot x, hotspot y, view width and view height (32-bit little-endian each).
uint64_t picture_hash(const Picture& p);

// Numbers distinct pictures from 1 in the order they are first seen; a picture keeps its number. `next` gives
// none when the hash equals the one reported last.
class PictureIds {
 public:
  std::optional<uint32_t> next(uint64_t hash);

 private:
  std::vector<uint64_t> seen_;
  uint64_t last_ = 0;
};

class OsCursor final : public quon_remote::platform::CursorSource {
 public:
  // x_display: the server ($DISPLAY when empty); the connection is opened on first use and kept.
  explicit OsCursor(std::string x_display = {}) : x_display_(std::move(x_display)) {}
  std::optional<quon_remote::platform::CursorImage> poll() override;
  std::optional<quon_remote::platform::CursorPos> position() override;

 private:
  Display* connection();
  std::mutex mu_;
  std::string x_display_;
  x11::Connection conn_;
  PictureIds ids_;
  std::optional<Raw> last_raw_;  // the picture reported last, before encoding: unchanged needs no encoding
};

}  // namespace quon_os::cursor
