#pragma once
// RandR plumbing shared by the display and virtual-display modules: owned replies, output properties, mode
// timings, and laying CRTCs out again when one changes size. Include it last: it brings in Xlib's macros.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::randr {

// The vendor number that marks this program's own outputs.
inline constexpr uint32_t OUR_VENDOR = 27183;
// Output properties of the mark: the vendor number, the display's name, the owning process.
inline constexpr const char* VENDOR_PROPERTY = "QUONIX_VENDOR";
inline constexpr const char* NAME_PROPERTY = "QUONIX_NAME";
inline constexpr const char* PID_PROPERTY = "QUONIX_PID";

using ResourcesPtr = base::Unique<XRRScreenResources, XRRFreeScreenResources>;
using OutputPtr = base::Unique<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcPtr = base::Unique<XRRCrtcInfo, XRRFreeCrtcInfo>;

// Null when the connection is lost, RandR is missing or the server answers nothing.
ResourcesPtr resources(Display* d);
OutputPtr output(Display* d, XRRScreenResources* r, RROutput id);
CrtcPtr crtc(Display* d, XRRScreenResources* r, RRCrtc id);
bool has_output(const XRRScreenResources* r, RROutput id);
const XRRModeInfo* mode_info(const XRRScreenResources* r, RRMode id);

// Dot clock / (htotal x vtotal) in Hz; 0 when the timings do not give one.
double refresh_of(const XRRModeInfo& m);

// An output property's bytes (any format, as stored: 8-bit items as bytes, 32-bit items as 4-byte values);
// none when the output does not carry it.
std::optional<std::vector<uint8_t>> property(Display* d, RROutput id, const char* name);
std::optional<long> int_property(Display* d, RROutput id, const char* name);
void set_int_property(Display* d, RROutput id, const char* name, long value);
void set_text_property(Display* d, RROutput id, const char* name, const std::string& value);
void delete_property(Display* d, RROutput id, const char* name);

// One CRTC's configuration.
struct CrtcSetting {
  RRCrtc crtc = 0;
  RRMode mode = 0;  // 0: off
  int x = 0;
  int y = 0;
  uint32_t width = 0;  // the mode's size as laid out (rotation applied)
  uint32_t height = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
};

// The CRTCs that drive a mode now.
std::vector<CrtcSetting> active_crtcs(Display* d, XRRScreenResources* r);

// Places the changed CRTCs (keyed by CRTC; mode 0 switches one off) among the active ones: a CRTC right of
// (below) a changed one moves by as much as the nearest such one's right (bottom) edge moved, so neighbours
// keep touching and nothing overlaps. Pure.
std::vector<CrtcSetting> relayout(const std::vector<CrtcSetting>& active, const std::map<RRCrtc, CrtcSetting>& changed);

// Applies a whole layout: the screen grows first to hold old and new, every CRTC whose setting differs is
// set, then the screen takes the new layout's size. False when the server refused a step.
bool apply(Display* d, XRRScreenResources* r, const std::vector<CrtcSetting>& before,
           const std::vector<CrtcSetting>& after);

// Guards the virtual-display registry, the recorded configuration and every configuration change.
std::mutex& config_mutex();

// True when the output carries this program's mark (the vendor property).
bool marked(Display* d, RROutput id);

// The configuration of the physical outputs found before the first change made by any display function
// (mode changes, arrangements, native modes). `record` takes it from the active CRTCs given, leaving out those
// that drive one of our outputs, unless one is already taken; `take_recorded` hands it over and forgets it,
// none when nothing was recorded. Both with config_mutex held.
void record(Display* d, const std::vector<CrtcSetting>& active);
std::optional<std::vector<CrtcSetting>> take_recorded();

// The process's kept connection to $DISPLAY for the display functions.
struct Shared {
  std::mutex mu;
  x11::Connection conn;
};
Shared& shared();

// Runs `fn` with the kept connection (opened on first use, again once lost; null when none opens) and its lock
// held.
template <class F>
auto with_shared(F fn) -> decltype(fn(static_cast<Display*>(nullptr))) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  if (s.conn && x11::lost(s.conn.get())) s.conn.reset();
  if (!s.conn) {
    auto c = x11::open();
    if (c) s.conn = std::move(*c);
  }
  return fn(s.conn.get());
}

// A RandR-size of mode from its timings (rotation 90/270 swaps).
void mode_size(const XRRModeInfo& m, Rotation rotation, uint32_t& width, uint32_t& height);

}  // namespace quon_os::randr
