/*
 * Finds V4L2 cameras, gives each an id built from its USB place and model, and turns its YUYV or
 * MJPEG frames into RGBA for a handler. Open::start hands the request to the current Backend;
 * V4l2Backend looks the id up, chooses a format, maps the buffers and starts a V4l2Stream. That
 * stream's thread then takes a buffer, converts it, calls the handler and queues the buffer again
 * until it is destroyed or the device fails. Listing and exposure calls open the device for
 * themselves, apart from a running stream. The backend in use is the shared state, guarded by
 * backend_mu.
 */
#include "quon_os/camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/thread.hpp"

namespace quon_os::camera {

namespace fs = std::filesystem;

// Takes the size nearest to the request by the sum of both differences: for 1280x720, a 640x480
// format costs 640 + 240 = 880. Equal costs go to the higher usable rate, then to the earlier
// entry. An empty list gives none.
std::optional<Choice> choose_format(std::span<const FormatOption> formats, CameraSpec spec) {
  std::optional<Choice> best;
  uint64_t best_cost = 0;
  for (size_t i = 0; i < formats.size(); ++i) {
    const FormatOption& f = formats[i];
    const uint64_t cost = uint64_t(f.width > spec.width ? f.width - spec.width : spec.width - f.width) +
                          uint64_t(f.height > spec.height ? f.height - spec.height : spec.height - f.height);
    double rate = 0;
    // Rates above the request count as the request, so 60 fps is no better than 30 when 30 is
    // asked for. A format without rates keeps 0, and start() then leaves the camera's rate alone.
    for (const auto& r : f.rates) rate = std::fmax(rate, std::fmin(r.max_fps, double(spec.fps)));
    if (!best || cost < best_cost || (cost == best_cost && rate > best->fps)) {
      best = Choice{i, rate};
      best_cost = cost;
    }
  }
  return best;
}

// An unknown mode gives none, so set_exposure_mode refuses it before opening the camera.
std::optional<int> exposure_mode_to_v4l2(uint8_t uvc_mode) {
  switch (uvc_mode) {
    case kExposureManual:
      return V4L2_EXPOSURE_MANUAL;
    case kExposureAuto:
      return V4L2_EXPOSURE_AUTO;
    case kExposureShutterPriority:
      return V4L2_EXPOSURE_SHUTTER_PRIORITY;
    case kExposureAperturePriority:
      return V4L2_EXPOSURE_APERTURE_PRIORITY;
    default:
      return std::nullopt;
  }
}

// The reverse mapping, for exposure_info, which reports nothing when the driver returns a mode
// outside these four.
std::optional<uint8_t> exposure_mode_from_v4l2(int v4l2_mode) {
  switch (v4l2_mode) {
    case V4L2_EXPOSURE_MANUAL:
      return kExposureManual;
    case V4L2_EXPOSURE_AUTO:
      return kExposureAuto;
    case V4L2_EXPOSURE_SHUTTER_PRIORITY:
      return kExposureShutterPriority;
    case V4L2_EXPOSURE_APERTURE_PRIORITY:
      return kExposureAperturePriority;
    default:
      return std::nullopt;
  }
}

// ---- Pixels ----

namespace {
inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Integer YUV to RGB with the factors scaled by 256: adding 128 rounds and the shift scales back.
// Takes c = Y - 16, d = U - 128 and e = V - 128. A grey Y of 235 gives (298 x 219 + 128) >> 8 =
// 255, and Y of 16 gives 0. Strong colours leave 0..255, hence the clamp.
inline void put(uint8_t* o, int c, int d, int e) {
  o[0] = clamp8((298 * c + 409 * e + 128) >> 8);
  o[1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
  o[2] = clamp8((298 * c + 516 * d + 128) >> 8);
  o[3] = 255;
}
}  // namespace

bool yuyv_to_rgba(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t stride,
                  std::span<uint8_t> dst) {
  if (width == 0 || height == 0) return true;
  // Two pixels share four bytes, and an odd width still takes a whole pair: 5 pixels need 12
  // bytes.
  const uint64_t row_bytes = (uint64_t(width) + 1) / 2 * 4;
  if (stride < row_bytes) return false;
  // The last row may come without its padding: for 3 rows of 12 bytes at stride 16, 44 bytes are
  // enough. The 64-bit products keep large sizes from wrapping.
  if (src.size() < uint64_t(stride) * (height - 1) + row_bytes) return false;
  if (dst.size() < uint64_t(width) * height * 4) return false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = src.data() + size_t(y) * stride;
    uint8_t* o = dst.data() + size_t(y) * width * 4;
    uint32_t x = 0;
    for (; x + 1 < width; x += 2, s += 4, o += 8) {
      // Both pixels of a pair use the same U and V; only their Y differs.
      const int d = s[1] - 128, e = s[3] - 128;
      put(o, s[0] - 16, d, e);
      put(o + 4, s[2] - 16, d, e);
    }
    // The last pixel of an odd row uses the first Y of its pair and ignores the second.
    if (x < width) put(o, s[0] - 16, s[1] - 128, s[3] - 128);
  }
  return true;
}

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}
// Owner: the decompressor made by the constructor.
JpegDecoder::~JpegDecoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegDecoder::decode(std::span<const uint8_t> jpeg, uint32_t width, uint32_t height, std::vector<uint8_t>& dst) {
  if (!handle_ || jpeg.empty() || jpeg.size() > ULONG_MAX) return false;
  int w = 0, h = 0, sub = 0, space = 0;
  auto* hnd = static_cast<tjhandle>(handle_);
  if (tjDecompressHeader3(hnd, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space) != 0) {
    return false;
  }
  // The picture must have the size agreed with the driver, because the caller labels the frame
  // with that size. Another size is refused before any pixel is written.
  if (w <= 0 || h <= 0 || uint32_t(w) != width || uint32_t(h) != height) return false;
  const size_t n = size_t(width) * height * 4;
  // Resized only when the size differs, so a running stream decodes into the same memory frame
  // after frame.
  if (dst.size() != n) dst.assign(n, 0);
  return tjDecompress2(hnd, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst.data(), w, w * 4, h, TJPF_RGBA,
                       0) == 0;
}

// ---- Unique ids ----

namespace {
std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  // A missing file or one without a line gives none, which tells unique_id to look further up.
  if (!in || !std::getline(in, s)) return std::nullopt;
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<uint32_t> parse_uint(std::string_view s, int base) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be a number: "12a" in base 10 is refused, and so is an empty string.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Bus number in the top byte, then one nibble per port level ("1.4.2" -> 0x142 << 12).
std::optional<uint32_t> location_id(uint32_t bus, std::string_view devpath) {
  if (bus > 0xff) return std::nullopt;
  uint32_t loc = bus << 24;
  // The first port goes into bits 20 to 23 and the sixth into bits 0 to 3. A seventh would make
  // the shift negative and is refused.
  int shift = 20;
  size_t start = 0;
  // The comparison includes the end, so an empty path or a trailing dot yields an empty port,
  // which parse_uint rejects.
  while (start <= devpath.size()) {
    size_t dot = devpath.find('.', start);
    if (dot == std::string_view::npos) dot = devpath.size();
    auto port = parse_uint(devpath.substr(start, dot - start), 10);
    // Ports run from 1 to 15: a 0 would look like an unused level and a 16 would spill into the
    // nibble above.
    if (!port || *port == 0 || *port > 0xf || shift < 0) return std::nullopt;
    loc |= *port << shift;
    shift -= 4;
    start = dot + 1;
  }
  return loc;
}
}  // namespace

// Bus 1, port path "1.4", vendor 1234 and product abcd give "0x011400001234abcd". Two cameras of
// one model differ by their port, and a camera moved to another port gets another id. Where the
// USB data is missing or malformed, the id is built from the driver's bus text.
std::string unique_id(const fs::path& class_dir, std::string_view bus_info) {
  const std::string fallback = "v4l2:" + std::string(bus_info);
  std::error_code ec;
  fs::path dir = fs::canonical(class_dir / "device", ec);
  if (ec) return fallback;
  // The device link leads to the USB interface, while these attributes belong to the USB device
  // above it. The climb is limited to four directories and stops at the root.
  for (int i = 0; i < 4 && !dir.empty() && dir != dir.root_path(); ++i, dir = dir.parent_path()) {
    auto vendor = read_line(dir / "idVendor");
    auto product = read_line(dir / "idProduct");
    auto bus = read_line(dir / "busnum");
    auto devpath = read_line(dir / "devpath");
    if (!vendor || !product || !bus || !devpath) continue;
    auto v = parse_uint(*vendor, 16);
    auto p = parse_uint(*product, 16);
    auto b = parse_uint(*bus, 10);
    // The attributes were found but do not fit the id's fields; going further up would describe a
    // hub, not the camera.
    if (!v || !p || !b || *v > 0xffff || *p > 0xffff) return fallback;
    auto loc = location_id(*b, *devpath);
    if (!loc) return fallback;
    return fmt::format("0x{:08x}{:04x}{:04x}", *loc, *v, *p);
  }
  return fallback;
}

// ---- V4L2 ----

namespace {

// Repeats a call that a signal interrupted. Other failures return with errno intact, which run()
// reads to tell an unplugged device.
int xioctl(int fd, unsigned long req, void* arg) {
  int r;
  do r = ::ioctl(fd, req, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

struct Node {
  fs::path path;
  CameraInfo info;
};

// Keeps the pixel format beside its option, so the index from choose_format leads back to both.
struct V4l2Format {
  uint32_t pixelformat = 0;
  FormatOption option;
};

bool capture_caps(int fd, v4l2_capability& cap) {
  std::memset(&cap, 0, sizeof cap);
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  // device_caps describes this node alone, while capabilities covers the whole device and would
  // also let through a camera's nodes that do not capture video.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

std::string cstr(const uint8_t* s, size_t n) {
  // The driver's fixed-size fields are read up to a terminator or their full length, whichever
  // comes first.
  return std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), n));
}

std::vector<FormatOption::Range> rates_of(int fd, uint32_t pixfmt, uint32_t w, uint32_t h) {
  std::vector<FormatOption::Range> out;
  // The loop ends at the driver's first error, which marks the end of the list; the limit holds
  // for a driver that never gives one.
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = pixfmt;
    iv.width = w;
    iv.height = h;
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    // V4L2 gives seconds per frame, so the fraction is turned over: 1/30 becomes 30 fps. A zero
    // numerator counts as 0 rather than dividing by it.
    auto fps = [](const v4l2_fract& f) { return f.numerator ? double(f.denominator) / f.numerator : 0.0; };
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      out.push_back({fps(iv.discrete), fps(iv.discrete)});
    } else {
      // The longest interval is the lowest rate: from 1/5 s down to 1/30 s becomes 5 to 30 fps.
      // One such entry describes the whole range, so the loop ends.
      out.push_back({fps(iv.stepwise.max), fps(iv.stepwise.min)});
      break;
    }
  }
  return out;
}

std::vector<V4l2Format> formats_of(int fd) {
  std::vector<V4l2Format> out;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    // Only the two formats that run() can convert are offered to choose_format.
    if (d.pixelformat != V4L2_PIX_FMT_YUYV && d.pixelformat != V4L2_PIX_FMT_MJPEG) continue;
    for (uint32_t j = 0; j < 256; ++j) {
      v4l2_frmsizeenum s{};
      s.index = j;
      s.pixel_format = d.pixelformat;
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) < 0) break;
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        const uint32_t w = s.discrete.width, h = s.discrete.height;
        out.push_back({d.pixelformat, {w, h, rates_of(fd, d.pixelformat, w, h)}});
      } else {
        // A continuous or stepwise range: its smallest and largest sizes.
        for (auto [w, h] : {std::pair{s.stepwise.min_width, s.stepwise.min_height},
                            std::pair{s.stepwise.max_width, s.stepwise.max_height}}) {
          out.push_back({d.pixelformat, {w, h, rates_of(fd, d.pixelformat, w, h)}});
        }
        // A range is reported as a single entry, so there are no further indices to ask for.
        break;
      }
    }
  }
  return out;
}

std::chrono::nanoseconds age_of(const v4l2_buffer& b) {
  // Without a monotonic stamp the age cannot be worked out and is given as zero, as is a stamp
  // later than now.
  if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) return {};
  timespec now{};
  // The driver stamped the buffer on the kernel's CLOCK_MONOTONIC: its age is read on that clock alone.
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const int64_t ts_ns = int64_t(b.timestamp.tv_sec) * 1'000'000'000 + int64_t(b.timestamp.tv_usec) * 1000;
  return std::chrono::nanoseconds(now_ns > ts_ns ? now_ns - ts_ns : 0);
}

// Takes over a device that is already streaming. After begin() its thread alone handles the
// buffers, and the destructor stops it before anything is unmapped.
class V4l2Stream final : public Stream {
 public:
  // Owner: one of the device's buffers, mapped into our memory.
  struct Mapping {
    void* addr = MAP_FAILED;
    size_t len = 0;
    Mapping(void* a, size_t n) : addr(a), len(n) {}
    // The source is left at MAP_FAILED, so its destructor does not unmap memory that now belongs
    // to the new owner, as when the vector grows.
    Mapping(Mapping&& o) noexcept : addr(std::exchange(o.addr, MAP_FAILED)), len(o.len) {}
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping() {
      if (addr != MAP_FAILED) ::munmap(addr, len);
    }
  };

  V4l2Stream(base::Fd fd, base::Fd wake, std::vector<Mapping> maps, uint32_t pixfmt, uint32_t w, uint32_t h,
             uint32_t stride, const FrameHandler* handler)
      : fd_(std::move(fd)),
        wake_(std::move(wake)),
        maps_(std::move(maps)),
        pixfmt_(pixfmt),
        w_(w),
        h_(h),
        stride_(stride),
        handler_(handler) {}

  // Apart from the constructor, so that the thread starts on a complete object and a failure to
  // start can be returned. After false, the destructor still stops the streaming.
  bool begin() {
    auto t = base::try_spawn_named_joinable("quonix.mocap.camera", [this] { run(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }

  ~V4l2Stream() override {
    if (thread_.joinable()) {
      // Wakes the thread out of poll, which has no timeout. The join waits for a handler in
      // progress, so the stream must not be destroyed from inside its own handler.
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    // The buffers are unmapped next (maps_), then the descriptors close.
  }

  bool lost() const override { return lost_.load(); }

 private:
  void run() {
    // One picture buffer and one decompressor serve the whole stream, and each frame overwrites
    // the last.
    std::vector<uint8_t> rgba(size_t(w_) * h_ * 4, 0);
    JpegDecoder jpeg;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the camera, so a stop takes effect even when frames are waiting.
      if (fds[1].revents) return;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_.get(), VIDIOC_DQBUF, &b) < 0) {
        // The descriptor is non-blocking: no buffer being ready yet is not a failure.
        if (errno == EAGAIN) continue;
        if (errno == ENODEV) lost_ = true;  // unplugged
        return;                             // any other failure ends the stream too: never spin on a broken device
      }
      // A damaged buffer or an index outside the mappings is not converted, but it is still queued
      // again below.
      if (b.index < maps_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
        // bytesused is the driver's figure, limited here to what is mapped.
        std::span<const uint8_t> data(static_cast<const uint8_t*>(maps_[b.index].addr),
                                      std::min<size_t>(b.bytesused, maps_[b.index].len));
        const bool ok =
            pixfmt_ == V4L2_PIX_FMT_YUYV ? yuyv_to_rgba(data, w_, h_, stride_, rgba) : jpeg.decode(data, w_, h_, rgba);
        // A frame that does not convert is skipped and the stream goes on. The handler runs on
        // this thread, so a slow one delays the buffer's return to the driver.
        if (ok) (*handler_)(CameraFrame{age_of(b), rgba, w_, h_});
      }
      // Hands the buffer back; without this the driver would run out of buffers to fill after a
      // few frames.
      if (xioctl(fd_.get(), VIDIOC_QBUF, &b) < 0) {
        if (errno == ENODEV) lost_ = true;
        return;
      }
    }
  }

  base::Fd fd_;
  base::Fd wake_;
  // Indexed by the driver's buffer number. Declared after the descriptors, so it is unmapped
  // before they close.
  std::vector<Mapping> maps_;
  uint32_t pixfmt_, w_, h_, stride_;
  // Borrowed: Open owns the handler and must keep it until the thread has ended.
  const FrameHandler* handler_;
  // Written by the stream's thread and read from others. Stays false when the stream ends for a
  // reason other than ENODEV.
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

class V4l2Backend final : public Backend {
 public:
  // The two roots are parameters, so that the nodes and their sysfs entries can be read from other
  // directories.
  V4l2Backend(fs::path dev, fs::path sys) : dev_(std::move(dev)), sys_(std::move(sys)) {}

  std::vector<CameraInfo> list() override {
    std::vector<CameraInfo> out;
    for (auto& n : nodes()) out.push_back(n.info);
    return out;
  }

  // Each early return releases what was gained so far, since the descriptors and mappings have
  // owners. The order is fixed: format, rate, buffers, queueing, streaming on, thread.
  std::optional<Started> start(std::string_view id, CameraSpec spec, const FrameHandler* handler) override {
    auto path = find(id);
    if (!path) return std::nullopt;
    base::Fd fd(::open(path->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    v4l2_capability cap;
    if (!fd || !capture_caps(fd.get(), cap)) return std::nullopt;
    const auto formats = formats_of(fd.get());
    std::vector<FormatOption> options;
    for (auto& f : formats) options.push_back(f.option);
    auto choice = choose_format(options, spec);
    if (!choice) return std::nullopt;
    // The options were copied in the same order, so the index fits both lists.
    const V4l2Format& want = formats[choice->index];

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = want.option.width;
    fmt.fmt.pix.height = want.option.height;
    fmt.fmt.pix.pixelformat = want.pixelformat;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may change the request to the nearest it supports and writes the result back, so
    // everything after uses the returned format and size.
    if (xioctl(fd.get(), VIDIOC_S_FMT, &fmt) < 0) return std::nullopt;
    const uint32_t pixfmt = fmt.fmt.pix.pixelformat;
    const uint32_t w = fmt.fmt.pix.width, h = fmt.fmt.pix.height;
    if ((pixfmt != V4L2_PIX_FMT_YUYV && pixfmt != V4L2_PIX_FMT_MJPEG) || w == 0 || h == 0) return std::nullopt;
    // A driver that leaves bytesperline at 0 gets the packed row: 640 pixels give 1280 bytes.
    // MJPEG has no rows, and its decoder ignores the stride.
    const uint32_t stride = pixfmt == V4L2_PIX_FMT_YUYV ? std::max(fmt.fmt.pix.bytesperline, (w + 1) / 2 * 4) : 0;

    if (choice->fps > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The time per frame as a fraction that keeps three decimals of the rate: 29.97 fps becomes
      // 1000/29970.
      parm.parm.capture.timeperframe = {1000, static_cast<uint32_t>(1000.0 * choice->fps)};
      (void)xioctl(fd.get(), VIDIOC_S_PARM, &parm);  // a camera that keeps its rate still runs
    }

    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant a number other than four; the loop below goes by the count it wrote
    // back.
    if (xioctl(fd.get(), VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return std::nullopt;
    std::vector<V4l2Stream::Mapping> maps;
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      void* addr = MAP_FAILED;
      if (xioctl(fd.get(), VIDIOC_QUERYBUF, &b) == 0) {
        addr = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), b.m.offset);
      }
      // Wrapped before the check, so that a refused VIDIOC_QBUF still unmaps it on return.
      V4l2Stream::Mapping mapped{addr, b.length};
      // Each buffer is queued before streaming starts, so the driver has somewhere to put the
      // first frames.
      if (addr == MAP_FAILED || xioctl(fd.get(), VIDIOC_QBUF, &b) < 0) return std::nullopt;
      maps.push_back(std::move(mapped));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    base::Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake || xioctl(fd.get(), VIDIOC_STREAMON, &type) < 0) return std::nullopt;
    auto stream =
        std::make_unique<V4l2Stream>(std::move(fd), std::move(wake), std::move(maps), pixfmt, w, h, stride, handler);
    // If the thread cannot start, the stream's destructor turns streaming off and frees the
    // buffers.
    if (!stream->begin()) return std::nullopt;
    return Started{std::move(stream), w, h, choice->fps};  // the rate asked for, as chosen
  }

  int allowed() override {
    int nodes = 0, refused = 0;
    for (const auto& p : device_paths()) {
      ++nodes;
      base::Fd fd(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!fd && errno == EACCES) ++refused;
    }
    // Refused only when there are nodes and each fails with EACCES: two refusals out of three give
    // 1, and so does having no node at all.
    return nodes > 0 && refused == nodes ? -1 : 1;
  }

  void ask() override {}

  std::optional<ExposureInfo> exposure_info(std::string_view id) override {
    base::Fd fd = open_control(id);
    if (!fd) return std::nullopt;
    v4l2_queryctrl q{};
    q.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    v4l2_control cur{V4L2_CID_EXPOSURE_ABSOLUTE, 0};
    v4l2_control mode{V4L2_CID_EXPOSURE_AUTO, 0};
    // Range, value and mode must all be readable; a camera lacking one of them reports no exposure
    // rather than a partial one.
    if (xioctl(fd.get(), VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED) ||
        xioctl(fd.get(), VIDIOC_G_CTRL, &cur) < 0 || xioctl(fd.get(), VIDIOC_G_CTRL, &mode) < 0) {
      return std::nullopt;
    }
    auto m = exposure_mode_from_v4l2(mode.value);
    if (!m) return std::nullopt;
    return ExposureInfo{q.minimum, q.maximum, cur.value, *m};
  }

  bool set_exposure(std::string_view id, int32_t value) override {
    base::Fd fd = open_control(id);
    if (!fd) return false;
    v4l2_control mode{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL};
    // Manual mode comes first, so that automatic exposure does not override the value. It stays
    // manual even if the value is then refused.
    if (xioctl(fd.get(), VIDIOC_S_CTRL, &mode) < 0) return false;
    v4l2_control c{V4L2_CID_EXPOSURE_ABSOLUTE, value};
    return xioctl(fd.get(), VIDIOC_S_CTRL, &c) == 0;
  }

  bool set_exposure_mode(std::string_view id, uint8_t uvc_mode) override {
    auto m = exposure_mode_to_v4l2(uvc_mode);
    if (!m) return false;
    base::Fd fd = open_control(id);
    if (!fd) return false;
    v4l2_control c{V4L2_CID_EXPOSURE_AUTO, *m};
    return xioctl(fd.get(), VIDIOC_S_CTRL, &c) == 0;
  }

 private:
  // /dev/videoN in the order of N.
  std::vector<fs::path> device_paths() const {
    std::vector<std::pair<uint32_t, fs::path>> found;
    std::error_code ec;
    // A missing or unreadable directory ends the loop and leaves what was found so far, with no
    // exception.
    for (fs::directory_iterator it(dev_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("video")) continue;
      if (auto n = parse_uint(std::string_view(name).substr(5), 10)) found.emplace_back(*n, it->path());
    }
    // Sorted by number rather than by name, so video10 comes after video2.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  std::vector<Node> nodes() const {
    std::vector<Node> out;
    for (const auto& p : device_paths()) {
      base::Fd fd(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      v4l2_capability cap;
      // A node that cannot be opened or does not stream video is left out, so find() does not see
      // it either.
      if (!fd || !capture_caps(fd.get(), cap)) continue;
      const std::string bus = cstr(cap.bus_info, sizeof cap.bus_info);
      CameraInfo info;
      info.name = cstr(cap.card, sizeof cap.card);
      info.unique_id = unique_id(sys_ / "class" / "video4linux" / p.filename(), bus);
      info.uvc = cstr(cap.driver, sizeof cap.driver) == "uvcvideo";
      // A camera with two capture nodes is listed once.
      if (std::any_of(out.begin(), out.end(), [&](const Node& n) { return n.info.unique_id == info.unique_id; })) {
        continue;
      }
      // Kept in node order, so the lowest-numbered capture node stands for the camera, and that is
      // the one find() opens.
      out.push_back({p, std::move(info)});
    }
    return out;
  }

  std::optional<fs::path> find(std::string_view id) const {
    // Scans afresh on each call, so a camera plugged in again is found under its new node number.
    for (auto& n : nodes()) {
      if (n.info.unique_id == id) return n.path;
    }
    return std::nullopt;
  }

  base::Fd open_control(std::string_view id) const {
    auto p = find(id);
    if (!p) return base::Fd{};
    return base::Fd(::open(p->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }

  fs::path dev_;
  fs::path sys_;
};

// Guards the pointer to the backend, not the calls made through it.
std::mutex backend_mu;
std::shared_ptr<Backend>& current_backend() {
  // Allocated without a delete, so it remains usable by threads still running while the program's
  // statics are destroyed.
  static auto* b = new std::shared_ptr<Backend>(v4l2_backend());
  return *b;
}

}  // namespace

std::unique_ptr<Backend> v4l2_backend(fs::path dev, fs::path sys) {
  return std::make_unique<V4l2Backend>(std::move(dev), std::move(sys));
}

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backend_mu);
  // The copy keeps the backend alive for its caller, even if set_backend replaces it meanwhile.
  return current_backend();
}

void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backend_mu);
  // Null brings back a new V4L2 backend, so current_backend() is not left empty.
  current_backend() = b ? std::move(b) : std::shared_ptr<Backend>(v4l2_backend());
}

std::vector<CameraInfo> list() { return backend()->list(); }
int allowed() { return backend()->allowed(); }
void ask() { backend()->ask(); }
std::optional<ExposureInfo> exposure_info(std::string_view id) { return backend()->exposure_info(id); }
bool set_exposure(std::string_view id, int32_t value) { return backend()->set_exposure(id, value); }
bool set_exposure_mode(std::string_view id, uint8_t mode) { return backend()->set_exposure_mode(id, mode); }

std::optional<Open> Open::start(std::string_view unique_id, CameraSpec spec, FrameHandler handler) {
  // Held only for the start. The backend may be replaced while the stream runs, so a stream must
  // not depend on it; V4l2Stream keeps no link to it.
  const std::shared_ptr<Backend> b = backend();
  return start(*b, unique_id, spec, std::move(handler));
}

std::optional<Open> Open::start(Backend& b, std::string_view unique_id, CameraSpec spec, FrameHandler handler) {
  Open o;
  o.id_ = std::string(unique_id);
  // On the heap, so the address given to the stream stays the same when this Open is moved to the
  // caller.
  o.handler_ = std::make_unique<FrameHandler>(std::move(handler));
  auto started = b.start(unique_id, spec, o.handler_.get());
  if (!started || !started->stream) return std::nullopt;
  o.stream_ = std::move(started->stream);
  // The size the backend settled on, which may differ from the one in spec.
  o.width_ = started->width;
  o.height_ = started->height;
  o.fps_ = started->fps;
  return o;
}

}  // namespace quon_os::camera
