// quonix-host: a phone-link host for trying the link by hand, or a phone to pair and talk with one.
//
//   quonix-host [--platform fake|linux] [--dir DIR] [--port N] [--name TEXT] [--no-announce] [--mocap fake|v4l2]
//   quonix-host --phone ADDRESS:PORT [--phone-dir DIR] [--name TEXT] [--audio FILE.wav] [--start-mocap]
//               [--watch ID --dump DIR]
//
// As a host (host.cpp) it prints each event as one line (the variant's name, then key=value fields, texts quoted
// and escaped) and stops on SIGINT or SIGTERM. With --mocap a phone's motion capture runs a session on a fake
// camera (a scene with tag 42 and two spheres) or on the V4L2 cameras, remembering cameras in "mocap.json" in the
// data directory, and each status of the session is printed as a line "Mocap ..." (mocap.cpp). On the fake
// platform the video encoder is the real one (libx264), fed by the fake capture.
//
// As a phone (phone.cpp) it pairs with the code typed on standard input when the host does not know it yet, opens
// a display session (or, with --start-mocap, a motion-capture session) and prints each message of the host as one
// line. With --audio it also asks for the host's sound and decodes the audio datagrams into FILE.wav (16-bit PCM,
// 48 kHz stereo), written out when the session ends. With --watch it watches that display (H.264 or tiles),
// acknowledges every video message and, with --dump, writes what it would show (the decoded video with the
// tiles over it) as DIR/monitor-ID-NNNN.png once a second.
// Built with the tests; not part of the application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tool.hpp"

namespace quonix_host {

void usage(std::string_view why) {
  std::fprintf(stderr,
               "quonix-host: %.*s\n"
               "uso: quonix-host [--platform fake|linux] [--dir DIR] [--port N] [--name TEXTO] [--no-announce]\n"
               "                 [--mocap fake|v4l2]\n"
               "     quonix-host --phone DIRECCIÓN:PUERTO [--phone-dir DIR] [--name TEXTO] [--audio ARCHIVO.wav]\n"
               "                 [--start-mocap] [--watch ID --dump DIR]\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(fmt::format("falta el valor de {}", a));
      return argv[++i];
    };
    if (a == "--platform") {
      o.platform = value();
      if (o.platform != "fake" && o.platform != "linux") usage("--platform es fake o linux");
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long p = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p > 65535) usage("--port es un número de 0 a 65535");
      o.port = static_cast<uint16_t>(p);
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--no-announce") {
      o.announce = false;
    } else if (a == "--mocap") {
      o.mocap = value();
      if (o.mocap != "fake" && o.mocap != "v4l2") usage("--mocap es fake o v4l2");
    } else if (a == "--start-mocap") {
      o.start_mocap = true;
    } else if (a == "--phone") {
      o.phone = value();
    } else if (a == "--phone-dir") {
      o.phone_dir = value();
    } else if (a == "--audio") {
      o.audio = value();
    } else if (a == "--watch") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long id = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || id > UINT32_MAX) usage("--watch es el número de un monitor");
      o.watch = static_cast<uint32_t>(id);
    } else if (a == "--dump") {
      o.dump = value();
    } else {
      usage(fmt::format("opción desconocida {}", quon_remote_net::host::escape_text(a)));
    }
  }
  return o;
}

}  // namespace

}  // namespace quonix_host

int main(int argc, char** argv) {
  const quonix_host::Options o = quonix_host::parse(argc, argv);
  return o.phone ? quonix_host::run_phone(o) : quonix_host::run_host(o);
}
