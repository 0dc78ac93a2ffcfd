/*
 * Passes capture, input, clipboard, cursor, sound and display calls straight to a fake platform,
 * but pairs each encoder it makes with a real libx264 one. An encode asks the fake's encoder
 * first, copies the picture into a BGRA buffer, waits out the optional stall and only then calls
 * the real encoder. Times and records from all the encoders meet in one shared EncodeTimes, which
 * may be null and is therefore tested before each use. The encoders hold a share of it too, so
 * they can go on writing to it after the platform is gone.
 */
#include "quon_remote_net/testing/x264_platform.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "quon_os/encoder.hpp"
#include "quon_os/x11/capture.hpp"

namespace quon_remote_net::testing {

namespace pf = quon_remote::platform;

namespace {

// The fake's frame as a BGRA buffer the encoder takes.
std::shared_ptr<const quon_os::capture::PixelBuffer> bgra_of(const pf::FrameImage& frame) {
  // The source is packed at three bytes a pixel while the buffer's rows are `stride()` bytes
  // apart, so the two row offsets are worked out separately. In a 4x2 picture, source row 1 starts
  // at byte 12 and the buffer's row 1 at `stride()`.
  auto buf = std::make_shared<quon_os::capture::PixelBuffer>(frame.width(), frame.height());
  const auto rgb = frame.read_rgb({0, 0, frame.width(), frame.height()});
  // The copy below trusts this size: a shorter read would send it past the end of `rgb`. A 4x2
  // picture must give 24 bytes; any other count gives null, which encode() turns into an Io error.
  if (rgb.size() != size_t{frame.width()} * frame.height() * 3) return nullptr;
  for (uint32_t y = 0; y < buf->height(); ++y) {
    uint8_t* row = buf->data() + size_t{y} * buf->stride();
    const uint8_t* src = rgb.data() + size_t{y} * buf->width() * 3;
    for (uint32_t x = 0; x < buf->width(); ++x) {
      // Red and blue change places and alpha is made opaque: RGB 10, 20, 30 is stored as 30, 20,
      // 10, 255.
      row[x * 4 + 0] = src[x * 3 + 2];
      row[x * 4 + 1] = src[x * 3 + 1];
      row[x * 4 + 2] = src[x * 3 + 0];
      row[x * 4 + 3] = 255;
    }
  }
  return buf;
}

// The real encoder behind the fake's failure knobs: a fake encoder is asked first and its failure is passed on.
class Forwarding final : public pf::Encoder {
 public:
  Forwarding(std::unique_ptr<pf::Encoder> real, std::unique_ptr<pf::Encoder> knobs, std::shared_ptr<EncodeTimes> times)
      : real_(std::move(real)), knobs_(std::move(knobs)), times_(std::move(times)) {}
  pf::Codec codec() const override { return real_->codec(); }
  base::Result<pf::Encoded> encode(const pf::FrameImage& frame, bool force_key) override {
    // Only the fake encoder's success matters here, and its output is dropped. A failure returns
    // before the clock is read, so it adds no time, no frame and no stall number.
    if (auto k = knobs_->encode(frame, force_key); !k) return std::unexpected(k.error());
    const auto t0 = std::chrono::steady_clock::now();
    auto buf = bgra_of(frame);
    if (!buf) return base::fail(base::ErrorKind::Io, "el cuadro no se pudo leer");
    const quon_os::capture::OsFrame os(std::move(buf));
    const auto t1 = std::chrono::steady_clock::now();
    // The wait comes after `t1`, so it counts as encoding time and not as conversion: a 2 ms stall
    // before a 3 ms encode adds 5 ms to `encode_ns`.
    if (times_ && times_->stall) std::this_thread::sleep_for(times_->stall(calls_++));
    auto out = real_->encode(os, force_key);
    // Failed encodes add to the times and to `frames` as well, but only a picture gets a record,
    // so `frames` can be larger than the number of records.
    if (times_) {
      const auto t2 = std::chrono::steady_clock::now();
      times_->convert_ns += static_cast<uint64_t>(std::chrono::nanoseconds(t1 - t0).count());
      times_->encode_ns += static_cast<uint64_t>(std::chrono::nanoseconds(t2 - t1).count());
      times_->frames += 1;
      if (out) {
        // The pointer form of any_cast points into `native`, which must therefore stay a named
        // local. It gives null for another frame type, and the record's index is then UINT64_MAX.
        const std::any native = frame.as_any();
        const auto* const* fake = std::any_cast<const quon_remote::testing::FakeFrame*>(&native);
        auto ns = [](auto t) { return static_cast<uint64_t>(t.time_since_epoch().count()); };
        times_->add(
            EncodeRecord{fake && *fake ? (*fake)->index() : UINT64_MAX, ns(t0), ns(t2), out->data.size(), out->is_key});
      }
    }
    return out;
  }
  void set_bitrate(uint32_t bps) override {
    real_->set_bitrate(bps);
    if (times_) times_->bitrate = bps;
  }

 private:
  std::unique_ptr<pf::Encoder> real_;
  std::unique_ptr<pf::Encoder> knobs_;
  std::shared_ptr<EncodeTimes> times_;
  // Numbers this encoder's own encodings from 0 and advances only while a stall function is set; a
  // second encoder starts again at 0.
  uint64_t calls_ = 0;
};

class X264Platform final : public pf::Platform {
 public:
  X264Platform(std::shared_ptr<quon_remote::testing::FakePlatform> f, std::shared_ptr<EncodeTimes> t)
      : f_(std::move(f)), times_(std::move(t)) {}
  pf::HostOs os() override { return f_->os(); }
  std::string host_name() override { return f_->host_name(); }
  std::vector<pf::DisplayInfo> displays() override { return f_->displays(); }
  std::vector<pf::Codec> encoders() override { return {pf::Codec::H264}; }
  base::Result<pf::Guard> start_capture(uint32_t display, pf::CaptureOptions options,
                                        pf::FrameCallback on_frame) override {
    return f_->start_capture(display, options, std::move(on_frame));
  }
  base::Result<std::unique_ptr<pf::Encoder>> new_encoder(pf::Codec codec, uint16_t width, uint16_t height, uint8_t fps,
                                                         uint32_t bitrate) override {
    // The fake's encoder is made first, so a refusal set on the fake returns before libx264 is
    // opened.
    auto knobs = f_->new_encoder(codec, width, height, fps, bitrate);
    if (!knobs) return std::unexpected(knobs.error());
    const std::string names[] = {"libx264"};
    auto real = quon_os::encoder::create(codec, width, height, fps, bitrate, base::system_clock(), names);
    if (!real) return std::unexpected(real.error());
    // Noted only once both encoders exist, so a failed open leaves the earlier value in place.
    if (times_) times_->bitrate = bitrate;
    return std::make_unique<Forwarding>(std::move(*real), std::move(*knobs), times_);
  }
  std::unique_ptr<pf::InputSink> input() override { return f_->input(); }
  std::unique_ptr<pf::Clipboard> clipboard() override { return f_->clipboard(); }
  std::unique_ptr<pf::CursorSource> cursor() override { return f_->cursor(); }
  std::unique_ptr<pf::VirtualDisplays> virtual_displays() override { return f_->virtual_displays(); }
  bool set_physical_mode(uint32_t display, uint32_t width, uint32_t height) override {
    return f_->set_physical_mode(display, width, height);
  }
  std::vector<pf::DisplayMode> physical_modes(uint32_t display) override { return f_->physical_modes(display); }
  void restore_display_modes() override { f_->restore_display_modes(); }
  base::Result<pf::Guard> start_audio(pf::AudioCallback on_audio) override {
    return f_->start_audio(std::move(on_audio));
  }

 private:
  std::shared_ptr<quon_remote::testing::FakePlatform> f_;
  std::shared_ptr<EncodeTimes> times_;
};

}  // namespace

std::shared_ptr<pf::Platform> x264_platform(std::shared_ptr<quon_remote::testing::FakePlatform> fake,
                                            std::shared_ptr<EncodeTimes> times) {
  return std::make_shared<X264Platform>(std::move(fake), std::move(times));
}

}  // namespace quon_remote_net::testing
