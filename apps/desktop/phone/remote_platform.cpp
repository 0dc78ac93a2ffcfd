/*
 * Serves the phone link's display requests from the glasses space and passes the rest to the
 * machine's own platform object. Requests take one of three paths: can_add works under the space
 * lock on the calling thread, remove and arrange post an event and return, and add and set_mode
 * post a step to the main thread and block on a shared MainWait. Because of that wait, add and
 * set_mode refuse to run on the main thread.
 */
#include "phone/remote_platform.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "space/monitor_list.hpp"
#include "space/space.hpp"

namespace quon_app_lib::remote {
namespace {

namespace event = quon_render::monitors::event;
namespace platform = quon_remote::platform;
using space::OnThread;

constexpr std::string_view kTarget = "quon_app_lib::remote";

// Turns the relative limit into the absolute deadline that wait takes. A negative limit counts as
// 0: at now = 100, a limit of -5 gives 100 and a limit of 50 gives 150.
template <class T>
std::optional<T> wait_for(quon_render::os::MainWait<T>& step, base::Clock& clock, std::chrono::nanoseconds limit) {
  return step.wait(clock, clock.now_ns() + static_cast<uint64_t>(std::max<int64_t>(limit.count(), 0)));
}

}  // namespace

// On Linux the first thread's id equals the process id, so nothing has to be recorded at startup.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

AppMonitors::AppMonitors(AppHandle app, base::Clock& clock, std::chrono::nanoseconds wait)
    : app_(std::move(app)), clock_(clock), wait_(wait) {}

bool AppMonitors::can_add(uint32_t limit) {
  // One lock covers both events and the read, so the answer reflects the mode and limit just sent.
  space::SpaceGuard space = space::lock_space(app_);
  (void)space::on_monitors_event(app_, *space, event::Preference{space::space_mode(app_)}, OnThread::Other);
  (void)space::on_monitors_event(app_, *space, event::PhoneCap{limit}, OnThread::Other);
  return space::monitor_list(space->monitors).can_add;
}

base::Result<platform::AddedDisplay> AppMonitors::add(uint32_t, uint32_t, uint8_t, std::string_view) {
  // The posted step needs the main thread, which could not run it while blocked here.
  if (on_main_thread()) {
    base::logger::warn(kTarget, "monitor del teléfono pedido en el hilo principal: no se espera a sí mismo");
    return base::fail(base::ErrorKind::Internal, std::string(kNoRoom));
  }
  // Shared ownership, since the wait can end before the posted step runs; the lambda's reference
  // keeps the step alive.
  auto step = std::make_shared<AddStep>();
  app_.post_main([app = app_, step]() { monitors_add_on_main(app, step); });
  // The outer optional is empty if the step did not start in time, the inner one if the manager
  // gave no display. Both become the Limit error, while a display id of 7 becomes AddedDisplay{7,
  // true}.
  const std::optional<std::optional<uint32_t>> answer = wait_for(*step, clock_, wait_);
  if (!answer || !*answer) return base::fail(base::ErrorKind::Limit, std::string(kNoRoom));
  return platform::AddedDisplay{**answer, true};
}

void AppMonitors::remove(uint32_t display) { space::post_monitor_event(app_, event::Remove{2, 1, display}); }

bool AppMonitors::set_mode(uint32_t display, uint32_t width, uint32_t height) {
  if (on_main_thread()) {
    base::logger::warn(kTarget, "cambio de modo del teléfono pedido en el hilo principal: no se espera a sí mismo");
    return false;
  }
  auto step = std::make_shared<ModeStep>();
  app_.post_main(
      [app = app_, display, width, height, step]() { monitors_set_mode_on_main(app, display, width, height, step); });
  // False covers a step that did not start in time as well as a display that was not live.
  return wait_for(*step, clock_, wait_).value_or(false);
}

bool AppMonitors::arrange(std::span<const platform::PlacedDisplay> placed) {
  // The placements are copied because the span only borrows the caller's memory, which may be gone
  // when the event is handled.
  space::post_monitor_event(
      app_, event::PhoneArrangement{std::vector<platform::PlacedDisplay>(placed.begin(), placed.end())});
  return true;
}

void monitors_add_on_main(const AppHandle& app, const std::shared_ptr<AddStep>& step) {
  step->run([&app]() -> std::optional<uint32_t> { return space::run_monitor_event(app, event::Add{}); });
}

void monitors_set_mode_on_main(const AppHandle& app, uint32_t display, uint32_t width, uint32_t height,
                               const std::shared_ptr<ModeStep>& step) {
  step->run([&]() {
    space::SpaceGuard space = space::lock_space(app);
    (void)space::on_monitors_event(app, *space, event::Preference{space::space_mode(app)});
    const auto& live = space->monitors.live;
    // Looked up before the resize is sent, because live refers to the manager's own list and not
    // to a copy. An unknown display still gets its event; only the result differs.
    const bool was_live = std::any_of(live.begin(), live.end(), [&](const auto& l) { return l.display == display; });
    (void)space::on_monitors_event(app, *space, event::SetResolution{width, height, 1, display});
    return was_live;
  });
}

// inner must not be null, as the forwarding methods use it unchecked. The clock is held by
// reference and must outlive this object and the AppMonitors it creates.
AppPlatform::AppPlatform(AppHandle app, std::shared_ptr<platform::Platform> inner, base::Clock& clock,
                         std::chrono::nanoseconds wait)
    : app_(std::move(app)), inner_(std::move(inner)), clock_(clock), wait_(wait) {}

platform::HostOs AppPlatform::os() { return inner_->os(); }
std::string AppPlatform::host_name() { return inner_->host_name(); }
std::vector<platform::DisplayInfo> AppPlatform::displays() { return inner_->displays(); }
std::vector<platform::Codec> AppPlatform::encoders() { return inner_->encoders(); }
base::Result<platform::Guard> AppPlatform::start_capture(uint32_t display, platform::CaptureOptions options,
                                                         platform::FrameCallback on_frame) {
  return inner_->start_capture(display, options, std::move(on_frame));
}
base::Result<std::unique_ptr<platform::Encoder>> AppPlatform::new_encoder(platform::Codec codec, uint16_t width,
                                                                          uint16_t height, uint8_t fps,
                                                                          uint32_t bitrate) {
  return inner_->new_encoder(codec, width, height, fps, bitrate);
}
std::unique_ptr<platform::InputSink> AppPlatform::input() { return inner_->input(); }
std::unique_ptr<platform::Clipboard> AppPlatform::clipboard() { return inner_->clipboard(); }
std::unique_ptr<platform::CursorSource> AppPlatform::cursor() { return inner_->cursor(); }
std::unique_ptr<platform::VirtualDisplays> AppPlatform::virtual_displays() {
  // The result holds its own app handle and no pointer back here, so it may outlive this platform,
  // but not the clock.
  return std::make_unique<AppMonitors>(app_, clock_, wait_);
}
// Reaches the machine's platform directly, with no main-thread step, unlike AppMonitors::set_mode.
bool AppPlatform::set_physical_mode(uint32_t display, uint32_t width, uint32_t height) {
  return inner_->set_physical_mode(display, width, height);
}
std::vector<platform::DisplayMode> AppPlatform::physical_modes(uint32_t display) {
  return inner_->physical_modes(display);
}
void AppPlatform::restore_display_modes() { inner_->restore_display_modes(); }
base::Result<platform::Guard> AppPlatform::start_audio(platform::AudioCallback on_audio) {
  return inner_->start_audio(std::move(on_audio));
}

}  // namespace quon_app_lib::remote
