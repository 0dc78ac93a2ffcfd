/*
 * Answers questions about the machine and its user from the system bus, the display server, the
 * environment and /etc/machine-info, and holds the idle inhibition. Each system bus request opens
 * a connection of its own and drops it on return; the inhibition outlives that connection because
 * it rests on a file descriptor that KeepAwake stores. Failures come back as plain values (false,
 * -1, 0 or a default text), so a caller cannot tell a missing service from a negative answer.
 */
#include "quon_os/system.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/unique.hpp"
#include "quon_os/mutter/bus.hpp"
#include "quon_os/session.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::system {
namespace {

constexpr uint64_t kBusTimeoutUs = 2'000'000;

using Bus = base::Unique<sd_bus, sd_bus_flush_close_unref>;
using Message = base::Unique<sd_bus_message, sd_bus_message_unref>;

// The system bus; null without one.
Bus system_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus, kBusTimeoutUs);
  return Bus{bus};
}

class LogindInhibitor final : public Inhibitor {
 public:
  int inhibit(std::string_view what, std::string_view who, std::string_view why) override {
    const Bus b = system_bus();
    if (!b) return -1;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const base::Unique<sd_bus_error, sd_bus_error_free> err_owner{&err};  // what a failed call wrote into it
    sd_bus_message* raw = nullptr;
    const std::string w(what), o(who), y(why);
    int fd = -1;
    int r = sd_bus_call_method(b.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &err, &raw, "ssss", w.c_str(), o.c_str(),
                               y.c_str(), "block");
    const Message reply{raw};
    if (r >= 0) {
      // logind keeps the lock while a copy of the descriptor is open, so the duplicate still holds
      // it once the reply and the bus are gone. Close-on-exec keeps it out of programs started
      // later, which would otherwise prolong the lock, and the minimum of 3 keeps it off the
      // standard streams.
      int got = -1;
      // The descriptor belongs to the reply: keep a copy of our own.
      if (sd_bus_message_read(reply.get(), "h", &got) >= 0 && got >= 0) fd = fcntl(got, F_DUPFD_CLOEXEC, 3);
    }
    return fd;
  }
  // Owner: the descriptor `inhibit` answered.
  void release(int fd) override {
    if (fd >= 0) ::close(fd);
  }
};

// Strips trailing line ends and spaces, then one pair of matching quotes; text without such a pair
// is returned as it is, backslashes included.
std::string unquote(std::string v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // Only double quotes give the backslash a meaning: "a\"b" yields a"b. The bound leaves a
      // backslash just before the closing quote as an ordinary character, so the closing quote is
      // never copied.
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return v;
}

}  // namespace

Inhibitor& logind_inhibitor() {
  // Allocated once and never destroyed, so the reference stays valid even while static objects are
  // being torn down at exit.
  static auto* i = new LogindInhibitor;
  return *i;
}

void KeepAwake::set(bool on) {
  std::lock_guard lock(mu_);
  if (on && fd_ < 0) {
    fd_ = inhibitor_.inhibit("idle", kKeepAwakeName, kKeepAwakeReason);
  } else if (!on && fd_ >= 0) {
    // The field goes back to -1 as the descriptor is handed over, so a second "off" finds nothing
    // to close.
    inhibitor_.release(std::exchange(fd_, -1));
  }
}

bool KeepAwake::held() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void keep_awake(bool on) {
  static auto* k = new KeepAwake(logind_inhibitor());  // process-wide, outlives any phone session
  k->set(on);
}

std::string pretty_host_name(std::string_view machine_info) {
  std::istringstream in{std::string(machine_info)};
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    // There is no early exit: when the key appears more than once the last assignment wins, as it
    // would in a shell.
    if (line.starts_with(key)) found = unquote(line.substr(key.size()));
  }
  return found;
}

std::string host_name() {
  std::ifstream in("/etc/machine-info");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto pretty = pretty_host_name(ss.str());
    if (!pretty.empty()) return pretty;
  }
  // The zeroed buffer and the length one short of its size keep the name terminated even if
  // gethostname truncates it.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != 0) return buf;
  return "Linux";
}

bool screen_capture_allowed(bool, std::string_view x_display) {
  if (!session::has(session::Capability::Capture)) return false;
  // Reading Version serves as a probe: what counts is that the service answers, and the number
  // itself is ignored.
  if (session::is_mutter())
    return mutter::bus::property(mutter::bus::kScreenCast, mutter::bus::kScreenCastPath, mutter::bus::kScreenCast,
                                 "Version")
        .has_value();
  return static_cast<bool>(x11::open(x_display));
}

bool accessibility_trusted(bool, std::string_view x_display) {
  if (!session::has(session::Capability::Input)) return false;
  if (session::is_mutter())
    return mutter::bus::property(mutter::bus::kRemoteDesktop, mutter::bus::kRemoteDesktopPath,
                                 mutter::bus::kRemoteDesktop, "Version")
        .has_value();
  auto c = x11::open(x_display);
  if (!c) return false;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(c->get(), "XTEST", &opcode, &event, &error) != 0;
}

bool low_power_mode() {
  const Bus b = system_bus();
  if (!b) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const base::Unique<sd_bus_error, sd_bus_error_free> err_owner{&err};
  char* raw = nullptr;
  int r = sd_bus_get_property_string(b.get(), "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                                     "net.hadess.PowerProfiles", "ActiveProfile", &err, &raw);
  // The string is the caller's to free. It stays null when the call fails, for example without the
  // daemon, and the result is then false.
  const base::Unique<char, ::free> profile{raw};
  return r >= 0 && profile && std::string_view(profile.get()) == "power-saver";
}

std::string preferred_language(const std::function<const char*(const char*)>& getenv) {
  std::string value;
  // LANGUAGE is a colon-separated list: "es:en" gives "es". An empty first entry, as in ":en",
  // leaves value empty and the loop below goes on to the locale variables.
  if (const char* l = getenv("LANGUAGE"); l && *l) {
    std::string_view all(l);
    value = std::string(all.substr(0, all.find(':')));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!value.empty()) break;
    if (const char* v = getenv(name); v && *v) value = v;
  }
  // Cutting comes before the comparison so that "C.UTF-8" also counts as "C" and gives "en".
  // "es_ES.UTF-8" becomes "es_ES" here and "es-ES" below; with neither mark present the whole text
  // is kept.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return "en";
  for (char& c : value)
    if (c == '_') c = '-';
  return value;
}

std::string preferred_language() {
  return preferred_language([](const char* name) { return std::getenv(name); });
}

uint64_t thread_cpu_ns() {
  timespec ts{};
  // The thread's CPU time, which no base::Clock keeps: only the kernel knows it.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace quon_os::system
