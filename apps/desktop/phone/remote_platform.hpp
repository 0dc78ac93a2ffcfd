#pragma once
// The platform the phone-link host gets from the application: the machine's platform object for everything but
// virtual displays, which become the glasses space's monitors. A monitor the phone adds is one the user could
// have added: saved, named and limited by the same rules and shown in the same list.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "quon_remote/platform.hpp"
#include "quon_render/os.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::remote {

// How long the host's thread waits for the main thread to start an add or a mode change.
inline constexpr std::chrono::nanoseconds kMainWait = quon_render::os::kMainWaitLimit;

// The answer "no cabe otro monitor": the manager refused, or the main thread did not start in time.
inline constexpr std::string_view kNoRoom = "no cabe otro monitor";

// The main thread's side of add and set_mode, shared by the waiting thread and the posted step.
using AddStep = quon_render::os::MainWait<std::optional<uint32_t>>;
using ModeStep = quon_render::os::MainWait<bool>;

// The machine's virtual displays as the glasses space's monitors. `wait` bounds how long add and set_mode wait
// for the main thread to start their step on `clock`; once started, they wait for its end.
class AppMonitors final : public quon_remote::platform::VirtualDisplays {
 public:
  AppMonitors(AppHandle app, base::Clock& clock, std::chrono::nanoseconds wait = kMainWait);

  // On the calling thread: the current space mode and the phone's limit to the manager, then whether the
  // current kind's monitors leave room for one more (the monitor list's rule).
  bool can_add(uint32_t limit) override;
  // The manager's standard monitor (1280 x 720, "Quonix" and its key), whatever is asked; the application
  // keeps it. Never on the main thread.
  base::Result<quon_remote::platform::AddedDisplay> add(uint32_t width, uint32_t height, uint8_t refresh,
                                                        std::string_view name) override;
  // Posts the phone's removal of that display; returns at once.
  void remove(uint32_t display) override;
  // Whether the display was a live monitor when the resize was sent. Never on the main thread.
  bool set_mode(uint32_t display, uint32_t width, uint32_t height) override;
  // Posts the phone's placements; true at once.
  bool arrange(std::span<const quon_remote::platform::PlacedDisplay> placed) override;

 private:
  AppHandle app_;
  base::Clock& clock_;
  std::chrono::nanoseconds wait_;
};

// The machine's platform with AppMonitors as its virtual displays.
class AppPlatform final : public quon_remote::platform::Platform {
 public:
  AppPlatform(AppHandle app, std::shared_ptr<quon_remote::platform::Platform> inner, base::Clock& clock,
              std::chrono::nanoseconds wait = kMainWait);

  quon_remote::platform::HostOs os() override;
  std::string host_name() override;
  std::vector<quon_remote::platform::DisplayInfo> displays() override;
  std::vector<quon_remote::platform::Codec> encoders() override;
  base::Result<quon_remote::platform::Guard> start_capture(uint32_t display,
                                                           quon_remote::platform::CaptureOptions options,
                                                           quon_remote::platform::FrameCallback on_frame) override;
  base::Result<std::unique_ptr<quon_remote::platform::Encoder>> new_encoder(quon_remote::platform::Codec codec,
                                                                            uint16_t width, uint16_t height,
                                                                            uint8_t fps, uint32_t bitrate) override;
  std::unique_ptr<quon_remote::platform::InputSink> input() override;
  std::unique_ptr<quon_remote::platform::Clipboard> clipboard() override;
  std::unique_ptr<quon_remote::platform::CursorSource> cursor() override;
  // A new AppMonitors, never none.
  std::unique_ptr<quon_remote::platform::VirtualDisplays> virtual_displays() override;
  bool set_physical_mode(uint32_t display, uint32_t width, uint32_t height) override;
  std::vector<quon_remote::platform::DisplayMode> physical_modes(uint32_t display) override;
  void restore_display_modes() override;
  base::Result<quon_remote::platform::Guard> start_audio(quon_remote::platform::AudioCallback on_audio) override;

 private:
  AppHandle app_;
  std::shared_ptr<quon_remote::platform::Platform> inner_;
  base::Clock& clock_;
  std::chrono::nanoseconds wait_;
};

// On the main thread: the manager's Add, unless the waiter gave up; the step gets the new display or none.
void monitors_add_on_main(const AppHandle& app, const std::shared_ptr<AddStep>& step);
// On the main thread: the manager's resize of that display (by display id), unless the waiter gave up; the step
// gets whether the display was a live monitor.
void monitors_set_mode_on_main(const AppHandle& app, uint32_t display, uint32_t width, uint32_t height,
                               const std::shared_ptr<ModeStep>& step);

// Whether the calling thread is the process's main thread (the one the program started on).
bool on_main_thread();

}  // namespace quon_app_lib::remote
