/*
 * Keeps a head tracker fed with IMU samples from USB or the network on background threads, and
 * answers pose queries from the caller's side. A feeding thread connects, decodes what arrives,
 * processes the samples under the tracker's lock and then stamps last_sample_ns, from which
 * display_pose and alive judge freshness. Failures in a row lengthen the pause before the next
 * connection. The gyro-bias memory is restored once the glasses' key is known, saved every 60 s
 * while data arrives, and saved again when the owner ends. The threads share the Head and poll its
 * stop flag.
 */
#include "quon_io/head.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/num.hpp"
#include "base/thread.hpp"
#include "quon_io/control.hpp"
#include "quon_io/tcp.hpp"
#include "vorta/bias.hpp"
#include "vorta/config.hpp"
#include "vorta/hid.hpp"
#include "vorta/hid/session.hpp"

namespace quon_io::head {
namespace {

using namespace std::chrono_literals;
using vorta::head_tracker::HeadTracker;
using vorta::hid::Packet;
using vorta::profiles::HidFamily;
using vorta::profiles::ImuFamily;
using vorta::profiles::Profile;

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kAliveNs = kSecond / 2;
constexpr uint64_t kResendAfterNs = kSecond;
constexpr uint64_t kSaveEveryNs = 60 * kSecond;
constexpr float kLead = 0.018f;
// Limits a wait by reports as well as by time: an interface that keeps sending unrelated reports
// does not time out, so the read time-out alone would not end the wait.
constexpr int kMaxReplies = 64;
// A memory line is under a kilobyte; anything much larger is not one.
constexpr size_t kMaxMemoryFile = 64 * 1024;

// The network IMU stream and the calibration fetch of network-attached glasses.
constexpr auto kNetConnectTimeout = 5s;
constexpr auto kNetReadTimeout = 2s;  // a stream silent this long is reconnected
constexpr size_t kNetChunk = 4096;
// Only the starting capacity. The buffer grows when the bytes left over plus a new chunk exceed
// it.
constexpr size_t kNetBufferCapacity = 8192;
// A full round of failed tries pauses 0.4 × (1 + 2 + ... + 6) = 8.4 s, on top of the time the
// fetches take.
constexpr uint64_t kCalibrationTries = 6;
constexpr uint64_t kCalibrationStepNs = 400'000'000;  // the pause after try i is i × 0.4 s
constexpr size_t kCalibrationPosition = 2;            // of the calibration property in property_ids

// Two readings may arrive out of order when another thread stamps a time in between. Then the
// result is 0: now = 5 and then = 7 would otherwise wrap to 2^64 − 2.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Cuts n to the buffer's size, so a larger count cannot give a span that runs past its end.
std::span<const uint8_t> report(std::span<const uint8_t> buffer, size_t n) {
  return buffer.first(std::min(n, buffer.size()));
}

// Reads up to 64 stale reports with a 50 ms time-out, stopping at the first failed or empty read.
void drain(usb::Port& port, std::span<uint8_t> buffer) {
  for (int i = 0; i < kMaxReplies; ++i) {
    const auto n = port.read(buffer, 50ms);
    if (!n || *n == 0) return;
  }
}

// Runs the calibration reader over the port: none when a write or read fails, a read brings nothing, or 64
// reports pass without answering a packet.
std::optional<std::string> read_calibration(usb::Port& port, std::span<uint8_t> buffer, HidFamily family) {
  vorta::hid::ConfigReader reader(family);
  // The reader sets the sequence: when it has no further packet, the exchange is over and its
  // json() is the result.
  for (;;) {
    const auto cmd = reader.next_cmd();
    if (!cmd) return reader.json();
    if (!port.write(*cmd)) return std::nullopt;
    bool answered = false;
    for (int i = 0; i < kMaxReplies && !answered; ++i) {
      const auto n = port.read(buffer, 500ms);
      if (!n || *n == 0) return std::nullopt;
      // Reports that do not answer the packet are skipped but still count towards the 64.
      answered = reader.feed(report(buffer, *n));
    }
    if (!answered) return std::nullopt;
  }
}

// Stores the display focal lengths of a calibration, present when fx is greater than 0.
void store_focal(Head& head, const vorta::config::Calibration& c) {
  const auto fx = static_cast<float>(c.fx);
  const auto fy = static_cast<float>(c.fy);
  head.focal_lengths.with([&](std::optional<Head::Focal>& f) {
    // The test is on the narrowed float, so a NaN, or a double too small for a float, also counts
    // as absent. An absent value replaces focal lengths stored earlier.
    f = fx > 0 ? std::optional<Head::Focal>(Head::Focal{fx, fy}) : std::nullopt;
  });
}

// The view borrows from s, which must stay alive and unchanged while the view is used.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Call it with the tracker's lock held, as t is the guarded value. A decoder of the right family
// is kept, even across connections; one of another family is destroyed and replaced.
void ensure_decoder(HeadTracker& t, ImuFamily imu_family) {
  if (!t.decoder || t.decoder->family != imu_family) t.decoder.emplace(imu_family);
}

// "quon-mcu": the start-up packets, each answered within 1 s, then the keep-alive of the XrealXbx and XrealLight
// families.
void run_mcu(usb::Port port, HidFamily family, uint64_t session_start, const std::shared_ptr<std::atomic<bool>>& stop,
             base::Clock& clock) {
  std::array<uint8_t, vorta::hid::session::kReplyBytes> buffer{};
  const std::span<uint8_t, vorta::hid::session::kReplyBytes> buf(buffer);
  const auto cmds = vorta::hid::mcu_bootstrap_cmds(family);
  for (size_t i = 0; i < cmds.size(); ++i) {
    // A session ended during the start-up (the glasses were unplugged and plugged again) leaves the interface
    // to the next connection's thread at once.
    if (stop->load()) return;
    if (!vorta::hid::session::exchange(port, buf, family, cmds[i], 1s, clock)) {
      // An unanswered packet ends this thread, so the connection gets no keep-alive. The IMU
      // thread is not told and goes on reading.
      base::eprintln("[quon][mcu] el arranque no respondió en el paso {}", i + 1);
      return;
    }
  }
  if (family != HidFamily::XrealXbx && family != HidFamily::XrealLight) return;
  // The result of each exchange is ignored, so one missed reply does not end the keep-alive. The
  // pauses are short because stop is checked only once per turn.
  while (!stop->load()) {
    if (family == HidFamily::XrealXbx) {
      vorta::hid::session::exchange(port, buf, family, vorta::hid::mcu_heartbeat(since(clock.now_ns(), session_start)),
                                    50ms, clock);
      clock.sleep(100ms);
    } else {
      vorta::hid::session::exchange(port, buf, family, vorta::hid::text_command(0x40, 0x4B, 'x'), 50ms, clock);
      clock.sleep(250ms);
    }
  }
}

// "quon-imu-usb": one connection per pass of run(), with a growing pause after every failure, until `stop`.
class UsbThread {
 public:
  UsbThread(std::shared_ptr<Head> head, const Profile& profile) : head_(std::move(head)), profile_(profile) {}

  void run() {
    base::Clock& clock = *head_->io.clock;
    for (;;) {
      if (head_->stop.load()) return;
      const auto outcome = connect();
      if (outcome) {
        failures_ = 0;  // only a stop leaves a connection without an error
      } else {
        // A failure that repeats is printed once: glasses left unplugged give one line, not one
        // per try.
        if (outcome.error().message != last_error_) {
          last_error_ = outcome.error().message;
          base::eprintln("[quon][imu-usb] {}", last_error_);
        }
        if (failures_ < INT32_MAX) ++failures_;
      }
      // A stopped connection passes here too, so the thread ends about 0.4 s later, when the top
      // of the loop sees stop.
      clock.sleep_ns(reconnect_pause_ns(failures_));
    }
  }

 private:
  base::Result<void> connect() {
    usb::Backend& bus = *head_->io.usb;
    base::Clock& clock = *head_->io.clock;
    const HidFamily family = profile_.hid_family;

    const auto found = usb::find(bus);
    // Glasses of another family than the profile's count as no glasses, since the packets below
    // are built for that family.
    if (!found || vorta::profiles::profile_for(found->model).hid_family != family)
      return base::fail(base::ErrorKind::NotFound, "no hay gafas USB");

    // Declared in the order they are released at the end: the buffer, the IMU port, the microcontroller.
    std::optional<McuSession> mcu;
    if (family == HidFamily::XrealXbx || family == HidFamily::XrealLight || family == HidFamily::VitureOne) {
      auto mcu_port = usb::open_port(found->vendor_id, found->product_id, {}, profile_.mcu_interface, true, bus);
      // If the port does not open or the thread does not start, mcu stays empty and the IMU stream
      // goes on without it. Otherwise mcu lives until connect() returns, on any path, and its
      // destructor then tells "quon-mcu" to end.
      if (mcu_port) mcu = McuSession::start(std::move(*mcu_port), family, head_->io.clock);
    }
    // The IMU may be a USB device with ids of its own; without such ids in the profile, it is
    // looked for on the device just found.
    const auto ids = profile_.imu_device.value_or(vorta::profiles::UsbIds{found->vendor_id, found->product_id});
    auto opened = usb::open_port(ids.vendor_id, ids.product_id, profile_.endpoints, profile_.imu_interface, false, bus);
    if (!opened) return std::unexpected(opened.error());
    usb::Port& port = *opened;
    // At least 64 bytes, so a report_size of 0 still gives the reads a buffer.
    std::vector<uint8_t> buffer(std::max<uint64_t>(64, profile_.report_size), 0);

    // Reports queued before this connection would otherwise use up the 64 allowed while waiting
    // for a reply.
    drain(port, buffer);

    std::optional<std::string> json;
    // Comes before the stream-on packet, so that fewer IMU reports compete with the replies.
    if (!calibration_done_ && vorta::hid::reads_calibration(family)) json = read_calibration(port, buffer, family);

    // Start the stream: every packet but the last waits for its reply; the last is the stream-on packet.
    uint64_t unanswered = 0;
    std::vector<Packet> start_replies;
    std::optional<Packet> stream_on;
    auto cmds = vorta::hid::imu_start_cmds(family);
    // A family without start packets leaves stream_on empty: nothing is requested, nothing is sent
    // again, and the loop below just reads.
    if (!cmds.empty()) {
      Packet on = std::move(cmds.back());
      cmds.pop_back();
      for (const auto& cmd : cmds) {
        bool matched = false;
        if (port.write(cmd)) {
          for (int i = 0; i < kMaxReplies && !matched; ++i) {
            const auto n = port.read(buffer, 500ms);
            if (!n || *n == 0) break;
            const auto reply = report(buffer, *n);
            if (vorta::hid::imu_reply_matches(family, cmd, reply)) {
              // Copied, because the next read overwrites the buffer; the decoder gets these
              // replies further down.
              start_replies.emplace_back(reply.begin(), reply.end());
              matched = true;
            }
          }
        }
        // A packet without a matching reply is counted for the printed line, and the start goes on
        // with the next one.
        if (!matched) ++unanswered;
      }
      if (port.write(on)) stream_on = std::move(on);
    }

    // Done once per thread, even if no calibration came back, so a reconnect does not merge the
    // saved memory again into what has been learned since. A connection that fails before this
    // point leaves it to the next one.
    if (!calibration_done_) {
      apply_calibration(json);
      if (found->serial) restore_memory(*found->serial);
      calibration_done_ = true;
    }

    base::println("[quon][imu-usb] {} ({:04x}:{:04x}) · stream {} · {} sin respuesta",
                  vorta::profiles::debug_name(found->model), found->vendor_id, found->product_id,
                  stream_on ? "pedido" : "solo", unanswered);

    head_->tracker.with([&](HeadTracker& t) {
      ensure_decoder(t, profile_.imu_family);
      // The decoder sees the replies in the order they came and before any streamed report.
      // Samples from them do not stamp last_sample_ns, so they do not count for alive().
      for (const auto& r : start_replies) {
        if (auto s = t.decoder->feed(r)) t.process(*s);
      }
    });

    base::Result<void> outcome;
    const uint64_t stream_start = clock.now_ns();
    uint64_t last_save = stream_start;
    bool got_sample = false;
    for (;;) {
      if (head_->stop.load()) break;
      if (!got_sample) {
        // If no sample has come 1 s after the start, the stream-on packet is sent a second time.
        // The reset makes that the last time; a first sample drops the packet unsent.
        if (stream_on && since(clock.now_ns(), stream_start) >= kResendAfterNs) {
          port.write(*stream_on);
          stream_on.reset();
        }
      } else {
        stream_on.reset();
      }
      // The 250 ms limit sets how soon a quiet port gets back to the stop and resend checks. An
      // empty read is no error, but it skips the periodic save.
      const auto n = port.read(buffer, 250ms);
      if (!n) {
        outcome = std::unexpected(n.error());
        break;
      }
      if (*n == 0) continue;
      // Taken before the lock, so time spent waiting for it counts towards the sample's age.
      const uint64_t t = head_->elapsed_ns();
      const bool processed = head_->tracker.with([&](HeadTracker& ht) {
        ensure_decoder(ht, profile_.imu_family);
        const auto sample = ht.decoder->feed(report(buffer, *n));
        if (!sample) return false;
        ht.process(*sample);
        return true;
      });
      // A report that gives no sample leaves the stamp alone; otherwise alive() would hold on
      // replies alone.
      if (processed) {
        head_->last_sample_ns.store(t);
        got_sample = true;
      }
      const uint64_t now = clock.now_ns();
      if (since(now, last_save) >= kSaveEveryNs) {
        last_save = now;
        // Called outside tracker.with: save_memory takes that same mutex, which is not recursive,
        // and would deadlock inside.
        head_->save_memory();
      }
    }

    // Also runs after a read error, and its own failure is ignored. The drain takes up reports
    // still on their way when the stream was told to stop.
    const Packet off = vorta::hid::imu_stream_cmd(family, false);
    if (!off.empty() && port.write(off)) drain(port, buffer);
    return outcome;
  }

  // The focal lengths of the calibration read over HID, when it parsed.
  void apply_calibration(const std::optional<std::string>& json) {
    // Only the focal lengths are taken here; the tracker gets no calibration, unlike in
    // NetConfigThread::apply. Without text, or with text that does not parse, the stored lengths
    // stay as they were.
    if (!json) return;
    const auto parsed = vorta::config::parse_calibration(*json, profile_);
    if (parsed.calibration) store_focal(*head_, *parsed.calibration);
  }

  // Stores the device key, then merges the memory saved for it (no text when the file cannot be read).
  void restore_memory(const std::string& key) {
    head_->device_key.with([&](std::optional<std::string>& k) { k = key; });
    if (!head_->memory_dir) return;
    const auto text = head_->read_memory(key);
    // restore gets the key even when no text was saved. The view points into text, which outlives
    // the call.
    head_->tracker.with([&](HeadTracker& t) { t.tracker.bias.restore(key, view(text)); });
  }

  std::shared_ptr<Head> head_;
  // A copy, because the thread can outlive the profile handed to Head::spawn.
  const Profile profile_;
  int32_t failures_ = 0;
  std::string last_error_;
  bool calibration_done_ = false;
};

// "quon-imu": the TCP IMU stream of network-attached glasses, one connection per pass of run(), with a growing
// pause after every failure, until `stop`. Errors are not reported; each only lengthens the next pause.
class NetImuThread {
 public:
  NetImuThread(std::shared_ptr<Head> head, const Profile& profile) : head_(std::move(head)), profile_(profile) {}

  void run() {
    buffer_.reserve(kNetBufferCapacity);
    for (;;) {
      if (head_->stop.load()) return;
      if (connect()) {
        failures_ = 0;  // the glasses closed the stream, or a stop
      } else if (failures_ < INT32_MAX) {
        ++failures_;
      }
      // A stream closed by the glasses counts as success, so the next connection follows after 0.4
      // s; a first failure waits 0.8 s.
      head_->io.clock->sleep_ns(reconnect_pause_ns(failures_));
    }
  }

 private:
  base::Result<void> connect() {
    base::Clock& clock = *head_->io.clock;
    const auto address = tcp::service_address(profile_.host, profile_.imu_port);
    if (!address) return base::fail(base::ErrorKind::Invalid, "dirección del IMU");
    auto stream = tcp::Stream::connect(*address, kNetConnectTimeout);
    if (!stream) return std::unexpected(stream.error());
    // This also limits how long a silent stream can hide stop, as the flag is checked only between
    // reads.
    if (auto r = stream->set_read_timeout(kNetReadTimeout); !r) return r;
    // Bytes left by an earlier connection belong to another stream: a frame is never spliced from two.
    buffer_.clear();

    uint64_t last_save = clock.now_ns();
    for (;;) {
      if (head_->stop.load()) return {};
      const auto n = stream->read_some(chunk_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      buffer_.insert(buffer_.end(), chunk_.begin(), chunk_.begin() + static_cast<ptrdiff_t>(*n));
      const auto scanned = vorta::imu::scan(buffer_, profile_.net_imu);
      if (!scanned.samples.empty()) {
        const uint64_t t = head_->elapsed_ns();
        // A whole chunk's samples go in under one lock, so display_pose sees the pose before or
        // after all of them.
        head_->tracker.with([&](HeadTracker& ht) {
          for (const auto& sample : scanned.samples) ht.process(sample);
        });
        head_->last_sample_ns.store(t);
      }
      // An incomplete frame stays at the front for the next chunk to complete: if 4096 bytes are
      // held and scan consumes 4000, the last 96 remain.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(scanned.consumed));
      const uint64_t now = clock.now_ns();
      if (since(now, last_save) >= kSaveEveryNs) {
        last_save = now;
        head_->save_memory();
      }
    }
  }

  std::shared_ptr<Head> head_;
  const Profile profile_;
  std::vector<uint8_t> buffer_;  // frames not yet complete
  std::array<uint8_t, kNetChunk> chunk_{};
  int32_t failures_ = 0;
};

// "quon-config": fetches the glasses' calibration through their control service until one is applied, then
// restores the gyro-bias memory under the serial number it names.
class NetConfigThread {
 public:
  NetConfigThread(std::shared_ptr<Head> head, const Profile& profile) : head_(std::move(head)), profile_(profile) {}

  void run() {
    base::Clock& clock = *head_->io.clock;
    for (;;) {
      if (head_->calibrated.load() || head_->stop.load()) return;
      // A fetch error and a reply without a usable calibration both count as a failed try. stop is
      // not checked inside a round, so a round already begun runs to its end or to a calibration.
      for (uint64_t attempt = 1; attempt <= kCalibrationTries; ++attempt) {
        auto fetched = control::fetch_calibration(profile_.host, profile_.control_port,
                                                  profile_.property_ids[kCalibrationPosition], profile_);
        if (fetched && fetched->calibration.calibration) {
          apply(*fetched->calibration.calibration);
          return;
        }
        clock.sleep_ns(attempt * kCalibrationStepNs);
      }
      // Counts rounds, not tries: the first failed round adds a pause of 0.8 s, the second 1.6 s.
      if (failures_ < INT32_MAX) ++failures_;
      clock.sleep_ns(reconnect_pause_ns(failures_));
    }
  }

 private:
  // Focal lengths, then the tracker (calibration and memory), then the device key: one lock at a time.
  void apply(const vorta::config::Calibration& c) {
    store_focal(*head_, c);
    std::optional<std::string> memory;
    const bool restore = head_->memory_dir && c.fsn;
    if (restore) memory = head_->read_memory(*c.fsn);
    // Calibration and memory go in under one lock, so "quon-imu" cannot process a sample between
    // the two.
    head_->tracker.with([&](HeadTracker& t) {
      t.apply_calibration(c);
      if (restore) t.tracker.bias.restore(*c.fsn, view(memory));
    });
    // Set after the restore: until then save_memory finds no key and returns, so a periodic save
    // by "quon-imu" cannot replace the file before its contents are merged.
    head_->device_key.with([&](std::optional<std::string>& k) { k = c.fsn; });
    head_->calibrated.store(true);
  }

  std::shared_ptr<Head> head_;
  const Profile profile_;
  int32_t failures_ = 0;
};

}  // namespace

// The pointers are built from an empty owner, so releasing the last copy deletes nothing.
Io system_io() {
  // Non-owning: both live for the whole process.
  return Io{std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::system_clock()),
            std::shared_ptr<usb::Backend>(std::shared_ptr<void>(), &usb::system_backend())};
}

// 0 failures give 0.4 s, then 0.8, 1.6 and 3.2 s; the fourth would give 6.4 s and is cut to 5. A
// negative count is taken as 0, and a huge one makes ldexp infinite, which the upper limit also
// turns into 5.
uint64_t reconnect_pause_ns(int32_t failures) {
  const double secs = base::fmin(5.0, base::fmax(0.4, std::ldexp(0.4, std::max(failures, 0))));
  return base::sat_cast<uint64_t>(secs * 1e9);
}

// The session held before is ended first, because dropping its flag without setting it would leave
// that thread running. Moving empties the other session, so its destructor stops nothing.
McuSession& McuSession::operator=(McuSession&& other) noexcept {
  if (this != &other) {
    end();
    stop_ = std::move(other.stop_);
  }
  return *this;
}

// Only sets the flag and does not wait for the thread. Repeated calls do no harm, and a moved-from
// session has no flag to set.
void McuSession::end() {
  if (stop_) stop_->store(true);
}

std::optional<McuSession> McuSession::start(usb::Port port, vorta::profiles::HidFamily hid_family,
                                            std::shared_ptr<base::Clock> clock) {
  // Shared with the thread, which may still read the flag after the session is gone.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const uint64_t session_start = clock->now_ns();
  const bool started =
      base::try_spawn_named("quon-mcu", [port = std::move(port), hid_family, session_start, stop, clock]() mutable {
        run_mcu(std::move(port), hid_family, session_start, stop, *clock);
      });
  if (!started) return std::nullopt;
  return McuSession(std::move(stop));
}

// Members are initialised in the order the class declares them: start reads the clock through the
// member io, because io_in has already been moved from. Declaring start ahead of io would read an
// unbuilt member.
Head::Head(std::optional<std::filesystem::path> dir, Io io_in)
    : memory_dir(std::move(dir)),
      io(std::move(io_in)),
      start(io.clock->now_ns()),
      tracker(vorta::anchor::Mode::Hold, 8.0f) {}

// Saves on the caller's thread and does not wait for the others to end. A second call, such as the
// destructor's after an explicit end(), finds no head and does nothing.
void HeadOwner::end() {
  if (!head_) return;
  head_->save_memory();
  head_->stop.store(true);
  head_.reset();
}

HeadOwner Head::spawn(const Profile& profile, std::optional<std::filesystem::path> memory_dir, Io io) {
  auto head = std::make_shared<Head>(std::move(memory_dir), std::move(io));
  switch (profile.imu_source) {
    case vorta::profiles::kImuFromUsb:
      if (!base::try_spawn_named("quon-imu-usb", [t = UsbThread(head, profile)]() mutable { t.run(); }))
        base::fatal("hilo del IMU");
      break;
    case vorta::profiles::kImuFromNetwork:
      if (!base::try_spawn_named("quon-imu", [t = NetImuThread(head, profile)]() mutable { t.run(); }))
        base::fatal("hilo del IMU");
      if (!base::try_spawn_named("quon-config", [t = NetConfigThread(head, profile)]() mutable { t.run(); }))
        base::fatal("hilo de la calibración");
      break;
    // With no thread to feed it, the Head gives no pose and alive() stays false.
    default:
      break;
  }
  return HeadOwner(std::move(head));
}

uint64_t Head::elapsed_ns() { return since(io.clock->now_ns(), start); }

// The filters restart even when the mode stays the same.
void Head::set_follow(bool follow) {
  tracker.with([&](HeadTracker& t) {
    t.anchor.mode = follow ? vorta::anchor::Mode::Follow : vorta::anchor::Mode::Hold;
    t.anchor.filter_reset();
  });
}

std::optional<std::string> Head::read_memory(const std::string& key) {
  if (!memory_dir) return std::nullopt;
  auto kept = read_memory_file(*memory_dir, key);
  // Recorded for save_memory, which must not write over a file that could not be read.
  memory_may_save.store(kept.may_save);
  return std::move(kept.value);
}

base::Kept<std::string> read_memory_file(const std::filesystem::path& dir, std::string_view key) {
  return base::load_kept_file<std::string>(
      usb::memory_file_name(dir, key), kMaxMemoryFile,
      [](std::string_view text) -> std::optional<std::string> {
        // Parsing serves only as a check; the text itself is kept, for restore to read.
        if (!vorta::bias::parse_memory(text)) return std::nullopt;
        return std::string(text);
      },
      "no es una memoria del giróscopo");
}

// Each lock is released before the next is taken, and the file is written with none held, so a
// slow disk does not hold up display_pose.
void Head::save_memory() {
  const auto key = device_key.with([](const std::optional<std::string>& k) { return k; });
  if (!key || !memory_dir || !memory_may_save.load()) return;
  const auto text = tracker.with([](HeadTracker& t) { return t.tracker.bias.memory(); });
  if (!text) return;
  (void)base::write_file_atomic(usb::memory_file_name(*memory_dir, *key), *text);
}

std::optional<Head::Angles> Head::display_pose() {
  const uint64_t t = elapsed_ns();
  // The exchange stores this call's time and returns the previous one in a single step, so dt
  // spans two calls. The first call has no predecessor and assumes a 60 Hz frame.
  const uint64_t old = last_display_ns.exchange(t);
  float dt = 1.0f / 60.0f;
  if (old != 0) {
    dt = static_cast<float>(static_cast<double>(since(t, old)) / 1e9);
    // Two calls at the same instant give 0.0001 s instead of 0, and a return after 3 s gives 0.1
    // s, so the anchor's step stays within bounds.
    dt = base::fmin(base::fmax(dt, 1e-4f), 0.1f);
  }
  const auto age_ns = static_cast<float>(since(t, last_sample_ns.load()));
  // The age passed on is capped too: a sample 8 ms old gives 0.008, and one from 2 s ago gives
  // 0.1.
  const float age = base::fmin(age_ns / 1e9f, 0.1f);
  return tracker.with([&](HeadTracker& ht) -> std::optional<Angles> {
    if (!ht.last_pose) return std::nullopt;
    return ht.anchor.step(*ht.last_pose, dt, kLead, age);
  });
}

bool Head::alive() {
  const uint64_t last = last_sample_ns.load();
  // Zero means no sample yet, which would otherwise look fresh during the first half second. A
  // sample stamped at 4.0 s counts until just before 4.5 s.
  return last != 0 && since(elapsed_ns(), last) < kAliveNs;
}

std::optional<Head::Focal> Head::focal() {
  // The copy is made under the lock; a reference would be read after its release.
  return focal_lengths.with([](const std::optional<Focal>& f) { return f; });
}

void Head::recenter() {
  tracker.with([](HeadTracker& t) { t.recenter(); });
}

std::optional<vorta::fusion::Pose> Head::last_pose() {
  return tracker.with([](HeadTracker& t) { return t.last_pose; });
}

}  // namespace quon_io::head
