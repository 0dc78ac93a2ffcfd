#pragma once
// Owners of FFmpeg's objects: a frame, a packet (a codec context has encoder::CodecContext). FFmpeg's release
// functions take the address of the pointer they free, so each is wrapped once here.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/unique.hpp"

namespace quon_os::av {

// Owner: FFmpeg's releases, each given the address of a copy of the owner's pointer.
struct Free {
  static void frame(AVFrame* f) { av_frame_free(&f); }
  static void packet(AVPacket* p) { av_packet_free(&p); }
};

using Frame = base::Unique<AVFrame, Free::frame>;
using Packet = base::Unique<AVPacket, Free::packet>;

}  // namespace quon_os::av
