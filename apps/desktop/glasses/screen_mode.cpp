// The glasses' screen mode over the control service, the recentre command and the optics of the glasses'
// display.
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "glasses/link.hpp"
#include "vorta/glasses.hpp"

namespace quon_app_lib::link {
namespace {

// These are low bytes only; an argument goes into the high byte through with_arg.
constexpr ControlCommand kReadMode = 13;
constexpr ControlCommand kSelectMode = 3;
constexpr ControlCommand kExtra = 2;
constexpr ControlCommand kCanvas = 4;
constexpr ControlCommand kRecentre = 5;

// The command's high byte must be empty, since the argument is OR-ed in: command 3 with argument 5
// gives 0x0503.
ControlCommand with_arg(ControlCommand command, uint8_t arg) {
  return static_cast<ControlCommand>(command | static_cast<uint16_t>(arg) << 8);
}

// The glasses' current display mode from a reply to command 13; none for any other outcome.
std::optional<uint8_t> decode_mode(const vorta::profiles::Profile& profile,
                                   const std::optional<quon_io::command::Bytes>& reply) {
  if (!reply) return std::nullopt;
  // Only the property is wanted here and the frame is thrown away, so a fixed id serves and none
  // is taken from the session.
  const uint16_t property = control_request_frame(profile, kReadMode, 1).first;
  const vorta::glasses::Reply r = vorta::glasses::decode(property, *reply, profile);
  if (r.kind != 3) return std::nullopt;
  return r.byte;
}

// The factors last printed, shared by all links of the process. The size factor is never 0, so the
// zero start cannot match and the first call prints.
struct OpticsLog {
  std::mutex mu;
  float focal = 0;
  float size = 0;
  float surface = 0;
};
OpticsLog& optics_log() {
  // Never deleted, so it stays usable while the process shuts down.
  static OpticsLog* log = new OpticsLog();
  return *log;
}

}  // namespace

bool GlassesLink::set_screen_mode(bool wide, bool extras) {
  const vorta::profiles::Profile p = profile();
  const uint8_t kind = wide ? 1 : 0;
  if (p.imu_source != vorta::profiles::kImuFromNetwork) return !wide;
  const auto pause = [this] { clock->sleep(kScreenModePause); };

  std::optional<uint8_t> current;
  // Each failed read costs a pause, so 20 failures mean 12 seconds of pauses on top of the
  // requests' own time.
  for (int i = 0; i < kScreenModeAttempts && !current; ++i) {
    current = decode_mode(p, control_request(p, kReadMode));
    if (!current) pause();
  }
  if (!current) return false;

  const vorta::profiles::DisplayMode* entry = nullptr;
  for (const auto& m : p.display_modes) {
    if (m.mode == kind) {
      entry = &m;
      break;
    }
  }
  bool go = entry != nullptr;
  // An entry with a non-zero group is not selected while the current code belongs to a mode of
  // another kind than 0, unless the first mode of kind 0 has that same code. With current code 3
  // listed as kind 1 and the normal code 1, `go` becomes false.
  if (go && entry->group != 0) {
    bool current_not_normal = false;
    for (const auto& m : p.display_modes) {
      if (m.code == *current && m.mode != 0) current_not_normal = true;
    }
    if (current_not_normal) {
      const vorta::profiles::DisplayMode* normal = nullptr;
      for (const auto& m : p.display_modes) {
        if (m.mode == 0) {
          normal = &m;
          break;
        }
      }
      go = normal != nullptr && normal->code == *current;
    }
  }
  if (go) {
    int repeat = 1;
    if (*current != entry->code) {
      bool switched = false;
      // The reply to the select command is ignored; only reading the wanted code back counts as
      // success. A failed read compares unequal, so the command is sent again.
      for (int i = 0; i < kScreenModeAttempts && !switched; ++i) {
        (void)control_request(p, with_arg(kSelectMode, entry->code));
        pause();
        switched = decode_mode(p, control_request(p, kReadMode)) == entry->code;
      }
      if (!switched) return false;
      // After a real switch the extra command goes out twice, and once when the mode was already
      // right.
      repeat = 2;
    }
    // A flag of 3 or more means that no extra command is sent for this mode.
    if (entry->flag < 3) {
      for (int i = 0; i < repeat; ++i) {
        (void)control_request(p, with_arg(kExtra, entry->flag));
        pause();
      }
    }
  }
  const std::string_view text = wide ? "Pantalla (lienzo ancho anclado)" : "pantalla normal";
  if (extras && wide) {
    (void)control_request(p, kCanvas);
    pause();
    (void)control_request(p, kCanvas);
    pause();
    (void)control_request(p, kRecentre);
  }
  base::println("[quon] gafas en {}", text);
  return true;
}

void GlassesLink::recentre() { (void)control_request(profile(), kRecentre); }

float GlassesLink::optics(float pw, float ph) {
  const vorta::profiles::Profile p = profile();
  // A profile without a native width falls back to the surface's width, which makes the surface
  // factor 1.
  const float w = p.display_width != 0 ? static_cast<float>(p.display_width) : pw;
  // The surface's height at native width, keeping its proportions: 960 × 540 on a width of 1920
  // gives 1080. It is 0 when the surface has no width, and a 16:9 height is used further down.
  const float h_scaled = pw > 0 ? ph * w / pw : 0.0f;

  float focal = 0;
  if (const auto h = head()) {
    // A positive focal length from the tracker wins; otherwise it is worked out from the profile.
    if (const auto f = h->focal(); f && f->first > 0) focal = f->first;
  }
  if (!(focal > 0)) {
    if (w <= 0 || p.fov_deg <= 0) {
      focal = 0.5f * w / 0.4244748f;
    } else {
      const float h = h_scaled > 0 ? h_scaled : w * 9.0f * 0.0625f;
      // The field of view is taken along the diagonal: half of it over the tangent of half the
      // angle. 1920 × 1080 at 50 degrees gives about 1101 / 0.466, or 2362.
      focal = 0.5f * std::sqrt(h * h + w * w) / std::tan(p.fov_deg * 0.017453292f * 0.5f);
    }
  }
  const float surface = w > 0 ? pw / w : 1.0f;
  float size = 1.0f;
  for (const auto& [id, state] : controls()) {
    if (id != vorta::display_controls::ControlId::ScreenSize) continue;
    // A value of 2 gives a factor of 0.5. Values that are missing, not finite or outside 0.2 to 5
    // leave it at 1, which also rules out a division by zero.
    if (state.value && std::isfinite(*state.value) && *state.value >= 0.2f && *state.value <= 5.0f) {
      size = 1.0f / *state.value;
    }
    break;
  }
  const float result = size * focal * surface;
  OpticsLog& log = optics_log();
  // Held through the print, so that concurrent callers compare, store and print one after another.
  std::lock_guard lock(log.mu);
  if (focal != log.focal || size != log.size || surface != log.surface) {
    log.focal = focal;
    log.size = size;
    log.surface = surface;
    base::println("[quon] óptica: focal {:.0f} px/rad · tamaño de pantalla ×{:.3f} · superficie ×{:.3f} → {:.0f}",
                  focal, size, surface, result);
  }
  return result;
}

}  // namespace quon_app_lib::link
