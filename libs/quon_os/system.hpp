#pragma once
// Small services of the desktop: keeping the machine awake while the phone uses it (logind), Universal
// Control (none on Linux), the computer's name, permissions as X11 grants them, the power profile, the user's
// language and the calling thread's CPU time.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quon_os::system {

inline constexpr std::string_view kKeepAwakeName = "Quonix: escritorio en uso desde el teléfono";
inline constexpr std::string_view kKeepAwakeReason = "Quonix: transmitiendo al teléfono";

// What takes and gives back an idle inhibition. `inhibit` answers a descriptor that holds it (−1: refused);
// `release` closes it.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual int inhibit(std::string_view what, std::string_view who, std::string_view why) = 0;
  virtual void release(int fd) = 0;
};

// logind's Inhibit over the system bus, mode "block". Without logind nothing is held and nothing is reported.
Inhibitor& logind_inhibitor();

// The keep-awake memory: on takes the "idle" inhibition when none is held, off gives it back when one is held;
// on while on and off while off do nothing (a refused "on" is tried again by the next one). Thread-safe.
class KeepAwake {
 public:
  explicit KeepAwake(Inhibitor& inhibitor) : inhibitor_(inhibitor) {}
  void set(bool on);
  bool held() const;

 private:
  Inhibitor& inhibitor_;
  mutable std::mutex mu_;
  int fd_ = -1;
};

// The process's keep-awake through logind.
void keep_awake(bool on);

// Universal Control has no counterpart here: never allowed, and nothing is written.
inline bool universal_control_allowed() { return false; }
inline bool universal_control_allow(bool) { return false; }

// systemd's pretty host name when set (PRETTY_HOSTNAME of /etc/machine-info), else the kernel's host name,
// else "Linux".
std::string host_name();
// The value of PRETTY_HOSTNAME in the text of a machine-info file (shell-style, quotes removed); empty when
// absent.
std::string pretty_host_name(std::string_view machine_info);

// On X11 every client may read the screen and, with XTest, post input: both are granted when the server of
// `x_display` ($DISPLAY when empty) answers, and for input when it also has XTest. On GNOME (Mutter 43 asks no
// one) when Mutter's screen-cast and remote-desktop services answer; on another Wayland desktop never.
// `ask`/`prompt` have nothing to ask.
bool screen_capture_allowed(bool ask, std::string_view x_display = {});
bool accessibility_trusted(bool prompt, std::string_view x_display = {});

// power-profiles-daemon's active profile is "power-saver". False without the daemon.
bool low_power_mode();

// The user's first language as a tag ("es-ES"): LANGUAGE's first entry, else LC_ALL, LC_MESSAGES, LANG; the
// encoding and modifier dropped, "_" made "-"; "C", "POSIX" and none give "en".
std::string preferred_language(const std::function<const char*(const char*)>& getenv);
std::string preferred_language();

// CPU time used by the calling thread, nanoseconds.
uint64_t thread_cpu_ns();

}  // namespace quon_os::system
