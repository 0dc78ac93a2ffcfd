#pragma once
// What the phone makes of a display's video stream, for tests and the tool: H.264 access units decoded by
// libavcodec into RGB, PNG tiles decoded by libpng, and the composite that paints tiles over the picture.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote/video.hpp"

namespace quon_remote_net::testing {

// RGB pixels, 3 bytes each, rows top to bottom, no padding.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  friend bool operator==(const Picture&, const Picture&) = default;
};

// A PNG file's pixels as RGB; the error says what libpng disliked.
base::Result<Picture> decode_png(std::span<const uint8_t> file);
// An RGB PNG file of the picture (libpng, default settings); empty on failure.
std::vector<uint8_t> encode_png(const Picture& p);

// An H.264 decoder (libavcodec) giving RGB pictures (BT.709 video range, as the host's encoder writes them).
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  // The picture of one access unit; an error when the decoder refuses it or gives no picture for it.
  base::Result<Picture> decode(std::span<const uint8_t> access_unit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Paints the tiles of a Tiles message (PNG files back to back in `payload`) over `into`; an error when a tile
// does not decode, does not match its head or reaches outside the picture.
base::Result<void> paint_tiles(Picture& into, const quon_remote::video::stream_head::Tiles& head,
                               std::span<const uint8_t> payload);

// The picture a phone shows: the decoded video with the tiles painted over it; a tile stays until a later
// video frame changes its area (a key frame or a frame without changed rectangles changes everything).
class Composite {
 public:
  // A decoded video frame and the rectangles it changed.
  void on_frame(Picture picture, bool key, std::span<const quon_remote::region::Rect> dirty);
  // The tiles of a Tiles message; a tiles-only stream starts from a black picture of `width` x `height`.
  base::Result<void> on_tiles(const quon_remote::video::stream_head::Tiles& head, std::span<const uint8_t> payload,
                              uint32_t width, uint32_t height);
  Picture picture() const;

 private:
  Picture video_;
  Picture tiles_;
  std::vector<uint8_t> tiled_;  // 1 where a tile covers the pixel
};

// The whole of a frame as a Picture.
Picture picture_of(const quon_remote::platform::FrameImage& frame);

// Peak signal-to-noise ratio of b against a over all bytes, in dB; infinity when they are equal; 0 when the
// sizes differ.
double psnr(const Picture& a, const Picture& b);

}  // namespace quon_remote_net::testing
