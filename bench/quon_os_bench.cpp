// The capture path's costs per frame: the XShm grab of a 1080p display, the same grab scaled to 1280 x 720,
// and the phone link's RGB read of one 256 x 256 tile. Needs an X server at $DISPLAY of at least 1920 x 1080
// (scripts/bench starts the Xvfb of scripts/test-server). Also the overlays' text and icon rasterising and the
// phone link's cursor poll (120 times a second while a phone watches).
#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "quon_os/capture.hpp"
#include "quon_os/cursor.hpp"
#include "quon_os/raster.hpp"
#include "quon_os/x11.hpp"

#include "quon_os/shm_image.hpp"  // includes Xlib: last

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

}  // namespace
