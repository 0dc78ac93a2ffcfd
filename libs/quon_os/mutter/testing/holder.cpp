// For the GNOME tests: a process that makes a virtual monitor of 1280 x 720 through quon_os, captures it, says
// "ready ID CONNECTOR" on standard output and waits to be killed. The test kills it with SIGKILL and checks from
// its own connection that the monitor went with it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "quon_os/mutter/displays.hpp"
#include "quon_os/screen.hpp"
#include "quon_os/session.hpp"
#include "quon_os/vdisplay.hpp"

int main() {
  if (!quon_os::session::is_mutter()) {
    std::fprintf(stderr, "not a GNOME on Wayland session\n");
    return 2;
  }
  const auto id = quon_os::vdisplay::create(1280, 720, false, 60, "Quonix Holder");
  if (!id) {
    std::fprintf(stderr, "no virtual monitor\n");
    return 3;
  }
  std::atomic<int> frames{0};
  quon_os::capture::Options o;
  o.fps = 30;
  auto capture = quon_os::screen::start(*id, o, [&](auto, const auto&) { frames.fetch_add(1); });
  if (!capture->wait_started(quon_os::capture::kStartTimeout)) {
    std::fprintf(stderr, "no capture\n");
    return 4;
  }
  const auto connector = quon_os::mutter::displays::connector_of(*id).value_or("?");
  std::printf("ready %u %s\n", *id, connector.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
