// Cameras: the format choice, unique ids from sysfs, the pixel conversions, the exposure modes, a scripted camera
// through `Open`, and the kernel's devices on this machine.
#include "quon_os/camera.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/unique.hpp"
#include "quon_os/testing/fake_camera.hpp"

namespace {

using namespace quon_os::camera;
using quon_os::testing::FakeCamera;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One rate range from 1 up to `max_fps`, so a case that needs several ranges, or none, spells out
// its `FormatOption` by hand.
FormatOption fmt(uint32_t w, uint32_t h, double max_fps) { return {w, h, {{1, max_fps}}}; }

TEST(Camera, ChooseFormat) {
  const std::vector<FormatOption> offered{fmt(1920, 1080, 60), fmt(1280, 720, 30), fmt(1280, 720, 60)};
  struct Case {
    const char* name;
    std::vector<FormatOption> formats;
    CameraSpec spec;
    size_t index;
    double fps;
  } cases[] = {
      // The first 1280 x 720 wins: the second one's rate is capped at 30 too.
      {"tie at the capped rate", offered, {1280, 720, 30}, 1, 30},
      {"higher rate wins a size tie", offered, {1280, 720, 50}, 2, 50},
      {"no rate: nearest size, rate 0", offered, {1900, 1000, 0}, 0, 0},
      {"no rate ranges", {FormatOption{640, 480, {}}, FormatOption{320, 240, {}}}, {300, 200, 30}, 1, 0},
      {"largest of several ranges", {FormatOption{640, 480, {{5, 10}, {15, 15}, {1, 7.5}}}}, {640, 480, 30}, 0, 15},
      {"first wins a full tie", {fmt(640, 480, 30), fmt(640, 480, 30)}, {640, 480, 30}, 0, 30},
      {"cost counts both sides", {fmt(1000, 100, 30), fmt(600, 600, 30)}, {800, 400, 30}, 1, 30},
  };
  // In the last case 1000 x 100 misses 800 x 400 by 200 + 300 = 500 and 600 x 600 by 200 + 200 =
  // 400, so index 1 wins although both widths are off by 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose_format(c.formats, c.spec);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index, c.index);
    EXPECT_EQ(got->fps, c.fps);
  }
  // With nothing offered there is no index to return, so the result is empty rather than a default
  // format.
  EXPECT_FALSE(choose_format({}, {640, 480, 30}).has_value());
}

// The newline matches what sysfs attributes end with, so the id has to come out right with it in
// the text.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

void usb_device(const fs::path& dir, const std::string& bus, const std::string& devpath, const std::string& vendor,
                const std::string& product) {
  put_file(dir / "busnum", bus);
  put_file(dir / "devpath", devpath);
  put_file(dir / "idVendor", vendor);
  put_file(dir / "idProduct", product);
}

TEST(Camera, UniqueIdFromSysfs) {
  // The process id keeps test processes that run at the same time apart; the removal below clears
  // what an earlier run with the same id left behind.
  const fs::path root = fs::temp_directory_path() / ("quon-camera-sysfs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb3";
  // A hub on port 1 of bus 3, the camera behind ports 4 and 2 of further hubs.
  usb_device(usb / "3-1", "3", "1", "05e3", "0610");
  // Expected id 0x03142000046d085c: bus 03, ports 1.4.2 as one hex digit each and padded to
  // 142000, then vendor 046d and product 085c.
  usb_device(usb / "3-1/3-1.4/3-1.4.2", "3", "1.4.2", "046d", "085c");
  // Port 16 does not fit one hex digit, so the id falls back to the bus info. The directory says
  // 9, which would fit: the port has to be read from `devpath`.
  usb_device(usb / "3-9", "3", "16", "1234", "abcd");  // a port beyond one nibble
  const fs::path cls = root / "class/video4linux";
  // Links a class entry to its device as sysfs does. The USB targets are interface directories
  // without attributes of their own, so the lookup has to climb to the nearest parent that has
  // them, the camera and not the hub above it.
  auto node = [&](const std::string& name, const fs::path& target) {
    fs::create_directories(target);
    fs::create_directories(cls / name);
    fs::create_directory_symlink(target, cls / name / "device");
  };
  node("video0", usb / "3-1/3-1.4/3-1.4.2/3-1.4.2:1.0");
  // No directory above this one holds USB attributes, so the id is "v4l2:" plus the bus info.
  node("video1", root / "devices/platform/vivid.0");
  node("video2", usb / "3-9/3-9:1.0");
  fs::create_directories(cls / "video3");  // no device link at all

  struct Case {
    const char* node;
    const char* bus_info;
    const char* want;
  } cases[] = {
      {"video0", "usb-0000:00:14.0-1.4.2", "0x03142000046d085c"},
      {"video1", "platform:vivid-000", "v4l2:platform:vivid-000"},
      {"video2", "usb-0000:00:14.0-16", "v4l2:usb-0000:00:14.0-16"},
      {"video3", "x", "v4l2:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(unique_id(cls / c.node, c.bus_info), c.want);
  }
  fs::remove_all(root);
}

// BT.601 limited range, in floating point.
std::array<int, 3> reference_rgb(int y, int u, int v) {
  // Luma 16 maps to 0 and 235 to 255 (219 * 1.164383); chroma is centred on 128.
  const double c = 1.164383 * (y - 16), d = u - 128.0, e = v - 128.0;
  auto cl = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {cl(c + 1.596027 * e), cl(c - 0.391762 * d - 0.812968 * e), cl(c + 2.017232 * d)};
}

TEST(Camera, YuyvToRgba) {
  struct Case {
    // Odd widths end in half a pair that still takes 4 bytes: width 3 needs 8 bytes a row, and
    // stride 16 adds 8 bytes of padding.
    uint32_t width, height, stride;
  } cases[] = {{1, 2, 4}, {3, 3, 16}, {4, 1, 8}, {5, 2, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
    std::vector<uint8_t> src(size_t(c.stride) * c.height);
    // The pattern fills the padding too, so a converter that ignored the stride would read wrong
    // pixels from the second row on.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 67 + 13);
    // Filled with 7 so that an alpha byte left unwritten fails the check for 255.
    std::vector<uint8_t> dst(size_t(c.width) * c.height * 4, 7);
    ASSERT_TRUE(yuyv_to_rgba(src, c.width, c.height, c.stride, dst));
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        // Two pixels share the bytes Y0 U Y1 V. For x = 3 the pair starts at byte 4, its luma is
        // byte 6 and its chroma bytes 5 and 7.
        const uint8_t* m = &src[y * c.stride + x / 2 * 4];
        const auto want = reference_rgb(m[x % 2 == 0 ? 0 : 2], m[1], m[3]);
        const uint8_t* p = &dst[(y * c.width + x) * 4];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], 1) << "x " << x << " y " << y << " channel " << k;
        EXPECT_EQ(p[3], 255);
      }
    }
    // One byte short of the last row, or of the output: refused.
    std::vector<uint8_t> short_src(src.begin(), src.end() - (c.stride - (c.width + 1) / 2 * 4) - 1);
    // For 3 x 3 with stride 16 the cut takes 8 bytes of padding and one of pixels: 39 bytes remain
    // where 2 * 16 + 8 = 40 are needed.
    EXPECT_FALSE(yuyv_to_rgba(short_src, c.width, c.height, c.stride, dst));
    std::vector<uint8_t> short_dst(dst.size() - 1);
    EXPECT_FALSE(yuyv_to_rgba(src, c.width, c.height, c.stride, short_dst));
  }
  // Black, white and red.
  const std::vector<uint8_t> known{16, 128, 235, 128, 81, 90, 81, 240};
  std::vector<uint8_t> out(4 * 4);
  ASSERT_TRUE(yuyv_to_rgba(known, 4, 1, 8, out));
  // These values are exact, without the tolerance used above. Red is where it matters: the
  // reference formula gives 75.7 + 178.8 = 254.4, while the converter is held to 255.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255}));
}

// Quality 100 without chroma subsampling keeps the loss small enough for a comparison with the
// source pixels. The library allocates the buffer because `buf` starts null, so it must go back
// through `tjFree`; the returned vector is a copy.
std::vector<uint8_t> jpeg_of(const std::vector<uint8_t>& rgb, int w, int h) {
  const base::Unique<void, tjDestroy> t{tjInitCompress()};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(t.get(), rgb.data(), w, w * 3, h, TJPF_RGB, &buf, &size, TJSAMP_444, 100, 0), 0);
  const base::Unique<unsigned char, tjFree> compressed{buf};
  return std::vector<uint8_t>(buf, buf + size);
}

TEST(Camera, MjpegToRgba) {
  // One decoder and one output buffer serve all sizes, so `decode` has to resize the output and
  // keep working after the refused images at the end of each round.
  JpegDecoder dec;
  std::vector<uint8_t> out;
  for (auto [w, h] : {std::pair{1, 5}, std::pair{7, 3}, std::pair{17, 9}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        // The gradients stay within a byte at the largest size: red reaches 40 + 160 = 200 and
        // green falls to 200 - 96 = 104.
        p[0] = uint8_t(40 + 10 * x);
        p[1] = uint8_t(200 - 12 * y);
        p[2] = 90;
      }
    }
    const auto jpeg = jpeg_of(rgb, w, h);
    ASSERT_TRUE(dec.decode(jpeg, w, h, out));
    ASSERT_EQ(out.size(), size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[i * 4 + k], rgb[i * 3 + k], 4) << "pixel " << i;
      EXPECT_EQ(out[i * 4 + 3], 255);
    }
    EXPECT_FALSE(dec.decode(jpeg, w + 1, h, out));  // not the size the camera announced
    // Twenty bytes end before any image data.
    std::vector<uint8_t> torn(jpeg.begin(), jpeg.begin() + 20);
    EXPECT_FALSE(dec.decode(torn, w, h, out));
  }
}

TEST(Camera, ExposureModeTable) {
  // The left side is a UVC mode with a single bit set, the right side the V4L2 menu value; the
  // order differs, so neither follows from the other by arithmetic.
  const std::pair<uint8_t, int> table[] = {{1, 1}, {2, 0}, {4, 2}, {8, 3}};
  for (auto [uvc, v4l2] : table) {
    EXPECT_EQ(exposure_mode_to_v4l2(uvc), v4l2);
    EXPECT_EQ(exposure_mode_from_v4l2(v4l2), uvc);
  }
  // 3 and 5 have two bits set and 16 is the bit after the last mode.
  for (uint8_t bad : {0, 3, 5, 16, 255}) EXPECT_FALSE(exposure_mode_to_v4l2(bad).has_value()) << int(bad);
  for (int bad : {-1, 4, 8}) EXPECT_FALSE(exposure_mode_from_v4l2(bad).has_value()) << bad;
}

constexpr const char* kCam = "0x03142000046d085c";

// Two devices: the first has adjustable exposure and frames aged 4 ms, the second has no exposure
// set, which the exposure test relies on.
std::shared_ptr<FakeCamera> fake() {
  FakeCamera::Device d;
  d.info = {"Cámara de prueba", kCam, true};
  d.formats = {fmt(64, 48, 30), fmt(33, 17, 120)};
  d.exposure = ExposureInfo{3, 2047, 156, kExposureAuto};
  d.age = 4ms;
  FakeCamera::Device built_in;
  built_in.info = {"Integrada", "v4l2:platform:x", false};
  built_in.formats = {fmt(8, 8, 15)};
  return std::make_shared<FakeCamera>(std::vector{d, built_in});
}

// Counts the frames a handler saw and checks each against the scripted pixels.
struct Seen {
  // Guards `frames` and `wrong`, which the handler writes while the test waits on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  // Also the index of the scripted frame expected next, so the count must start at 0 together with
  // the camera.
  uint64_t frames = 0;
  bool wrong = false;

  // The closure holds the token, so a weak pointer to it tells whether the handler still exists.
  // It also holds `this`: the `Seen` must outlive the camera it listens to.
  FrameHandler handler(std::shared_ptr<int> token) {
    return [this, token](const CameraFrame& f) {
      std::lock_guard lock(mu);
      const auto want = FakeCamera::frame_pixels(frames, f.width, f.height);
      // The size is compared first because `std::equal` would read past a shorter frame.
      if (f.rgba.size() != want.size() || !std::equal(want.begin(), want.end(), f.rgba.begin()) || f.age != 4ms) {
        wrong = true;
      }
      ++frames;
      cv.notify_all();
    };
  }
  // Waits for at least n, since more frames may arrive before the waiter wakes. The limit turns a
  // stalled camera into a failure instead of a hang.
  bool wait_for(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return frames >= n; });
  }
};

TEST(Camera, FakeFramesReachAnOpenAndEndWithIt) {
  auto cams = fake();
  // `list()` and the `Open::start` without a backend argument use the backend installed here.
  set_backend(cams);
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(list()[0].name, "Cámara de prueba");
  Seen seen;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  {
    // The token is moved in, so from here on the handler side holds the last strong reference. 32
    // x 16 is nearest to 33 x 17, whose 120 fps is capped at the requested 60.
    auto open = Open::start(kCam, {32, 16, 60}, seen.handler(std::move(token)));
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->width(), 33u);
    EXPECT_EQ(open->height(), 17u);
    EXPECT_EQ(open->fps(), 60);
    EXPECT_EQ(cams->running(), 1);
    ASSERT_TRUE(seen.wait_for(3));
    // Moving the camera keeps it running.
    std::optional<Open> moved = std::move(open);
    ASSERT_TRUE(seen.wait_for(4));
    EXPECT_FALSE(moved->lost());
  }
  // Both handles, the moved-from one included, are gone at the end of the block, and the camera
  // must have been stopped once.
  EXPECT_EQ(cams->running(), 0);
  EXPECT_TRUE(alive.expired());  // the handler is freed once the camera has stopped
  EXPECT_FALSE(seen.wrong);

  // An unknown id starts nothing and drops the handler.
  auto gone = std::make_shared<int>(0);
  std::weak_ptr<int> gone_alive = gone;
  EXPECT_FALSE(Open::start("0x0000000000000000", {64, 48, 30}, seen.handler(std::move(gone))).has_value());
  EXPECT_TRUE(gone_alive.expired());
  EXPECT_EQ(cams->running(), 0);
  // The installed backend outlasts the test body, so the fake is taken out again here.
  set_backend(nullptr);
}

TEST(Camera, FakeCameraLostAndExposure) {
  auto cams = fake();
  Seen seen;
  auto open = Open::start(*cams, kCam, {64, 48, 30}, seen.handler(std::make_shared<int>(0)));
  ASSERT_TRUE(open.has_value());
  ASSERT_TRUE(seen.wait_for(1));
  // The loss shows at once, without waiting: the open reports it, the list shrinks and a new open
  // fails.
  cams->lose(kCam);
  EXPECT_TRUE(open->lost());
  ASSERT_EQ(cams->list().size(), 1u);
  EXPECT_EQ(cams->list()[0].unique_id, "v4l2:platform:x");
  EXPECT_FALSE(Open::start(*cams, kCam, {64, 48, 30}, seen.handler(nullptr)).has_value());
  // A lost camera still has its `Open`, which is released before the running count is checked.
  open.reset();
  EXPECT_EQ(cams->running(), 0);

  // A new fake, because the first one no longer has `kCam`.
  auto again = fake();
  EXPECT_EQ(again->exposure_info(kCam), (ExposureInfo{3, 2047, 156, kExposureAuto}));
  // Setting a value also switches the mode from automatic to manual.
  EXPECT_TRUE(again->set_exposure(kCam, 300));
  EXPECT_EQ(again->exposure_info(kCam), (ExposureInfo{3, 2047, 300, kExposureManual}));
  EXPECT_TRUE(again->set_exposure_mode(kCam, kExposureAperturePriority));
  EXPECT_EQ(again->exposure_info(kCam)->mode, kExposureAperturePriority);
  EXPECT_FALSE(again->set_exposure_mode(kCam, 3));
  EXPECT_FALSE(again->exposure_info("v4l2:platform:x").has_value());
}

// The first half expects a machine without cameras: the list must be empty, and calls with an id
// that is not there must fail quietly.
TEST(Camera, V4l2OnThisMachine) {
  auto v4l2 = v4l2_backend();
  EXPECT_TRUE(v4l2->list().empty());
  EXPECT_EQ(v4l2->allowed(), 1);
  Seen seen;
  EXPECT_FALSE(Open::start(*v4l2, "0x03142000046d085c", {640, 480, 30}, seen.handler(nullptr)).has_value());
  EXPECT_FALSE(v4l2->exposure_info("0x03142000046d085c").has_value());
  EXPECT_FALSE(v4l2->set_exposure("0x03142000046d085c", 100));

  // Nodes that are no video devices are skipped; paths come from the directory only.
  const fs::path dev = fs::temp_directory_path() / ("quon-camera-dev-" + std::to_string(::getpid()));
  fs::create_directories(dev);
  // The name fits a video node but the file is a regular one, so the name alone must not be enough
  // to list it.
  put_file(dev / "video0", "no soy una cámara");
  put_file(dev / "videoX", "");
  auto files = v4l2_backend(dev, dev / "sys");
  EXPECT_TRUE(files->list().empty());
  fs::remove_all(dev);
}

}  // namespace
