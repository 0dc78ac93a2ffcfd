#include "quon_os/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <mutex>
#include <optional>

#include "quon_os/av.hpp"
#include "quon_os/damage.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/yuv.hpp"

namespace quon_os::encoder {

namespace pf = quon_remote::platform;

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

uint64_t mono_us(base::Clock& clock) { return clock.now_ns() / 1000; }

void quiet_library() {
  // Failed hardware probes and x265's banners would otherwise fill standard error; failures come back as texts.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

using ContextPtr = CodecContext;
using FramePtr = av::Frame;
using PacketPtr = av::Packet;

bool is_software(std::string_view name) { return name == "libx264" || name == "libx265"; }

// Input frames in flight at most: the pool's size.
constexpr size_t kPool = 3;
// Threads of the colour conversion (the calling one among them), as many as the encoder's own.
constexpr unsigned kConvertThreads = 4;

}  // namespace

struct OsEncoder::State {
  Codec codec = Codec::H264;
  std::string name;
  uint32_t width = 0;  // the frames' size
  uint32_t height = 0;
  uint32_t fps = 1;
  uint32_t bitrate = 0;
  bool bitrate_changed = false;
  base::Clock* clock = nullptr;  // the frames' times
  ContextPtr ctx;
  // The pictures converted into, each with the captured frame it holds (none: stream 0), so that one is brought
  // to a later frame of the same capture by converting only what changed since.
  struct Held {
    uint64_t stream = 0;
    uint64_t frame = 0;
  };
  std::vector<FramePtr> pool;
  std::vector<Held> held;
  size_t next = 0;
  int64_t last_pts = -1;
  PacketPtr packet{av_packet_alloc()};
  AVFrame* last_input = nullptr;
  uint64_t converted_pixels = 0;
  // Made at the first frame: the frame is converted in row bands on these while the caller waits.
  std::unique_ptr<yuv::Bands> bands;
};

namespace {

// Opens encoder `name` at these settings into `out`; FFmpeg's error code on failure.
int open_codec_context(Codec codec_kind, const std::string& name, uint32_t width, uint32_t height, uint32_t fps,
                       uint32_t bitrate, ContextPtr& out) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  ContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return AVERROR(ENOMEM);
  const bool hevc = codec_kind == Codec::Hevc;
  ctx->width = static_cast<int>(yuv::even(width));
  ctx->height = static_cast<int>(yuv::even(height));
  ctx->time_base = AVRational{1, 1'000'000};
  // Hardware encoders get twice the capture rate as their frame-rate hint. x264 and x265 spend their bit
  // rate per frame at a fixed rate (x264 fails to give one packet per frame when told to follow the time
  // stamps instead): they get the capture rate itself, or they would spend half the bit rate.
  const uint64_t hint = is_software(name) ? fps : 2ull * fps;
  ctx->framerate = AVRational{static_cast<int>(std::min<uint64_t>(hint, 1'000'000)), 1};
  ctx->bit_rate = bitrate;
  // A one-second rate buffer: x264 takes changes of the rate while running only with one.
  ctx->rc_max_rate = bitrate;
  ctx->rc_buffer_size = static_cast<int>(std::min<uint32_t>(bitrate, INT32_MAX));
  ctx->gop_size = -1;  // no periodic key frames (the encoder's own default is left alone)
  ctx->max_b_frames = 0;
  ctx->thread_count = 4;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->pix_fmt = hevc && is_software(name) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->chroma_sample_location = AVCHROMA_LOC_LEFT;
  void* priv = ctx->priv_data;
  av_opt_set_int(priv, "forced-idr", 1, 0);
  if (name == "libx264") {
    av_opt_set(priv, "preset", "ultrafast", 0);
    av_opt_set(priv, "tune", "zerolatency", 0);
    av_opt_set(priv, "profile", "high", 0);
    av_opt_set(priv, "x264-params", "keyint=infinite", 0);
  } else if (name == "libx265") {
    av_opt_set(priv, "preset", "ultrafast", 0);
    av_opt_set(priv, "tune", "zerolatency", 0);
    av_opt_set(priv, "x265-params",
               "frame-threads=1:pools=4:rc-lookahead=0:bframes=0:keyint=-1:open-gop=0:log-level=error", 0);
  } else {
    // Hardware encoders: their low-latency settings where they have them.
    av_opt_set(priv, "zerolatency", "1", 0);
    av_opt_set(priv, "delay", "0", 0);
  }
  if (int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) return err;
  out = std::move(ctx);
  return 0;
}

// Opens encoder `name` with the settings for `s`; FFmpeg's error code on failure.
int open_context(OsEncoder::State& s, const std::string& name) {
  ContextPtr ctx;
  if (int err = open_codec_context(s.codec, name, s.width, s.height, s.fps, s.bitrate, ctx); err < 0) return err;
  s.ctx = std::move(ctx);
  s.name = name;
  s.pool.clear();
  s.held.clear();
  s.next = 0;
  s.last_input = nullptr;
  return 0;
}

// Gives `f` a new buffer of the context's format and size; false when there is none to be had.
bool new_buffer(AVFrame* f, const AVCodecContext& c) {
  f->format = c.pix_fmt;
  f->width = c.width;
  f->height = c.height;
  return av_frame_get_buffer(f, 0) >= 0;
}

// A writable picture of the pool, of the context's format and size, for a frame of capture `stream`: the one
// holding that capture's latest frame where it is free, else any free one; a new one while the pool is not
// full; else the next in turn, which gives up its buffer to an encoder still holding it. Its index.
std::optional<size_t> pool_frame(OsEncoder::State& s, uint64_t stream) {
  std::optional<size_t> pick;
  for (size_t i = 0; i < s.pool.size(); ++i) {
    if (!av_frame_is_writable(s.pool[i].get())) continue;
    const bool same = stream != 0 && s.held[i].stream == stream;
    if (!pick || (same && (s.held[*pick].stream != stream || s.held[i].frame > s.held[*pick].frame))) pick = i;
  }
  if (pick) return pick;
  if (s.pool.size() < kPool) {
    FramePtr f(av_frame_alloc());
    if (!f || !new_buffer(f.get(), *s.ctx)) return std::nullopt;
    s.pool.push_back(std::move(f));
    s.held.emplace_back();
    return s.pool.size() - 1;
  }
  const size_t i = s.next;
  s.next = (s.next + 1) % s.pool.size();
  // The encoder keeps this picture's buffer; the picture takes a new one, which holds no frame yet.
  av_frame_unref(s.pool[i].get());
  s.held[i] = {};
  if (!new_buffer(s.pool[i].get(), *s.ctx)) return std::nullopt;
  return i;
}

// What to convert again of a frame of width x height where `changed` changed: per rectangle, the chroma rows
// (pairs of picture rows) and the columns it reaches.
std::vector<yuv::Band> changed_bands(const damage::Damage& changed, uint32_t width, uint32_t height) {
  std::vector<yuv::Band> bands;
  for (const damage::Rect& r : changed.to_copy(width, height, 1.0)) {
    bands.push_back(yuv::Band{r.y / 2u, (r.bottom() + 1u) / 2u - r.y / 2u, r.x, r.right()});
  }
  return bands;
}

}  // namespace

std::vector<std::string> candidates(Codec codec) {
  if (codec == Codec::Hevc) return {"hevc_nvenc", "hevc_vaapi", "libx265"};
  return {"h264_nvenc", "h264_vaapi", "libx264"};
}

std::vector<uint8_t> access_unit(std::span<const uint8_t> p) {
  std::vector<uint8_t> out;
  out.reserve(p.size() + 64);
  const size_t n = p.size();
  // Positions just past each 3-byte 00 00 01 (a 4-byte code is a zero byte and a 3-byte one).
  auto next_code = [&](size_t from) {
    for (size_t i = from; i + 3 <= n; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    }
    return n;
  };
  size_t code = next_code(0);
  while (code < n) {
    const size_t start = code + 3;
    size_t end = next_code(start);
    const size_t following = end;
    while (end > start && p[end - 1] == 0) --end;
    if (end > start) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(start), p.begin() + static_cast<ptrdiff_t>(end));
    }
    code = following;
  }
  return out;
}

OsEncoder::OsEncoder(Codec codec, std::unique_ptr<State> state) : codec_(codec), state_(std::move(state)) {}

OsEncoder::~OsEncoder() = default;

const std::string& OsEncoder::name() const { return state_->name; }

const AVFrame* OsEncoder::last_input() const { return state_->last_input; }

uint64_t OsEncoder::converted_pixels() const { return state_->converted_pixels; }

void OsEncoder::set_bitrate(uint32_t bps) {
  if (bps == state_->bitrate) return;
  state_->bitrate = bps;
  state_->bitrate_changed = true;
}

base::Result<pf::Encoded> OsEncoder::encode(const pf::FrameImage& frame, bool force_key) {
  State& s = *state_;
  const std::any any = frame.as_any();
  const auto* os = std::any_cast<const capture::OsFrame*>(&any);
  if (os == nullptr || *os == nullptr || !(*os)->buffer()) {
    return base::fail(base::ErrorKind::Invalid, "cuadro de otra plataforma");
  }
  const capture::PixelBuffer& buf = *(*os)->buffer();
  auto no_frame = [&](int code) {
    return base::fail(base::ErrorKind::Io, fmt::format("{} no devolvió el cuadro (código {})", s.name, code));
  };
  if (buf.width() != s.width || buf.height() != s.height) return no_frame(AVERROR(EINVAL));

  if (s.bitrate_changed) {
    s.bitrate_changed = false;
    if (s.name == "libx264") {
      // The wrapper hands a changed rate to x264 (a reconfiguration) before the next frame.
      s.ctx->bit_rate = s.bitrate;
      s.ctx->rc_max_rate = s.bitrate;
    } else {
      const std::string name = s.name;
      ContextPtr old = std::move(s.ctx);
      if (int err = open_context(s, name); err < 0) {
        s.ctx = std::move(old);
        return no_frame(err);
      }
      s.last_pts = -1;
      force_key = true;
    }
  }

  const std::shared_ptr<const damage::History>& history = (*os)->history();
  const uint64_t stream = history ? history->stream() : 0;
  const std::optional<size_t> slot = pool_frame(s, stream);
  if (!slot) return no_frame(AVERROR(ENOMEM));
  AVFrame* f = s.pool[*slot].get();
  OsEncoder::State::Held& held = s.held[*slot];
  // Only what changed since the frame the picture holds, when it holds one of this capture.
  const damage::Damage changed =
      history && held.stream == stream ? history->since(held.stream, held.frame) : damage::Damage::all();
  const std::vector<yuv::Band> runs =
      changed.whole() ? std::vector{yuv::Band{}} : changed_bands(changed, buf.width(), buf.height());
  if (!s.bands) s.bands = std::make_unique<yuv::Bands>(kConvertThreads);
  if (f->format == AV_PIX_FMT_NV12) {
    yuv::bgra_to_nv12(s.bands.get(), runs, buf.data(), buf.stride(), buf.width(), buf.height(), f->data[0],
                      static_cast<size_t>(f->linesize[0]), f->data[1], static_cast<size_t>(f->linesize[1]));
  } else {
    yuv::bgra_to_i420(s.bands.get(), runs, buf.data(), buf.stride(), buf.width(), buf.height(), f->data[0],
                      static_cast<size_t>(f->linesize[0]), f->data[1], static_cast<size_t>(f->linesize[1]), f->data[2],
                      static_cast<size_t>(f->linesize[2]));
  }
  held = history ? OsEncoder::State::Held{stream, history->newest()} : OsEncoder::State::Held{};
  for (const yuv::Band& r : runs) {
    s.converted_pixels += 2ull * std::min<uint64_t>(r.count, yuv::even(s.height) / 2) *
                          (std::min<uint64_t>(r.right, yuv::even(s.width)) - r.left);
  }
  int64_t pts = static_cast<int64_t>(mono_us(*s.clock));
  if (pts <= s.last_pts) pts = s.last_pts + 1;
  s.last_pts = pts;
  f->pts = pts;
  f->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = force_key ? 1 : 0;
  f->color_primaries = s.ctx->color_primaries;
  f->color_trc = s.ctx->color_trc;
  f->colorspace = s.ctx->colorspace;
  f->color_range = s.ctx->color_range;
  f->chroma_location = s.ctx->chroma_sample_location;

  s.last_input = f;
  if (int err = avcodec_send_frame(s.ctx.get(), f); err < 0) return no_frame(err);
  pf::Encoded out;
  bool any_packet = false;
  for (;;) {
    const int err = avcodec_receive_packet(s.ctx.get(), s.packet.get());
    if (err == AVERROR(EAGAIN)) break;
    if (err < 0) return no_frame(err);
    any_packet = true;
    std::vector<uint8_t> au = access_unit(std::span(s.packet->data, static_cast<size_t>(s.packet->size)));
    // One packet a frame is the rule: it becomes the output without another copy.
    if (out.data.empty()) {
      out.data = std::move(au);
    } else {
      out.data.insert(out.data.end(), au.begin(), au.end());
    }
    out.is_key = out.is_key || (s.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(s.packet.get());
  }
  if (!any_packet) return no_frame(0);
  if (out.data.empty()) return base::fail(base::ErrorKind::Io, fmt::format("{} descartó el cuadro", s.name));
  return out;
}

base::Result<std::unique_ptr<OsEncoder>> create(Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                                uint32_t bitrate, base::Clock& clock,
                                                std::span<const std::string> names) {
  if (codec != Codec::H264 && codec != Codec::Hevc) {
    return base::fail(base::ErrorKind::Unsupported,
                      fmt::format("{} no tiene compresor", quon_remote::msg::codec_name(codec)));
  }
  if (width == 0 || height == 0) {
    return base::fail(base::ErrorKind::Invalid, fmt::format("{}x{}: tamaño sin píxeles", width, height));
  }
  quiet_library();
  std::vector<std::string> tried = names.empty() ? candidates(codec) : std::vector(names.begin(), names.end());
  auto state = std::make_unique<OsEncoder::State>();
  state->codec = codec;
  state->width = width;
  state->height = height;
  state->fps = std::max<uint32_t>(fps, 1);
  state->bitrate = bitrate;
  state->clock = &clock;
  std::string error;
  for (const std::string& name : tried) {
    const int err = open_context(*state, name);
    if (err == 0) return std::unique_ptr<OsEncoder>(new OsEncoder(codec, std::move(state)));
    error = fmt::format("{} no abrió el compresor: {}", name, av_text(err));
  }
  return base::fail(base::ErrorKind::Unsupported, error);
}

// Owner: an encoder's codec context (CodecContext's release).
void free_context(AVCodecContext* c) { avcodec_free_context(&c); }

base::Result<CodecContext> open_codec(Codec codec, const std::string& name, uint32_t width, uint32_t height,
                                      uint32_t fps, uint32_t bitrate) {
  quiet_library();
  CodecContext ctx;
  if (int err = open_codec_context(codec, name, width, height, std::max<uint32_t>(fps, 1), bitrate, ctx); err < 0) {
    return base::fail(base::ErrorKind::Unsupported, fmt::format("{} no abrió el compresor: {}", name, av_text(err)));
  }
  return ctx;
}

bool supports_hevc() {
  static const bool yes = [] {
    auto enc = create(Codec::Hevc, 1280, 720, 60, 4'000'000, base::system_clock());  // encodes nothing
    return enc.has_value();
  }();
  return yes;
}

}  // namespace quon_os::encoder
