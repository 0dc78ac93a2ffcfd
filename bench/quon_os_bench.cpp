// The capture path's costs per frame: the XShm grab of a 1080p display, the same grab scaled to 1280 x 720,
// the phone link's RGB read of one 256 x 256 tile, and a camera frame's conversion to RGBA (YUYV and MJPEG). Needs an X
// server at $DISPLAY of at least 1920 x 1080 (scripts/bench starts the Xvfb of scripts/test-server).
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include "base/log.hpp"
#include "quon_os/camera.hpp"
#include "quon_os/capture.hpp"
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
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // 4:2:2 at quality 85, what USB cameras commonly send.
  if (tjCompress2(t, rgb.data(), 1280, 1280 * 3, 720, TJPF_RGB, &buf, &size, TJSAMP_422, 85, 0) != 0) {
    state.SkipWithError("tjCompress2 falló");
    tjDestroy(t);
    return;
  }
  const std::vector<uint8_t> jpeg(buf, buf + size);
  tjFree(buf);
  tjDestroy(t);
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
