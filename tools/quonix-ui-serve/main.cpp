// quonix-ui-serve: the application's page server behind a loopback HTTP/1.1 server, so that browsers can
// load the embedded UI exactly as the web views get it. A test tool; never installed.
//
//   quonix-ui-serve [--port N] [--bundle shipped|demo]
//
// N 0, the default, takes a free port. The shipped bundle is the one the program embeds; the demo bundle is
// the same code with the demonstration back end and the widget gallery (?view=gallery).
//
// Prints "listening http://127.0.0.1:PORT/" once it accepts connections; the address stands for the page origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.hpp"
#include "shell/assets.hpp"

namespace quon_app_lib::assets {
// The demo bundle's table, built for this tool only.
const UiAssets& demo_embedded();
}  // namespace quon_app_lib::assets

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

void answer(int fd, const quon_app_lib::assets::Server& server) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 64 * 1024) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, std::size_t(n));
  }
  std::string_view line(head.data(), head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") {
    write_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  auto r = server.serve(server.origin + std::string(target));
  if (!r) {
    write_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(r->status) + " OK\r\n";
  for (const auto& [k, v] : r->headers) out += k + ": " + v + "\r\n";
  out +=
      "Cache-Control: no-store\r\nContent-Length: " + std::to_string(r->body.size()) + "\r\nConnection: close\r\n\r\n";
  if (method == "GET") out += r->body;
  write_all(fd, out);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--bundle" && i + 1 < argc &&
               (std::string_view(argv[i + 1]) == "shipped" || std::string_view(argv[i + 1]) == "demo")) {
      demo = std::string_view(argv[++i]) == "demo";
    } else {
      std::fprintf(stderr, "usage: quonix-ui-serve [--port N] [--bundle shipped|demo]\n");
      return 2;
    }
  }
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(std::uint16_t(port));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    std::fprintf(stderr, "quonix-ui-serve: cannot listen on port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const int bound = ntohs(addr.sin_port);

  quon_app_lib::assets::Server server;
  if (demo) server.assets = &quon_app_lib::assets::demo_embedded();
  server.origin = "http://127.0.0.1:" + std::to_string(bound);
  std::printf("listening %s/\n", server.origin.c_str());
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "quonix-ui-serve: accept: %s\n", std::strerror(errno));
      return 1;
    }
    std::thread([fd, &server] {
      base::Fd conn(fd);
      answer(conn.get(), server);
    }).detach();
  }
}
