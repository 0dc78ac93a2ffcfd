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
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::randr {

// The vendor number that marks this program's own outputs.
inline constexpr uint32_t kOurVendor = 27183;
// Output properties of the mark: the vendor number, the display's name, the owning process.
inline constexpr const char* kVendorProperty = "QUONIX_VENDOR";
inline constexpr const char* kNameProperty = "QUONIX_NAME";
inline constexpr const char* kPidProperty = "QUONIX_PID";

using ResourcesPtr = base::Unique<XRRScreenResources, XRRFreeScreenResources>;
using OutputPtr = base::Unique<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcPtr = base::Unique<XRRCrtcInfo, XRRFreeCrtcInfo>;
using MonitorsPtr = base::Unique<XRRMonitorInfo, XRRFreeMonitors>;
using PanningPtr = base::Unique<XRRPanning, XRRFreePanning>;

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

// ---- Our RandR 1.5 monitors ----
// Where no output is free, a virtual display of ours is a RandR monitor without outputs over an area of the
// screen: the X server draws windows there like anywhere on the screen and clients see a monitor. Its name is
// the atom kMonitorPrefix + "<pid>-<serial>" (the owning process), its display id that atom with kMonitorBit set
// (no XID has the top bit), and the name people see is a text property of the root window named by the same
// atom.
inline constexpr uint32_t kMonitorBit = 0x80000000u;
inline constexpr std::string_view kMonitorPrefix = "QUONIX-";

inline bool is_monitor_id(uint32_t id) { return (id & kMonitorBit) != 0; }
inline Atom monitor_atom(uint32_t id) { return id & ~kMonitorBit; }
inline uint32_t monitor_id(Atom name) { return static_cast<uint32_t>(name) | kMonitorBit; }

struct OurMonitor {
  uint32_t id = 0;
  Atom name = 0;
  long pid = 0;  // from the name; 0 when it carries none
  int x = 0;
  int y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Our monitors as the server lists them (RandR 1.5 monitors without outputs named with kMonitorPrefix), in its
// order; none without RandR 1.5.
std::vector<OurMonitor> our_monitors(Display* d);
std::optional<OurMonitor> our_monitor(Display* d, uint32_t id);
// The name people see of one of our monitors (its root-window property), none without one.
std::optional<std::string> monitor_label(Display* d, uint32_t id);
void set_monitor_label(Display* d, uint32_t id, const std::string& label);
void delete_monitor_label(Display* d, uint32_t id);

// One entry of the screen's layout: a CRTC's configuration, or one of our monitors (`monitor` set, `crtc` and
// `mode` 0, the monitor's rectangle).
struct CrtcSetting {
  RRCrtc crtc = 0;
  RRMode mode = 0;  // 0: off
  int x = 0;
  int y = 0;
  uint32_t width = 0;  // the mode's size as laid out (rotation applied)
  uint32_t height = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
  Atom monitor = 0;  // one of our monitors instead of a CRTC; a size of 0 removes it
};

// The entry's key in a layout: the CRTC's XID, or the monitor's display id.
inline unsigned long layout_key(const CrtcSetting& s) { return s.monitor != 0 ? monitor_id(s.monitor) : s.crtc; }
// Shown: a CRTC with a mode, a monitor with a size.
inline bool shown(const CrtcSetting& s) { return s.monitor != 0 ? s.width != 0 && s.height != 0 : s.mode != 0; }
// A monitor entry of that display id and rectangle.
CrtcSetting monitor_setting(uint32_t id, int x, int y, uint32_t width, uint32_t height);

// The CRTCs that drive a mode now, then our monitors.
std::vector<CrtcSetting> active_crtcs(Display* d, XRRScreenResources* r);

// Places the changed entries (keyed by layout_key; one that is not shown goes) among the active ones: an entry
// right of (below) a changed one moves by as much as the nearest such one's right (bottom) edge moved, when it
// shares rows (columns) with it, as it was or as it is now, or with an entry to its left (above it) that moves
// so. The others stay, the displays above and below (left and right of) it among them. So neighbours keep
// touching and nothing overlaps, for displays side by side and stacked alike. Pure.
std::vector<CrtcSetting> relayout(const std::vector<CrtcSetting>& active,
                                  const std::map<unsigned long, CrtcSetting>& changed);

// Applies a whole layout: the screen grows first to hold old and new, every CRTC and monitor whose setting
// differs is set (monitors that go are removed), then the screen takes the new layout's size. False, with
// nothing changed, when the new layout passes the server's largest screen; false when the server refused a step.
// While monitors of ours are shown, one unrotated CRTC of the layout tracks the pointer over the whole screen
// (RandR panning that pans nothing), so the pointer may leave the CRTCs for the monitors; taken off with the
// last monitor.
bool apply(Display* d, XRRScreenResources* r, const std::vector<CrtcSetting>& before,
           const std::vector<CrtcSetting>& after);

// Puts the pointer tracking for our monitors back after another client changed the screen (the server widened the
// tracking CRTC's panning area with it, so the CRTC would pan); nothing when no tracking is set. Takes
// config_mutex.
void keep_pointer_tracking(Display* d);

// The largest screen the server takes (XRRGetScreenSizeRange); none when it does not answer.
std::optional<std::pair<int, int>> max_screen(Display* d);

// Guards the virtual-display registry, the recorded configuration and every configuration change.
std::mutex& config_mutex();

// True when the output carries this program's mark (the vendor property).
bool marked(Display* d, RROutput id);
// True when the output is meant for no desktop ("non-desktop" 1: a head-mounted display's, or leased).
bool non_desktop(Display* d, RROutput id);

// The configuration of the physical outputs found before the first change made by any display function
// (mode changes, arrangements, native modes). `record` takes it from the active CRTCs given, leaving out our
// monitors and the CRTCs that drive one of our outputs, unless one is already taken; `take_recorded` hands it over and
// forgets it, none when nothing was recorded. Both with config_mutex held.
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
