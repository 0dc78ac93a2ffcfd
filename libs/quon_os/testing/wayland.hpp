#pragma once
// Programs the GNOME tests run beside themselves in the private session of the "mutter" fixture: the GTK window
// that reports its input (quon_os_wayland_window) and the process that holds a virtual monitor until it is killed
// (quon_os_mutter_holder). Each is a child with its standard input and output piped; a thread gathers its output
// lines.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/testing/until.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::testing {

class Child {
 public:
  // Starts `argv` (argv[0] a path) with the process's environment; running() tells whether it started.
  explicit Child(const std::vector<std::string>& argv);
  // Closes its input, gives it 2 s to end, then kills it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes one line to its standard input.
  void send(const std::string& line);
  // The first output line starting with `prefix` not taken by an earlier wait; none when none came in `limit`.
  std::optional<std::string> wait_line(std::string_view prefix,
                                       std::chrono::steady_clock::duration limit = base::testing::kUntilLimit);
  // Sends a signal and waits for the child to end.
  void kill_and_wait(int sig);

 private:
  pid_t pid_ = -1;
  base::Fd in_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;  // lines before this were matched by a wait
  bool ended_ = false;
};

// The GTK window, full screen in colour 0xRRGGBB on the monitor that holds the desktop point (x, y).
class WaylandWindow : public Child {
 public:
  WaylandWindow(uint32_t rgb, int x, int y);
  // Waits for "ready W H"; false when it did not come.
  bool wait_ready();
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  void colour(uint32_t rgb);
  // Paints one rectangle of the window alone.
  void rect(int x, int y, int w, int h, uint32_t rgb);
  // Owns the clipboard with `text`, copied while `in` holds the first button down in the middle of `display`, which
  // the window must cover: Mutter lets a program take the clipboard only in answer to the user's input. False when
  // the press or the copy did not reach the window.
  bool copy(const std::string& text, quon_remote::platform::InputSink& in, uint32_t display);

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// The path of quon_os_mutter_holder.
std::string mutter_holder();

}  // namespace quon_os::testing
