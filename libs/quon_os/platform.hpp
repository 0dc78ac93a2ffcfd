#pragma once
// The phone link's platform on Linux: each slot of quon_remote::platform::Platform answered by this library's
// modules for the desktop quon_os/session.hpp chose (the X server of $DISPLAY, or GNOME on Wayland through
// Mutter) and the default sound server. A facility the desktop lacks answers as the interface says (no clipboard
// object, none, false). Without a desktop session every slot of the desktop answers so without trying one: no
// display, capture, cursor, clipboard or virtual display, and input that goes nowhere. Its fields are fixed once it
// is built, so it needs no lock; the input state they share has its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "quon_os/input_state.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os {

class OsPlatform final : public quon_remote::platform::Platform {
 public:
  // `hevc`: whether encoders() offers HEVC. Encoders, sound and input keep time on `clock`, which outlives them.
  OsPlatform(bool hevc, base::Clock& clock);

  quon_remote::platform::HostOs os() override;
  std::string host_name() override;
  std::vector<quon_remote::platform::DisplayInfo> displays() override;
  // H264, then Hevc when the machine encodes it.
  std::vector<quon_remote::platform::Codec> encoders() override;
  base::Result<quon_remote::platform::Guard> start_capture(uint32_t display,
                                                           quon_remote::platform::CaptureOptions options,
                                                           quon_remote::platform::FrameCallback on_frame) override;
  // H264 and Hevc only: any other codec gives "{codec} no tiene compresor en este equipo".
  base::Result<std::unique_ptr<quon_remote::platform::Encoder>> new_encoder(quon_remote::platform::Codec codec,
                                                                            uint16_t width, uint16_t height,
                                                                            uint8_t fps, uint32_t bitrate) override;
  // Every sink shares this object's held keys and buttons.
  std::unique_ptr<quon_remote::platform::InputSink> input() override;
  std::unique_ptr<quon_remote::platform::Clipboard> clipboard() override;
  // Each source numbers its pictures on its own.
  std::unique_ptr<quon_remote::platform::CursorSource> cursor() override;
  std::unique_ptr<quon_remote::platform::VirtualDisplays> virtual_displays() override;
  bool set_physical_mode(uint32_t display, uint32_t width, uint32_t height) override;
  std::vector<quon_remote::platform::DisplayMode> physical_modes(uint32_t display) override;
  // The changed modes are recorded process-wide: a restore through any platform object undoes them all.
  void restore_display_modes() override;
  // Waits up to 5 s for the sound server to start recording.
  base::Result<quon_remote::platform::Guard> start_audio(quon_remote::platform::AudioCallback on_audio) override;

 private:
  const bool hevc_;
  base::Clock& clock_;
  const std::shared_ptr<input_state::InputState> input_;
};

// A new platform object on `clock` with an empty input state; whether it offers HEVC is asked of the encoders
// now.
std::shared_ptr<OsPlatform> platform(base::Clock& clock);

}  // namespace quon_os
