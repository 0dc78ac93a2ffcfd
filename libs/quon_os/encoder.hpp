#pragma once
// Video encoding of captured frames for the phone link, over libavcodec: H.264 and HEVC, a hardware encoder
// when one opens on this machine (h264_nvenc, h264_vaapi / hevc_nvenc, hevc_vaapi), else libx264 / libx265.
//
// Every encode call takes one captured BGRA frame and gives back that frame's access unit: each NAL unit after
// a 4-byte start code, the parameter sets (SPS, PPS; HEVC: VPS, SPS, PPS) in front of every key frame and of no
// other. Key frames come only when forced (always an IDR) or when the encoder decides. Frames are converted to
// BT.709 video-range 4:2:0 by quon_os::yuv, in row bands on the calling thread and three of the encoder's own
// ("quon-yuv"), and the stream's colour description says so; a picture that held an earlier frame of the same
// capture is converted again only where it changed since. An odd width or height is encoded at the next even
// size, the last column or row repeated.
//
// Latency first: no B-frames, no look-ahead, one packet out per frame in; presentation times are the monotonic
// clock in microseconds, the frame-rate hint twice the given rate. Calls on one encoder must not overlap.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique.hpp"
#include "quon_remote/platform.hpp"

struct AVCodecContext;
struct AVFrame;

namespace quon_os::encoder {

using quon_remote::platform::Codec;

// The libavcodec encoders tried for a codec, in order: hardware first, the software one last.
std::vector<std::string> candidates(Codec codec);

// Rewrites an encoder's Annex-B packet so that every NAL unit follows a 4-byte start code (encoders write
// 3-byte codes between slices); zero bytes trailing a unit are dropped. Bytes before the first start code are
// dropped.
std::vector<uint8_t> access_unit(std::span<const uint8_t> packet);

class OsEncoder final : public quon_remote::platform::Encoder {
 public:
  ~OsEncoder() override;
  OsEncoder(const OsEncoder&) = delete;
  OsEncoder& operator=(const OsEncoder&) = delete;

  Codec codec() const override { return codec_; }
  // The frame must come from quon_os::capture ("cuadro de otra plataforma" otherwise) and have the encoder's
  // width and height.
  base::Result<quon_remote::platform::Encoded> encode(const quon_remote::platform::FrameImage& frame,
                                                      bool force_key) override;
  // For the following frames; an encoder that cannot change its rate while running is opened again and its
  // next frame is a key frame.
  void set_bitrate(uint32_t bps) override;

  // The libavcodec encoder in use ("libx264", "h264_nvenc", ...).
  const std::string& name() const;
  // The picture the last encode handed to the codec, as converted (null before the first); valid until the next
  // encode.
  const AVFrame* last_input() const;
  // Picture pixels converted so far, as asked of the converter (which widens each rectangle to whole blocks): a
  // frame from a capture that keeps its frames' damage (capture::OsFrame's history) is converted only where it
  // changed since the frame its picture held, the rows of each changed rectangle taken in whole pairs.
  uint64_t converted_pixels() const;

  struct State;

 private:
  friend base::Result<std::unique_ptr<OsEncoder>> create(Codec, uint32_t, uint32_t, uint32_t, uint32_t, base::Clock&,
                                                         std::span<const std::string>);
  OsEncoder(Codec codec, std::unique_ptr<State> state);
  Codec codec_;
  std::unique_ptr<State> state_;
};

// An encoder of `codec` (H264 or Hevc) for frames of width x height at about `fps`, at `bitrate` bits per
// second, trying `names` in order (empty: candidates(codec)); frames are stamped with `clock`'s time, which
// must outlive the encoder. Fails with "{encoder} no abrió el compresor: {FFmpeg's text}" for the last name
// tried, or "{codec} no tiene compresor" for another codec.
base::Result<std::unique_ptr<OsEncoder>> create(Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                                uint32_t bitrate, base::Clock& clock,
                                                std::span<const std::string> names = {});

// Whether an HEVC encoder opens on this machine (asked once per process).
bool supports_hevc();

void free_context(AVCodecContext* c);
using CodecContext = base::Unique<AVCodecContext, free_context>;
// The libavcodec encoder `name` opened exactly as an encoder of these settings opens it (its frames: NV12, or
// YUV420P for libx265), to measure the library alone against the whole encode path.
base::Result<CodecContext> open_codec(Codec codec, const std::string& name, uint32_t width, uint32_t height,
                                      uint32_t fps, uint32_t bitrate);

}  // namespace quon_os::encoder
