#pragma once
// Scripted cameras for tests: each has a name, an id, the formats it offers and, optionally, exposure controls.
// An open one delivers RGBA frames from a thread of its own, until its stream is destroyed or the camera is lost:
// paced, at its chosen rate (30 per second when none was chosen), or only when the test asks for them.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quon_os/camera.hpp"

namespace quon_os::testing {

class FakeCamera final : public camera::Backend {
 public:
  struct Device {
    camera::CameraInfo info;
    std::vector<camera::FormatOption> formats;
    std::optional<camera::ExposureInfo> exposure;  // none: not settable
    std::chrono::nanoseconds age{0};               // the age every frame reports
    // Draws frame i at width x height (RGBA) with the exposure as last set; none: frame_pixels.
    std::function<std::vector<uint8_t>(uint64_t i, uint32_t width, uint32_t height,
                                       const std::optional<camera::ExposureInfo>& exposure)>
        draw;
  };

  // One start of a camera, as it was chosen.
  struct StartRecord {
    std::string unique_id;
    uint32_t width = 0;
    uint32_t height = 0;
    double fps = 0;
    friend bool operator==(const StartRecord&, const StartRecord&) = default;
  };

  explicit FakeCamera(std::vector<Device> devices);
  ~FakeCamera() override;  // streams still open keep their camera's state alive

  std::vector<camera::CameraInfo> list() override;
  std::optional<camera::Started> start(std::string_view unique_id, camera::CameraSpec spec,
                                       const camera::FrameHandler* handler) override;
  int allowed() override;
  void ask() override;
  std::optional<camera::ExposureInfo> exposure_info(std::string_view unique_id) override;
  bool set_exposure(std::string_view unique_id, int32_t value) override;
  bool set_exposure_mode(std::string_view unique_id, uint8_t mode) override;

  // What `allowed` answers (1 unless set); `ask` moves 0 to 1 unless switched off here.
  void set_allowed(int answer);
  void set_grant_on_ask(bool grant);
  int asks() const;
  // Streams started from now on deliver frames only through `deliver` (true) or at their rate (false, the
  // default).
  void set_paced(bool paced);
  // The running stream of that camera started last delivers `n` frames; returns once its handler has taken them,
  // or the stream stopped or was lost (false then, or when no stream of that camera runs).
  bool deliver(std::string_view unique_id, uint64_t n = 1);
  // Called at every start, before the stream exists, on the starting thread (no lock held).
  void on_start(std::function<void(std::string_view unique_id)> hook);
  std::vector<StartRecord> starts() const;
  // The exposure controls of a camera as they are now.
  std::optional<camera::ExposureInfo> exposure_now(std::string_view unique_id) const;
  // Unplugs the camera: it leaves the list, its running streams stop delivering and report it lost.
  void lose(std::string_view unique_id);
  // Plugs a lost camera back in: it is listed again and can be started anew.
  void restore(std::string_view unique_id);
  // Streams running now, over every camera.
  int running() const;
  // The frame i of a camera of width x height: pixel (x, y) is (i, x, y, 255), each taken modulo 256.
  static std::vector<uint8_t> frame_pixels(uint64_t i, uint32_t width, uint32_t height);

 private:
  struct Shared;
  class FakeStream;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quon_os::testing
