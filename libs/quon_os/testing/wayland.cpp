/*
 * Runs helper programs as children and talks with them in lines of text over two pipes. Child's
 * reader thread cuts the output into lines_, and wait_line takes lines from there in order, both
 * under mu_. WaylandWindow builds on this: its calls become command lines, and where an answer
 * matters it waits for the line that reports it. The reader ends only when the child's output
 * closes, so the destructor sees to the child's end before it joins the thread.
 */
#include "quon_os/testing/wayland.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace quon_os::testing {

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; only the copies made by dup2
  // reach it. Otherwise the child would hold the writing end of its own input and never see it
  // close.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  base::Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  base::Fd out_read(out[0]), out_write(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return;
  pid_ = pid;
  // Only this end and the reader's are kept. The child's two ends close when the constructor
  // returns, and without that the reader would never see the end of the output.
  in_ = std::move(in_write);
  reader_ = std::thread([this, fd = std::move(out_read)] {
    std::string pending;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A read can end anywhere: "rea" and then "dy 8 6\npr" give the line "ready 8 6" and leave
      // "pr" pending. Text after the last newline is dropped when the output ends.
      pending.append(buf, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
        }
        cv_.notify_all();
        pending.erase(0, nl + 1);
      }
    }
    std::lock_guard lock(mu_);
    // Lets a waiter give up at once instead of sitting out its limit for a line that can no longer
    // come.
    ended_ = true;
    cv_.notify_all();
  });
}

Child::~Child() {
  in_.reset();
  if (pid_ > 0) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (reader_.joinable()) reader_.join();
}

void Child::send(const std::string& line) {
  if (!in_) return;
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(in_.get(), text.data(), text.size());
}

std::optional<std::string> Child::wait_line(std::string_view prefix, std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = taken_; i < lines_.size(); ++i) {
      if (std::string_view(lines_[i]).starts_with(prefix)) {
        found = lines_[i];
        // Also passes over the unmatched lines before it: with "a", "press 1", "copied", taking
        // "press 1" puts "a" out of reach of later waits. A wait that finds nothing leaves taken_
        // as it was.
        taken_ = i + 1;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

void Child::kill_and_wait(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped and its id may be given to another process, so the destructor must not
  // wait for or signal it.
  pid_ = -1;
}

WaylandWindow::WaylandWindow(uint32_t rgb, int x, int y)
    : Child({QUON_WAYLAND_WINDOW, fmt::format("{:06X}", rgb & 0xFFFFFF), std::to_string(x), std::to_string(y)}) {}

bool WaylandWindow::wait_ready() {
  auto line = wait_line("ready ");
  if (!line) return false;
  std::istringstream in(line->substr(6));
  in >> width_ >> height_;
  return width_ > 0 && height_ > 0;
}

void WaylandWindow::colour(uint32_t rgb) { send(fmt::format("colour {:06X}", rgb & 0xFFFFFF)); }

void WaylandWindow::rect(int x, int y, int w, int h, uint32_t rgb) {
  send(fmt::format("rect {} {} {} {} {:06X}", x, y, w, h, rgb & 0xFFFFFF));
}

bool WaylandWindow::copy(const std::string& text, quon_remote::platform::InputSink& in, uint32_t display) {
  // The button stays down until the window reports the copy, and is let go on failure too, so no
  // press is left over for later steps. The text goes out as one line and so cannot hold a
  // newline.
  in.button(display, 0, true, 0.5f, 0.5f);
  bool copied = false;
  if (wait_line("press 1")) {
    send("copy " + text);
    copied = wait_line("copied").has_value();
  }
  in.button(display, 0, false, 0.5f, 0.5f);
  return copied;
}

std::string mutter_holder() { return QUON_MUTTER_HOLDER; }

}  // namespace quon_os::testing
