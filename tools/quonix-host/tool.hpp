#pragma once
// What the roles of quonix-host share (main.cpp): its options and its output, one line at a time. Each role has
// a file of its own: host.cpp, phone.cpp and mocap.cpp (motion capture, on either side).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quon_remote_net/host.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/testing/phone.hpp"

namespace quon_app_lib::mocap {
struct Env;
}

namespace quonix_host {

struct Options {
  std::string platform = "fake";
  std::optional<std::filesystem::path> dir;
  uint16_t port = 47820;
  std::optional<std::string> name;
  bool announce = true;
  std::optional<std::string> mocap;
  std::optional<std::string> phone;
  std::filesystem::path phone_dir = "quonix-phone";
  std::optional<std::filesystem::path> audio;
  bool start_mocap = false;
  std::optional<uint32_t> watch;
  std::optional<std::filesystem::path> dump;
};

// Says why the command line is wrong and how it goes, and ends the program with status 2.
[[noreturn]] void usage(std::string_view why);

// One line on standard output, written at once so that threads never interleave.
void print_line(const std::string& line);

// The host: runs until SIGINT or SIGTERM; the program's status.
int run_host(const Options& o);
// The phone: pairs if needed, then a display or motion-capture session until the host ends it; the program's status.
int run_phone(const Options& o);

// ---- motion capture (mocap.cpp) ----

// The application's motion-capture sessions on the cameras `kind` names ("fake" or "v4l2"), remembering cameras
// in `dir`, each status printed as a line "Mocap ...". Never destroyed: detached threads use it.
std::shared_ptr<const quon_app_lib::mocap::Env> mocap_env(const std::string& kind, const std::filesystem::path& dir);
// The phone's motion-capture session on its paired connection: StartMocap, then every message of the host and
// every datagram as a line, until the host ends it; SIGINT or SIGTERM says Bye.
quon_remote_net::quic::Task<void> mocap_session(quon_remote_net::testing::TestPhone phone);

}  // namespace quonix_host
