/*
 * Finds the test servers through small text files and works on them as a client. The directory
 * named by QUON_TEST_SERVERS holds one subdirectory per kind, whose "display" and "env" files are
 * read anew at each call; a missing one counts as no server. The window and output helpers use a
 * connection the caller has opened, and those that change something end with XSync, so the server
 * has handled the change when they return. SilentXServer needs none of this: it listens on a
 * socket of its own and a thread collects the connections until close.
 */
#include "quon_os/testing/servers.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "quon_os/x11/randr.hpp"

namespace quon_os::testing {
namespace {

// A file that cannot be opened reads as empty text, which the callers take for an absent server.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string server_dir(std::string_view kind) {
  const char* root = std::getenv("QUON_TEST_SERVERS");
  if (root == nullptr || *root == 0) return {};
  return std::string(root) + "/" + std::string(kind);
}

}  // namespace

std::string x_display(std::string_view kind) {
  auto dir = server_dir(kind);
  if (dir.empty()) return {};
  auto text = read_text(dir + "/display");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::map<std::string, std::string> server_env(std::string_view kind) {
  std::map<std::string, std::string> out;
  auto dir = server_dir(kind);
  if (dir.empty()) return out;
  std::istringstream in(read_text(dir + "/env"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=' only, as values may hold more of them: "A=unix:path=/x" gives A the
    // value "unix:path=/x". A line without one is skipped, and of a repeated name the last value
    // stays.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool use_server(std::string_view kind) {
  const auto env = server_env(kind);
  if (env.empty()) return false;
  // Unset before the loop, so a DISPLAY named in the env file itself would still take effect. The
  // environment belongs to the whole process: call this before starting threads that read it.
  if (kind == "mutter") ::unsetenv("DISPLAY");
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  return true;
}

unsigned long colour_window(Display* d, int x, int y, unsigned width, unsigned height, uint32_t rgb) {
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving, resizing or framing the window, so it covers exactly the
  // given rectangle.
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is 0xRRGGBB
  Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, w);
  XClearWindow(d, w);
  XSync(d, False);
  return w;
}

uint32_t output_named(Display* d, std::string_view name) {
  auto r = randr::resources(d);
  // Without resources the condition fails at once and the answer is 0, the same as for an unknown
  // name.
  for (int i = 0; r && i < r->noutput; ++i) {
    auto o = randr::output(d, r.get(), r->outputs[i]);
    if (o && name == o->name) return static_cast<uint32_t>(r->outputs[i]);
  }
  return 0;
}

void set_monitor_name(Display* d, uint32_t output, std::string_view name) {
  std::vector<uint8_t> edid(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, edid.begin());
  // The first descriptor: a monitor name, ended by a newline and padded with blanks.
  edid[54 + 3] = 0xFC;
  std::string text = std::string(name) + "\n";
  // The text field is exactly 13 bytes. "DELTA" becomes those 5 letters, the newline and 7 blanks;
  // a name of 13 bytes fills the field and its newline is cut off.
  text.resize(13, ' ');
  std::copy(text.begin(), text.end(), edid.begin() + 54 + 5);
  XRRChangeOutputProperty(d, output, XInternAtom(d, "EDID", False), XA_INTEGER, 8, PropModeReplace, edid.data(),
                          static_cast<int>(edid.size()));
  XSync(d, False);
}

void clear_monitor_name(Display* d, uint32_t output) {
  XRRDeleteOutputProperty(d, output, XInternAtom(d, "EDID", False));
  XSync(d, False);
}

int run_with_display(const std::string& display, const std::string& command) {
  std::string line = "DISPLAY='" + display + "' " + command;
  int status = std::system(line.c_str());
  // A shell that could not be started or was ended by a signal gives -1, which no exit status (0
  // to 255) can be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the accepting thread works with. The connections are only stored, never read or written, so
// a client stays connected and waits for its answer.
struct SilentXServer::Accepted {
  std::mutex mu;
  std::vector<base::Fd> fds;
  std::thread thread;
  base::Fd stop_read;
  base::Fd stop_write;
};

SilentXServer::SilentXServer() {
  // The abstract socket Xlib tries first for ":N"; nothing on disk to clean up.
  for (int n = 900; n < 1000 && !listen_fd_; ++n) {
    base::Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    // sun_path[0] stays zero, which marks an abstract name. The length passed to bind must end
    // with the name's last byte, since further zeros would count as part of the name.
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd.get(), 8) == 0) {
      listen_fd_ = std::move(fd);
      display_ = ":" + std::to_string(n);
    }
  }
  accepted_ = std::make_unique<Accepted>();
  int stop_pipe[2] = {-1, -1};
  // The pipe is what wakes the thread, as its poll has no time limit.
  if (::pipe(stop_pipe) != 0) std::abort();
  accepted_->stop_read.reset(stop_pipe[0]);
  accepted_->stop_write.reset(stop_pipe[1]);
  accepted_->thread = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {accepted_->stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      base::Fd c{::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
      if (c) {
        std::lock_guard lock(accepted_->mu);
        accepted_->fds.push_back(std::move(c));
      }
    }
  });
}

void SilentXServer::close() {
  if (!accepted_) return;
  // The order matters: the thread uses both accepted_ and listen_fd_, so it is told to stop and
  // joined before either goes. A second call, such as the destructor's after an explicit close,
  // finds accepted_ empty and does nothing.
  [[maybe_unused]] auto n = ::write(accepted_->stop_write.get(), "x", 1);
  accepted_->thread.join();
  accepted_.reset();  // the connections it accepted and the pipe close
  listen_fd_.reset();
}

SilentXServer::~SilentXServer() { close(); }

}  // namespace quon_os::testing
