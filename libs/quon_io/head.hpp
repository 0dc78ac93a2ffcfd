#pragma once
// The live head tracking of one connected pair of glasses. `Head::spawn` builds the head tracker and starts the
// threads that feed it: "quon-imu-usb" (with "quon-mcu" for the families whose microcontroller needs a start-up
// sequence) for glasses whose IMU arrives over USB HID; "quon-imu" (the TCP IMU stream) and "quon-config" (the
// calibration fetched through the control service, then the memory restore) for network-attached glasses. The
// caller gets the one HeadOwner; every thread holds its own reference to the Head, so the Head outlives its owner
// until the threads end.
//
// Dropping the owner ends the handle: it saves the memory, then sets `stop`; every thread notices `stop` at its
// next turn. The three locks (`tracker`, `focal_lengths`, `device_key`) are never held together.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "quon_io/usb.hpp"
#include "vorta/fusion.hpp"
#include "vorta/head_tracker.hpp"
#include "vorta/profiles.hpp"

namespace quon_io::head {

// What the threads of a handle reach the outside through: the clock they read and pause on, and the USB bus.
// The handle keeps both alive as long as any of its threads runs.
struct Io {
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<usb::Backend> usb;
};

// The machine's steady clock and its libusb/hidapi.
Io system_io();

// A value used only under its own mutex.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mu_;
  T value_;
};

// The running microcontroller start-up of one USB connection: the detached thread "quon-mcu" sends the
// family's start-up packets, then keeps the microcontroller alive until the session ends.
class McuSession {
 public:
  // Starts "quon-mcu" with the port; none when the thread cannot be started (the port is then closed).
  static std::optional<McuSession> start(usb::Port port, vorta::profiles::HidFamily hid_family,
                                         std::shared_ptr<base::Clock> clock);

  McuSession(McuSession&& other) noexcept = default;
  McuSession& operator=(McuSession&& other) noexcept;
  McuSession(const McuSession&) = delete;
  McuSession& operator=(const McuSession&) = delete;
  ~McuSession() { end(); }

  // Asks the thread to end; it notices within one keep-alive period.
  void end();

 private:
  explicit McuSession(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  std::shared_ptr<std::atomic<bool>> stop_;
};

class Head;

// The caller's one owner of a running Head. Dropping it (or end()) saves the gyro-bias memory, then stops the
// threads; the Head itself is freed by the last thread that lets go of it.
class HeadOwner {
 public:
  HeadOwner() = default;
  explicit HeadOwner(std::shared_ptr<Head> head) : head_(std::move(head)) {}
  HeadOwner(HeadOwner&& other) noexcept = default;
  // The head held before is ended by `other` going out of scope.
  HeadOwner& operator=(HeadOwner other) noexcept {
    head_.swap(other.head_);
    return *this;
  }
  HeadOwner(const HeadOwner&) = delete;
  ~HeadOwner() { end(); }

  Head* operator->() const { return head_.get(); }
  Head& operator*() const { return *head_; }
  explicit operator bool() const { return head_ != nullptr; }

  // Saves the memory and sets `stop` now; the owner is empty afterwards.
  void end();

  // The Head as its threads share it (to watch them let go of it).
  const std::shared_ptr<Head>& shared() const { return head_; }

 private:
  std::shared_ptr<Head> head_;
};

class Head {
 public:
  using Angles = std::array<float, 3>;    // yaw, pitch, roll in degrees
  using Focal = std::pair<float, float>;  // fx, fy in display pixels

  // Builds the head tracker (hold anchoring, follow time constant 8 s) and, by the profile's imu_source, starts
  // "quon-imu-usb" (USB HID), "quon-imu" then "quon-config" (network) or nothing (no IMU). Opens no device and
  // reads no file itself. A thread that cannot be started ends the process ("hilo del IMU", "hilo de la
  // calibración").
  static HeadOwner spawn(const vorta::profiles::Profile& profile, std::optional<std::filesystem::path> memory_dir,
                         Io io = system_io());

  // Anchoring mode Follow (smooth follow) or Hold (one-euro hold); the anchoring filters start again.
  void set_follow(bool follow);

  // Writes the gyro-bias memory to memory_dir/"sesgo-<key>.txt" through a temporary file renamed over it, so
  // a reader or a concurrent save never sees a torn file. Silent: nothing without a key, a directory or
  // anything learned, nor over a file that could not be read or set aside; write errors are dropped.
  void save_memory();

  // The memory line saved for `key` (read_memory_file); none without a directory. Read before taking the
  // tracker's lock, so display_pose never waits on the file system.
  std::optional<std::string> read_memory(const std::string& key);

  // The angles at which to draw the frame about to be shown; none before the first pose.
  std::optional<Angles> display_pose();

  // A sample arrived less than 0.5 s ago. Lock-free.
  bool alive();

  // The display focal lengths of the glasses' calibration, once one has been read.
  std::optional<Focal> focal();

  // The current heading becomes straight ahead.
  void recenter();

  // The head tracker's last pose; none before the first.
  std::optional<vorta::fusion::Pose> last_pose();

  // Nanoseconds since `start`, saturating; 0 when the clock reads earlier than `start`.
  uint64_t elapsed_ns();

  Head(std::optional<std::filesystem::path> memory_dir, Io io);
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;

  // --- State shared by the threads and the callers. ---

  const std::optional<std::filesystem::path> memory_dir;  // none: the memory is neither restored nor saved
  const Io io;
  const uint64_t start;  // the clock's reading at spawn

  // The head tracker with its IMU decoder, anchoring engine and last pose.
  Guarded<vorta::head_tracker::HeadTracker> tracker;
  std::atomic<uint64_t> last_sample_ns{0};   // since start, of the last report that gave a sample; 0 = none
  std::atomic<uint64_t> last_display_ns{0};  // since start, of the last display_pose; 0 = never
  Guarded<std::optional<Focal>> focal_lengths;
  Guarded<std::optional<std::string>> device_key;  // names the memory file; never cleared once learned
  std::atomic<bool> calibrated{false};             // set by "quon-config" once a calibration is applied
  std::atomic<bool> memory_may_save{true};         // false: the last memory file read failed and stayed in place
  std::atomic<bool> stop{false};                   // every thread of this handle ends at its next check
};

// The memory file saved for `key` in `dir` (base::load_kept_file): none when it is missing; a file that is too
// large, is not UTF-8 or is not a memory line is set aside as "<name>.bad" (or ".bad.1" ...) first; one that cannot
// be read stays in place.
base::Kept<std::string> read_memory_file(const std::filesystem::path& dir, std::string_view key);

// The pause after the n-th failure in a row: min(5, max(0.4, 0.4 × 2^n)) seconds, in nanoseconds.
uint64_t reconnect_pause_ns(int32_t failures);

}  // namespace quon_io::head
