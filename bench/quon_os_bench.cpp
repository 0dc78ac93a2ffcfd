// The capture path's costs per frame: the XShm grab of a 1080p display, the same grab scaled to 1280 x 720 and
// the phone link's RGB read of one 256 x 256 tile; the video encoder's colour conversion and encodes; the
// overlays' text and icon rasterising and the phone link's cursor poll (120 times a second while a phone
// watches); a camera frame's conversion to RGBA (YUYV and MJPEG). Needs an X server at $DISPLAY of at least
// 1920 x 1080 (scripts/bench starts the Xvfb of scripts/test-server). At the end, X11's and GNOME's captures side
// by side.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "base/log.hpp"
#include "base/unique.hpp"
#include "quon_os/av.hpp"
#include "quon_os/camera.hpp"
#include "quon_os/damage.hpp"
#include "quon_os/encoder.hpp"
#include "quon_os/mutter/capture.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/raster.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/x11/cursor.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_os/yuv.hpp"

#include "quon_os/x11/owners.hpp"  // these include Xlib: last
#include "quon_os/x11/shm_image.hpp"

namespace {

struct Screen {
  quon_os::x11::Connection conn;
  std::unique_ptr<quon_os::shm_image::ShmImage> image;
};

bool open_screen(benchmark::State& state, Screen& s) {
  auto c = quon_os::x11::open();
  if (!c) {
    state.SkipWithError(c.error().message.c_str());
    return false;
  }
  s.conn = std::move(*c);
  auto img = quon_os::shm_image::ShmImage::create(s.conn.get(), 1920, 1080);
  if (!img) {
    state.SkipWithError(img.error().message.c_str());
    return false;
  }
  s.image = std::move(*img);
  return true;
}

void BM_ShmGrab1080p(benchmark::State& state) {
  Screen s;
  if (!open_screen(state, s)) return;
  const Window root = DefaultRootWindow(s.conn.get());
  for (auto _ : state) {
    if (!s.image->grab(root, 0, 0)) state.SkipWithError("XShmGetImage falló");
    benchmark::DoNotOptimize(s.image->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 4);
}
// The copy is the X server's work: wall time, not this process's CPU time.
BENCHMARK(BM_ShmGrab1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ShmGrabScaledTo720p(benchmark::State& state) {
  Screen s;
  if (!open_screen(state, s)) return;
  const Window root = DefaultRootWindow(s.conn.get());
  quon_os::capture::PixelBuffer out(1280, 720);
  for (auto _ : state) {
    if (!s.image->grab(root, 0, 0)) state.SkipWithError("XShmGetImage falló");
    quon_os::capture::copy_scaled(s.image->data(), s.image->stride(), 1920, 1080, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ShmGrabScaledTo720p)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadRgbTile256(benchmark::State& state) {
  auto buf = std::make_shared<quon_os::capture::PixelBuffer>(1920, 1080);
  for (size_t i = 0; i < size_t(buf->stride()) * 1080; ++i) buf->data()[i] = static_cast<uint8_t>(i * 31);
  quon_os::capture::OsFrame frame(buf);
  for (auto _ : state) {
    auto rgb = frame.read_rgb(quon_remote::region::Rect{512, 256, 256, 256});
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 256 * 3);
}
BENCHMARK(BM_ReadRgbTile256)->Unit(benchmark::kMicrosecond);

// A 1080p desktop-like picture: a dark title bar, light background with a faint grid, a text-like block of
// thin strokes and a coloured window that moves by `t` pixels.
std::shared_ptr<quon_os::capture::PixelBuffer> desktop_1080p(int t) {
  auto buf = std::make_shared<quon_os::capture::PixelBuffer>(1920, 1080);
  for (uint32_t y = 0; y < 1080; ++y) {
    uint8_t* row = buf->data() + size_t{y} * buf->stride();
    for (uint32_t x = 0; x < 1920; ++x) {
      uint8_t r = 245, g = 245, b = 245;
      if (y < 32) {
        r = 40, g = 44, b = 52;
      } else if (x >= uint32_t(300 + t) && x < uint32_t(1100 + t) && y >= 200 && y < 700) {
        r = 30, g = 110, b = 200;
        if (y > 240 && (y % 18) < 12 && ((x * 7 + y) % 11) < 5) r = g = b = 250;  // text-like strokes
      } else if ((x % 64) == 0 || (y % 64) == 0) {
        r = g = b = 220;
      }
      row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 255;
    }
  }
  return buf;
}

bool runs(quon_os::yuv::Path path) {
  const auto all = quon_os::yuv::paths();
  return std::find(all.begin(), all.end(), path) != all.end();
}

// The converter on one path (0 the scalar reference, 1 SSE2, 2 AVX2), on the calling thread.
void BM_BgraToNv12_1080p(benchmark::State& state) {
  const auto path = static_cast<quon_os::yuv::Path>(state.range(0));
  if (!runs(path)) return state.SkipWithError("not on this processor");
  auto src = desktop_1080p(0);
  std::vector<uint8_t> y(1920 * 1080), uv(1920 * 540);
  for (auto _ : state) {
    quon_os::yuv::bgra_to_nv12(src->data(), src->stride(), 1920, 1080, y.data(), 1920, uv.data(), 1920, path);
    benchmark::DoNotOptimize(uv.data());
  }
  state.SetLabel(quon_os::yuv::name(path));
}
BENCHMARK(BM_BgraToNv12_1080p)->ArgName("path")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_BgraToI420_1080p(benchmark::State& state) {
  const auto path = static_cast<quon_os::yuv::Path>(state.range(0));
  if (!runs(path)) return state.SkipWithError("not on this processor");
  auto src = desktop_1080p(0);
  std::vector<uint8_t> y(1920 * 1080), u(960 * 540), v(960 * 540);
  for (auto _ : state) {
    quon_os::yuv::bgra_to_i420(src->data(), src->stride(), 1920, 1080, y.data(), 1920, u.data(), 960, v.data(), 960,
                               path);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetLabel(quon_os::yuv::name(path));
}
BENCHMARK(BM_BgraToI420_1080p)->ArgName("path")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The converter in row bands on the calling thread and Arg - 1 workers (the encoder runs it on 4). Wall time.
void BM_BgraToNv12Bands_1080p(benchmark::State& state) {
  auto src = desktop_1080p(0);
  std::vector<uint8_t> y(1920 * 1080), uv(1920 * 540);
  quon_os::yuv::Bands bands(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    quon_os::yuv::bgra_to_nv12(&bands, src->data(), src->stride(), 1920, 1080, y.data(), 1920, uv.data(), 1920);
    benchmark::DoNotOptimize(uv.data());
  }
}
BENCHMARK(BM_BgraToNv12Bands_1080p)->ArgName("threads")->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BgraToI420Bands_1080p(benchmark::State& state) {
  auto src = desktop_1080p(0);
  std::vector<uint8_t> y(1920 * 1080), u(960 * 540), v(960 * 540);
  quon_os::yuv::Bands bands(4);
  for (auto _ : state) {
    quon_os::yuv::bgra_to_i420(&bands, src->data(), src->stride(), 1920, 1080, y.data(), 1920, u.data(), 960, v.data(),
                               960);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_BgraToI420Bands_1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The speed reference: libyuv's BT.601 conversion of the same frame (hand-written SIMD).
void BM_LibyuvArgbToNv12Bt601_1080p(benchmark::State& state) {
  auto src = desktop_1080p(0);
  std::vector<uint8_t> y(1920 * 1080), uv(1920 * 540);
  for (auto _ : state) {
    libyuv::ARGBToNV12(src->data(), int(src->stride()), y.data(), 1920, uv.data(), 1920, 1920, 1080);
    benchmark::DoNotOptimize(uv.data());
  }
}
BENCHMARK(BM_LibyuvArgbToNv12Bt601_1080p)->Unit(benchmark::kMicrosecond);

void BM_LibyuvArgbToI420Bt601_1080p(benchmark::State& state) {
  auto src = desktop_1080p(0);
  std::vector<uint8_t> y(1920 * 1080), u(960 * 540), v(960 * 540);
  for (auto _ : state) {
    libyuv::ARGBToI420(src->data(), int(src->stride()), y.data(), 1920, u.data(), 960, v.data(), 960, 1920, 1080);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_LibyuvArgbToI420Bt601_1080p)->Unit(benchmark::kMicrosecond);

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The frames the encode benchmarks feed, made once: a window moving over a desktop.
const std::vector<std::shared_ptr<quon_os::capture::OsFrame>>& moving_window_1080p() {
  static const auto frames = [] {
    std::vector<std::shared_ptr<quon_os::capture::OsFrame>> f;
    for (int t = 0; t < 16; ++t) f.push_back(std::make_shared<quon_os::capture::OsFrame>(desktop_1080p(4 * t)));
    return f;
  }();
  return frames;
}

// The window's place in frame t of moving_window_1080p.
quon_os::damage::Rect window_1080p(size_t t) { return {uint16_t(300 + 4 * t), 200, 800, 500}; }

// The moving window's frames one after another as the capture hands them on: each with the capture's history up to
// it (what changed: the window's old and new places; the first frame whole), or, with `changes` false, without one,
// as a capture that keeps no damage gives them (every frame converted whole).
class MovingWindow {
 public:
  explicit MovingWindow(bool changes) : changes_(changes) {}
  std::shared_ptr<quon_os::capture::OsFrame> next() {
    const auto& frames = moving_window_1080p();
    const size_t n = n_++, t = n % frames.size();
    if (!changes_) return frames[t];
    quon_os::damage::Damage d;
    if (n == 0) {
      d.add_all();
    } else {
      d.add(window_1080p((n - 1) % frames.size()));
      d.add(window_1080p(t));
    }
    history_.push(d);
    return std::make_shared<quon_os::capture::OsFrame>(frames[t]->buffer(),
                                                       std::make_shared<const quon_os::damage::History>(history_));
  }

 private:
  bool changes_;
  size_t n_ = 0;
  quon_os::damage::History history_;
};

// One frame through the encoder (conversion included, 4 threads) as the pipeline calls it: a window moving
// over a desktop, 8 Mbit/s at 60 fps; with `changes`, the frames carry what changed, as the X11 capture's do. Wall
// time: the encoder's threads work for the call. The CPU column is the calling thread's; "cpu_all_ms" is the CPU
// time of every thread of the process per frame (the encoder's threads do nothing between calls);
// "converted" the share of the picture converted per frame.
void encode_1080p(benchmark::State& state, quon_remote::msg::Codec codec, bool changes,
                  std::span<const std::string> names = {}) {
  auto enc = quon_os::encoder::create(codec, 1920, 1080, 60, 8'000'000, base::system_clock(), names);
  if (!enc) {
    state.SkipWithError(enc.error().message.c_str());
    return;
  }
  MovingWindow frames(changes);
  size_t i = 0, bytes = 0;
  // The first frames (the key frame, the encoder's start-up) are not what a running stream costs.
  for (; i < 8; ++i) (void)(*enc)->encode(*frames.next(), false);
  const double cpu_start = process_cpu_ms();
  const uint64_t pixels_start = (*enc)->converted_pixels();
  for (auto _ : state) {
    auto out = (*enc)->encode(*frames.next(), false);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    bytes += out->data.size();
  }
  state.counters["cpu_all_ms"] = (process_cpu_ms() - cpu_start) / double(state.iterations());
  state.counters["bytes_per_frame"] = double(bytes) / double(state.iterations());
  state.counters["converted"] =
      double((*enc)->converted_pixels() - pixels_start) / (1920.0 * 1080.0 * double(state.iterations()));
  state.SetLabel((*enc)->name());
}

void BM_EncodeH264_1080p(benchmark::State& state) { encode_1080p(state, quon_remote::msg::Codec::H264, true); }
BENCHMARK(BM_EncodeH264_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeHevc_1080p(benchmark::State& state) { encode_1080p(state, quon_remote::msg::Codec::Hevc, true); }
BENCHMARK(BM_EncodeHevc_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The whole encode path against libx264 alone, side by side: the same frames, settings and time stamps.

// OsEncoder::encode with libx264: the conversion in bands (only of the rows that changed with `changes` 1),
// x264, the access unit.
void BM_EncodePathX264_1080p(benchmark::State& state) {
  const std::string names[] = {"libx264"};
  encode_1080p(state, quon_remote::msg::Codec::H264, state.range(0) != 0, names);
}
BENCHMARK(BM_EncodePathX264_1080p)->ArgName("changes")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// libx264 alone, opened exactly as the encoder opens it, fed the same frames converted to NV12 beforehand.
class BareX264 {
 public:
  // Empty when it does not open; else what failed.
  std::string open() {
    auto ctx = quon_os::encoder::open_codec(quon_remote::msg::Codec::H264, "libx264", 1920, 1080, 60, 8'000'000);
    if (!ctx) return ctx.error().message;
    ctx_ = std::move(*ctx);
    for (const auto& src : moving_window_1080p()) {
      quon_os::av::Frame f(av_frame_alloc());
      f->format = ctx_->pix_fmt;
      f->width = 1920;
      f->height = 1080;
      if (f->format != AV_PIX_FMT_NV12 || av_frame_get_buffer(f.get(), 0) < 0) return "no NV12";
      const auto& b = *src->buffer();
      quon_os::yuv::bgra_to_nv12(b.data(), b.stride(), 1920, 1080, f->data[0], size_t(f->linesize[0]), f->data[1],
                                 size_t(f->linesize[1]));
      frames_.push_back(std::move(f));
    }
    return {};
  }
  // Encodes frame i (of the same sequence as moving_window_1080p); false when libavcodec refused it.
  bool encode(size_t i) {
    AVFrame* f = frames_[i % frames_.size()].get();
    // Time stamps as the encoder gives them: the monotonic clock in microseconds.
    const int64_t pts = std::max(last_pts_ + 1, int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                                            std::chrono::steady_clock::now().time_since_epoch())
                                                            .count()));
    last_pts_ = f->pts = pts;
    if (avcodec_send_frame(ctx_.get(), f) < 0) return false;
    while (avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      bytes += size_t(packet_->size);
      av_packet_unref(packet_.get());
    }
    return true;
  }
  size_t bytes = 0;

 private:
  quon_os::encoder::CodecContext ctx_;
  std::vector<quon_os::av::Frame> frames_;
  quon_os::av::Packet packet_{av_packet_alloc()};
  int64_t last_pts_ = -1;
};

void BM_X264Alone_1080p(benchmark::State& state) {
  BareX264 x264;
  if (auto err = x264.open(); !err.empty()) return state.SkipWithError(err.c_str());
  size_t i = 0;
  for (; i < 8; ++i) x264.encode(i);
  x264.bytes = 0;
  for (auto _ : state) {
    if (!x264.encode(i++)) return state.SkipWithError("avcodec_send_frame");
  }
  state.counters["bytes_per_frame"] = double(x264.bytes) / double(state.iterations());
}
BENCHMARK(BM_X264Alone_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both in turn, frame by frame (which of the two goes first alternates), so that a change of the machine's load
// weighs on both alike: each iteration is one frame of each. The path's frames carry what changed (`changes` 1, as
// the X11 capture's do) or not (0: each converted whole). Counters: the medians of each one's frame times and
// their ratio, the path's over x264's.
void BM_EncodePathPairedWithX264_1080p(benchmark::State& state) {
  const std::string names[] = {"libx264"};
  auto enc =
      quon_os::encoder::create(quon_remote::msg::Codec::H264, 1920, 1080, 60, 8'000'000, base::system_clock(), names);
  if (!enc) return state.SkipWithError(enc.error().message.c_str());
  BareX264 x264;
  if (auto err = x264.open(); !err.empty()) return state.SkipWithError(err.c_str());
  MovingWindow frames(state.range(0) != 0);
  size_t i = 0;
  for (; i < 8; ++i) {
    (void)(*enc)->encode(*frames.next(), false);
    x264.encode(i);
  }
  std::vector<double> path_ms, alone_ms;
  auto timed = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = fn();
    return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1.0;
  };
  for (auto _ : state) {
    const size_t k = i++;
    const auto frame = frames.next();
    auto path = [&] { return (*enc)->encode(*frame, false).has_value(); };
    auto alone = [&] { return x264.encode(k); };
    double p, a;
    if (k % 2 == 0) {
      p = timed(path), a = timed(alone);
    } else {
      a = timed(alone), p = timed(path);
    }
    if (p < 0 || a < 0) return state.SkipWithError("a frame failed");
    path_ms.push_back(p);
    alone_ms.push_back(a);
  }
  const double path = median_of(path_ms), alone = median_of(alone_ms);
  state.counters["path_ms"] = path;
  state.counters["x264_ms"] = alone;
  state.counters["ratio"] = alone > 0 ? path / alone : 0;
}
BENCHMARK(BM_EncodePathPairedWithX264_1080p)
    ->ArgName("changes")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

void BM_TextRasterize256x64(benchmark::State& state) {
  std::vector<uint8_t> rgba(256 * 64 * 4);
  for (auto _ : state) {
    if (!quon_os::raster::text_rasterize("Monitor 2 · 日本語", 256, 64, 1, rgba, 0)) state.SkipWithError("no dibujó");
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_TextRasterize256x64)->Unit(benchmark::kMicrosecond);

void BM_GlyphRasterize64(benchmark::State& state) {
  std::vector<uint8_t> rgba(64 * 64 * 4);
  const char* path = "M10 10 L90 10 C95 50 95 50 50 90 Z M30 30 L70 30 L50 70 Z";
  for (auto _ : state) {
    if (!quon_os::raster::glyph_rasterize(path, 64, 64, rgba, 56)) state.SkipWithError("no dibujó");
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_GlyphRasterize64)->Unit(benchmark::kMicrosecond);

// One poll reads and encodes the current cursor, then answers none (unchanged after the first).
void BM_CursorPoll(benchmark::State& state) {
  quon_os::cursor::OsCursor cursor;
  cursor.poll();
  for (auto _ : state) benchmark::DoNotOptimize(cursor.poll());
}
BENCHMARK(BM_CursorPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();
// A 1280 x 720 camera picture: smooth gradients with some texture, as a scene gives.
std::vector<uint8_t> camera_rgb() {
  std::vector<uint8_t> rgb(size_t(1280) * 720 * 3);
  for (size_t y = 0; y < 720; ++y) {
    for (size_t x = 0; x < 1280; ++x) {
      uint8_t* p = &rgb[(y * 1280 + x) * 3];
      p[0] = uint8_t(x / 5);
      p[1] = uint8_t(y / 3 + ((x * 7 + y * 13) & 15));
      p[2] = uint8_t((x + y) / 8);
    }
  }
  return rgb;
}

void BM_CameraYuyvToRgba720p(benchmark::State& state) {
  std::vector<uint8_t> yuyv(size_t(1280) * 720 * 2);
  for (size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = uint8_t(i * 131 + (i >> 11));
  std::vector<uint8_t> rgba(size_t(1280) * 720 * 4);
  for (auto _ : state) {
    if (!quon_os::camera::yuyv_to_rgba(yuyv, 1280, 720, 1280 * 2, rgba)) state.SkipWithError("conversión rechazada");
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CameraYuyvToRgba720p)->Unit(benchmark::kMicrosecond);

void BM_CameraMjpegToRgba720p(benchmark::State& state) {
  const auto rgb = camera_rgb();
  const base::Unique<void, tjDestroy> t{tjInitCompress()};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // 4:2:2 at quality 85, what USB cameras commonly send.
  if (tjCompress2(t.get(), rgb.data(), 1280, 1280 * 3, 720, TJPF_RGB, &buf, &size, TJSAMP_422, 85, 0) != 0) {
    state.SkipWithError("tjCompress2 falló");
    return;
  }
  const base::Unique<unsigned char, tjFree> compressed{buf};
  const std::vector<uint8_t> jpeg(buf, buf + size);
  quon_os::camera::JpegDecoder dec;
  std::vector<uint8_t> rgba;
  for (auto _ : state) {
    if (!dec.decode(jpeg, 1280, 720, rgba)) state.SkipWithError("decodificación rechazada");
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CameraMjpegToRgba720p)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Capture side by side: X11's XShm capture of scripts/bench's Xvfb against GNOME's PipeWire capture of its private
// GNOME session, 1920 x 1080, at most 60 frames/s, while the whole picture changes every frame (a full-screen
// window repainted). Each iteration runs the capture for 3 s. Counters: frames/s delivered, this process's CPU per
// frame (the consumer: its thread's wait, copy and delivery) and the server's CPU per frame (Xvfb's grab, or
// Mutter's painting and read-back), both in ms. Needs QUON_TEST_SERVERS with xvfb/ and mutter/ of
// scripts/test-server, and the session's variables in the environment (scripts/bench sets both).

namespace {

constexpr auto kCaptureRun = std::chrono::seconds(3);

// user + system time of a process, ms; 0 when it cannot be read.
double pid_cpu_ms(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

// The PID scripts/test-server recorded for `program` of `kind`; 0 when there is none.
long server_pid(const std::string& kind, const std::string& program) {
  const char* root = std::getenv("QUON_TEST_SERVERS");
  if (root == nullptr) return 0;
  std::ifstream pid(std::string(root) + "/" + kind + "/pid");
  long p = 0;
  if (pid >> p) return p;
  std::ifstream pids(std::string(root) + "/" + kind + "/pids");
  std::string name;
  while (pids >> name >> p)
    if (name == program) return p;
  return 0;
}

// Runs a started capture for kCaptureRun and sets the counters.
template <class Start>
void run_capture(benchmark::State& state, long server, Start start) {
  std::atomic<int64_t> frames{0};
  auto capture = start([&](auto, const auto&) { frames.fetch_add(1); });
  if (!capture->wait_started(quon_os::capture::kStartTimeout)) {
    state.SkipWithError("the capture did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first frames, and the animation running
  double fps = 0, own = 0, theirs = 0;
  for (auto _ : state) {
    const int64_t f0 = frames.load();
    const double c0 = process_cpu_ms(), s0 = pid_cpu_ms(server);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kCaptureRun);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double n = double(std::max<int64_t>(frames.load() - f0, 1));
    fps = n / secs;
    own = (process_cpu_ms() - c0) / n;
    theirs = (pid_cpu_ms(server) - s0) / n;
    state.SetIterationTime(secs);
  }
  state.counters["frames_per_s"] = fps;
  state.counters["consumer_ms_per_frame"] = own;
  state.counters["server_ms_per_frame"] = theirs;
}

void BM_CaptureX11Xshm1080p(benchmark::State& state) {
  Screen s;
  if (!open_screen(state, s)) return;
  Display* d = s.conn.get();
  const long server = server_pid("xvfb", "Xvfb");
  // A full-screen window repainted in a new colour as fast as the server takes it.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  quon_os::x11::OwnedWindow window{d, XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent,
                                                    InputOutput, CopyFromParent, CWOverrideRedirect, &attrs)};
  const Window w = window.get();
  XMapRaised(d, w);
  XSync(d, False);
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    auto c = quon_os::x11::open();
    if (!c) return;
    for (unsigned long colour = 0; !stop; colour = (colour + 0x050301) & 0xFFFFFF) {
      XSetWindowBackground(c->get(), w, colour);
      XClearWindow(c->get(), w);
      XSync(c->get(), False);
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  });
  const uint32_t display = quon_os::display::main_id(d);
  run_capture(state, server, [&](auto on_frame) {
    quon_os::capture::Options o;
    o.fps = 60;
    return quon_os::capture::start(display, o, std::move(on_frame));
  });
  stop = true;
  painter.join();
  window.reset();
  XSync(d, False);
}
BENCHMARK(BM_CaptureX11Xshm1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_CaptureMutterPipeWire1080p(benchmark::State& state) {
  const long server = server_pid("mutter", "mutter");
  if (server == 0 || std::getenv("WAYLAND_DISPLAY") == nullptr) {
    state.SkipWithError("no GNOME session (scripts/bench starts one)");
    return;
  }
  quon_os::testing::WaylandWindow window(0x000000, 10, 10);
  if (!window.wait_ready()) {
    state.SkipWithError("the GTK window did not show");
    return;
  }
  window.send("animate");
  const uint32_t display = quon_os::mutter::displays::id_of("Meta-0");
  run_capture(state, server, [&](auto on_frame) {
    quon_os::capture::Options o;
    o.fps = 60;
    return quon_os::mutter::capture::start(display, o, std::move(on_frame));
  });
}
BENCHMARK(BM_CaptureMutterPipeWire1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
