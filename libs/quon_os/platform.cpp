/*
 * Answers platform requests by passing them to the module that serves the desktop in use. Most
 * desktop requests first check that a session exists; input, clipboard and cursor then choose
 * between the Mutter and the X11 implementation. Encoders, sound and the host name do not depend
 * on that check. Input sinks share one state object, and the clock is held by reference, so it has
 * to stay alive as long as this object.
 */
#include "quon_os/platform.hpp"

#include <fmt/format.h>

#include "quon_os/audio.hpp"
#include "quon_os/display.hpp"
#include "quon_os/encoder.hpp"
#include "quon_os/mutter/clipboard.hpp"
#include "quon_os/mutter/cursor.hpp"
#include "quon_os/mutter/input.hpp"
#include "quon_os/screen.hpp"
#include "quon_os/session.hpp"
#include "quon_os/system.hpp"
#include "quon_os/vdisplay.hpp"
#include "quon_os/x11/clipboard.hpp"
#include "quon_os/x11/cursor.hpp"
#include "quon_os/x11/input.hpp"

namespace quon_os {

namespace pf = quon_remote::platform;

namespace {

// Whether there is a desktop session to ask for displays; without one, nothing of the desktop is tried.
bool desktop() { return session::status().desktop; }

// Input with no desktop to take it.
class NoInput final : public pf::InputSink {
 public:
  // The empty bodies let a caller send events without testing for null: input() returns an object
  // in each case, while clipboard() and cursor() may return null.
  void mouse_move(uint32_t, float, float) override {}
  void button(uint32_t, uint8_t, bool, float, float) override {}
  void scroll(uint32_t, bool, float, float, float, float) override {}
  void key(uint16_t, bool) override {}
  void text(std::string_view) override {}
  void release_all() override {}
};

}  // namespace

OsPlatform::OsPlatform(bool hevc, base::Clock& clock)
    : hevc_(hevc), clock_(clock), input_(std::make_shared<input_state::InputState>()) {}

pf::HostOs OsPlatform::os() { return pf::HostOs::Linux; }

std::string OsPlatform::host_name() { return system::host_name(); }

std::vector<pf::DisplayInfo> OsPlatform::displays() {
  if (!desktop()) return {};
  return display::phone_displays();
}

std::vector<pf::Codec> OsPlatform::encoders() {
  if (hevc_) return {pf::Codec::H264, pf::Codec::Hevc};
  return {pf::Codec::H264};
}

base::Result<pf::Guard> OsPlatform::start_capture(uint32_t display, pf::CaptureOptions options,
                                                  pf::FrameCallback on_frame) {
  // This call can carry a reason, so a missing desktop is reported as an error with the session's
  // message and not as an empty answer.
  if (!desktop()) return base::fail(base::ErrorKind::Unsupported, std::string(session::kNoDesktop));
  return screen::start_capture(display, options, std::move(on_frame));
}

base::Result<std::unique_ptr<pf::Encoder>> OsPlatform::new_encoder(pf::Codec codec, uint16_t width, uint16_t height,
                                                                   uint8_t fps, uint32_t bitrate) {
  // Only the codec is tested here, not hevc_: that flag shapes the list from encoders(), while an
  // Hevc request goes on to encoder::create, whose own error is passed back.
  if (codec != pf::Codec::H264 && codec != pf::Codec::Hevc) {
    return base::fail(base::ErrorKind::Unsupported,
                      fmt::format("{} no tiene compresor en este equipo", quon_remote::msg::codec_name(codec)));
  }
  auto enc = encoder::create(codec, width, height, fps, bitrate, clock_);
  if (!enc) return std::unexpected(enc.error());
  return std::unique_ptr<pf::Encoder>(std::move(*enc));
}

std::unique_ptr<pf::InputSink> OsPlatform::input() {
  if (!desktop()) return std::make_unique<NoInput>();
  if (session::is_mutter()) return std::make_unique<mutter::input::MutterInput>(input_, clock_);
  return std::make_unique<input::OsInput>(input_);
}

std::unique_ptr<pf::Clipboard> OsPlatform::clipboard() {
  // A desktop can exist without clipboard support, hence the second test; either one failing gives
  // null.
  if (!desktop() || !session::has(session::Capability::Clipboard)) return nullptr;
  if (session::is_mutter()) return std::make_unique<mutter::clipboard::MutterClipboard>();
  return std::make_unique<clipboard::OsClipboard>();
}

std::unique_ptr<pf::CursorSource> OsPlatform::cursor() {
  if (!desktop()) return nullptr;
  if (session::is_mutter()) return std::make_unique<mutter::cursor::MutterCursor>();
  return std::make_unique<cursor::OsCursor>();
}

std::unique_ptr<pf::VirtualDisplays> OsPlatform::virtual_displays() {
  if (!desktop()) return nullptr;
  return std::make_unique<vdisplay::OsVirtual>(clock_);
}

bool OsPlatform::set_physical_mode(uint32_t display, uint32_t width, uint32_t height) {
  // Without a desktop the && stops here, so the display module is not called and the answer is
  // false.
  return desktop() && display::set_physical_mode(display, width, height);
}

std::vector<pf::DisplayMode> OsPlatform::physical_modes(uint32_t display) {
  if (!desktop()) return {};
  return display::physical_modes(display);
}

// Unlike the two calls above there is no desktop check, so the request reaches the display module
// even when no session is reported.
void OsPlatform::restore_display_modes() { display::restore_display_modes(); }

base::Result<pf::Guard> OsPlatform::start_audio(pf::AudioCallback on_audio) {
  return audio::start_audio(std::move(on_audio), clock_);
}

std::shared_ptr<OsPlatform> platform(base::Clock& clock) {
  return std::make_shared<OsPlatform>(encoder::supports_hevc(), clock);
}

}  // namespace quon_os
