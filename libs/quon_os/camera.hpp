#pragma once
// Cameras: listing, opening at a wanted size and rate with every frame delivered as packed RGBA, and the
// exposure controls of USB video cameras. Everything goes through a `Backend`: the default one talks to the
// kernel's video devices (V4L2); tests use a scripted one (quon_os::testing::FakeCamera).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_os::camera {

// One camera frame: rows of R, G, B, 255 packed back to back (width x height x 4 bytes), valid only during the
// handler's call, and the frame's age, the time from capture to delivery (never negative).
struct CameraFrame {
  std::chrono::nanoseconds age{0};
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct CameraInfo {
  std::string name;
  // "0x" + USB location (8 hex digits) + vendor + product (4 hex digits each) for USB cameras, stable across a
  // replug in the same port; "v4l2:" + the driver's bus text otherwise.
  std::string unique_id;
  bool uvc = false;  // a USB video class camera: its exposure can be read and set
  friend bool operator==(const CameraInfo&, const CameraInfo&) = default;
};

struct CameraSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // 0: no rate is asked for
};

// One size a camera offers and the frame rates it offers at that size.
struct FormatOption {
  struct Range {
    double min_fps = 0;
    double max_fps = 0;
  };
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Range> rates;
};

struct Choice {
  size_t index = 0;  // into the offered formats
  double fps = 0;    // the rate to set; 0: leave the camera's rate alone
};

// The format closest to `spec`: the smallest |dw| + |dh|, on a tie the higher rate, where a format's rate is the
// largest of its ranges' maxima, each capped at the wanted rate; the first format wins a full tie. None when
// nothing is offered.
std::optional<Choice> choose_format(std::span<const FormatOption> formats, CameraSpec spec);

// USB video class auto-exposure modes, as callers store and restore them.
inline constexpr uint8_t kExposureManual = 1;
inline constexpr uint8_t kExposureAuto = 2;
inline constexpr uint8_t kExposureShutterPriority = 4;
inline constexpr uint8_t kExposureAperturePriority = 8;
// The same modes as the kernel's exposure menu (0 auto, 1 manual, 2 shutter priority, 3 aperture priority);
// none for a value that is not one of them.
std::optional<int> exposure_mode_to_v4l2(uint8_t uvc_mode);
std::optional<uint8_t> exposure_mode_from_v4l2(int v4l2_mode);

// Exposure time in 100 µs units.
struct ExposureInfo {
  int32_t min = 0;
  int32_t max = 0;
  int32_t current = 0;
  uint8_t mode = 0;  // a USB video class mode (above)
  friend bool operator==(const ExposureInfo&, const ExposureInfo&) = default;
};

using FrameHandler = std::function<void(const CameraFrame&)>;

// A running camera. Destroying it stops the frames: once the destructor has returned the handler is never
// called again.
class Stream {
 public:
  virtual ~Stream() = default;
  // The camera went away (unplugged): no frame comes any more.
  virtual bool lost() const = 0;
};

struct Started {
  std::unique_ptr<Stream> stream;
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<CameraInfo> list() = 0;
  // Starts the camera with that id at the format `choose_format` picks; frames go to `*handler`, which outlives
  // the stream. None when the id is unknown or the camera does not start.
  virtual std::optional<Started> start(std::string_view unique_id, CameraSpec spec, const FrameHandler* handler) = 0;
  // 1 granted, 0 not decided yet, -1 refused.
  virtual int allowed() = 0;
  virtual void ask() = 0;
  virtual std::optional<ExposureInfo> exposure_info(std::string_view unique_id) = 0;
  // Sets manual exposure, then the exposure time; true only when both took.
  virtual bool set_exposure(std::string_view unique_id, int32_t value) = 0;
  virtual bool set_exposure_mode(std::string_view unique_id, uint8_t mode) = 0;
};

// The kernel's video devices under /dev, described by /sys.
std::unique_ptr<Backend> v4l2_backend(std::filesystem::path dev = "/dev", std::filesystem::path sys = "/sys");
// The process's backend: V4L2 unless replaced (tests).
std::shared_ptr<Backend> backend();
// Replaces the process's backend; none puts V4L2 back.
void set_backend(std::shared_ptr<Backend> b);

std::vector<CameraInfo> list();
int allowed();
void ask();
std::optional<ExposureInfo> exposure_info(std::string_view unique_id);
bool set_exposure(std::string_view unique_id, int32_t value);
bool set_exposure_mode(std::string_view unique_id, uint8_t mode);

// An open camera. The handler runs on the camera's own thread, one frame at a time.
class Open {
 public:
  // None when the camera is unknown or does not start (the handler is then dropped).
  static std::optional<Open> start(std::string_view unique_id, CameraSpec spec, FrameHandler handler);
  static std::optional<Open> start(Backend& backend, std::string_view unique_id, CameraSpec spec, FrameHandler handler);

  Open(Open&&) noexcept = default;
  Open& operator=(Open&& o) noexcept {
    if (this != &o) {
      stream_.reset();  // this camera stops before its handler goes
      id_ = std::move(o.id_);
      handler_ = std::move(o.handler_);
      stream_ = std::move(o.stream_);
      width_ = o.width_;
      height_ = o.height_;
      fps_ = o.fps_;
    }
    return *this;
  }
  ~Open() { stream_.reset(); }  // stops the stream, then frees the handler

  const std::string& unique_id() const { return id_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  double fps() const { return fps_; }
  bool lost() const { return stream_ && stream_->lost(); }

 private:
  Open() = default;
  std::string id_;
  std::unique_ptr<FrameHandler> handler_;  // declared before the stream: freed after it has stopped
  std::unique_ptr<Stream> stream_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  double fps_ = 0;
};

// The unique id of the video device whose sysfs class entry is `class_dir` (e.g. /sys/class/video4linux/video0):
// the USB device above its `device` link gives the "0x" form; without one, "v4l2:" + `bus_info`.
std::string unique_id(const std::filesystem::path& class_dir, std::string_view bus_info);

// Pixel conversions into `dst` (width x height x 4 bytes). YUYV is 4:2:2 with BT.601 limited-range colours, rows
// `stride` bytes apart; false when `src` or `dst` is too short for the frame.
bool yuyv_to_rgba(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t stride,
                  std::span<uint8_t> dst);

// A JPEG decoder kept for a camera's frames.
class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  // Decodes `jpeg` into `dst`, resized to width x height x 4 when it differs; false when the bytes do not decode
  // or are not `width` x `height`.
  bool decode(std::span<const uint8_t> jpeg, uint32_t width, uint32_t height, std::vector<uint8_t>& dst);

 private:
  void* handle_ = nullptr;
};

}  // namespace quon_os::camera
