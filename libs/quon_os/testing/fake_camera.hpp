#pragma once
// Scripted cameras for tests: each has a name, an id, the formats it offers and, optionally, exposure controls.
// An open one delivers synthetic RGBA frames at its chosen rate (30 per second when none was chosen) from a
// thread of its own, until its stream is destroyed or the camera is lost.
#include <condition_variable>
#include <cstdint>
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

  // What `allowed` answers (1 unless set); `ask` moves 0 to 1.
  void set_allowed(int answer);
  int asks() const;
  // Unplugs the camera: it leaves the list, its running streams stop delivering and report it lost.
  void lose(std::string_view unique_id);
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
