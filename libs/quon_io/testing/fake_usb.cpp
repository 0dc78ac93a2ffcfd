/*
 * Plays the USB and HID backend from memory. FakeBackend passes its device lists through their
 * presence callbacks and hands out either a FakeBus, whose handles share a UsbScript with the
 * test, or a FakeHidDevice that forwards to a FakeHid. Of the far ends, ScriptedHid replays queued
 * reads, while FakeAirGlasses answers command packets and streams reports, moving a fake clock on
 * as it is read. Scripts and far ends carry their own mutex, so a test can look at them while
 * other threads do transfers. CaptureFd and wait_until are separate helpers for captured output
 * and real-time waits.
 */
#include "quon_io/testing/fake_usb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/bytes.hpp"
#include "vorta/hid.hpp"
#include "vorta/testing/imu_reports.hpp"

namespace quon_io::testing {
namespace {

// Bytes beyond the buffer are lost, not kept for the next read: a 64-byte packet read into 16
// bytes returns 16 and drops 48.
size_t deliver(const Packet& p, std::span<uint8_t> buffer) {
  const size_t n = std::min(p.size(), buffer.size());
  std::copy_n(p.begin(), n, buffer.begin());
  return n;
}

class FakeUsbHandle final : public usb::UsbHandle {
 public:
  // Opening records the claim and destruction counts the release, so the size of `claimed` less
  // `releases` is the number of handles still open.
  FakeUsbHandle(std::shared_ptr<UsbScript> script, uint8_t interface) : s_(std::move(script)) {
    std::lock_guard lock(s_->mu);
    s_->claimed.push_back(interface);
  }
  ~FakeUsbHandle() override {
    std::lock_guard lock(s_->mu);
    ++s_->releases;
  }

  usb::Transfer read(uint8_t endpoint, bool interrupt, std::span<uint8_t> buffer, unsigned timeout_ms) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back({true, endpoint, interrupt, timeout_ms, {}});
    // Returned at once, without real waiting; the time-out asked for is only recorded.
    if (s_->reads.empty()) return {usb::UsbStatus::Timeout, 0, "Operation timed out"};
    auto [t, bytes] = std::move(s_->reads.front());
    s_->reads.pop_front();
    // The scripted outcome is returned as it stands, not worked out from the bytes copied, so a
    // script must set a matching count itself.
    deliver(bytes, buffer);
    return t;
  }

  usb::Transfer write(uint8_t endpoint, bool interrupt, std::span<const uint8_t> bytes, unsigned timeout_ms) override {
    std::lock_guard lock(s_->mu);
    // Recorded before the outcome is chosen, so failed writes show up in `calls` too.
    s_->calls.push_back({false, endpoint, interrupt, timeout_ms, Packet(bytes.begin(), bytes.end())});
    if (s_->writes.empty()) return {usb::UsbStatus::Ok, bytes.size(), ""};
    auto t = s_->writes.front();
    s_->writes.pop_front();
    return t;
  }

 private:
  std::shared_ptr<UsbScript> s_;
};

class FakeBus final : public usb::Bus {
 public:
  explicit FakeBus(std::vector<FakeUsbDevice> devices) : devices_(std::move(devices)) {}
  size_t size() const override { return devices_.size(); }
  std::optional<vorta::profiles::UsbIds> ids(size_t d) override { return devices_.at(d).ids; }
  std::optional<usb::Configuration> active_configuration(size_t d) override { return devices_.at(d).active; }
  std::optional<usb::Configuration> configuration(size_t d, uint8_t index) override {
    return index == 0 ? devices_.at(d).config0 : std::nullopt;
  }
  std::expected<std::unique_ptr<usb::UsbHandle>, usb::UsbFailure> open(size_t d, uint8_t interface) override {
    const auto& dev = devices_.at(d);
    // Fails before a handle exists, so the script records neither a claim nor a release.
    if (dev.open_error) return std::unexpected(*dev.open_error);
    return std::make_unique<FakeUsbHandle>(dev.usb, interface);
  }

 private:
  std::vector<FakeUsbDevice> devices_;
};

class FakeHidDevice final : public usb::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHid> far) : far_(std::move(far)) {}
  // Destroying the port is what counts as closing. The far end is shared and lives on, so it can
  // be opened again.
  ~FakeHidDevice() override { far_->closed(); }
  base::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) override {
    return far_->read(buffer, timeout_ms);
  }
  bool write(std::span<const uint8_t> bytes) override { return far_->write(bytes); }

 private:
  std::shared_ptr<FakeHid> far_;
};

}  // namespace

// --- ScriptedHid ---

void ScriptedHid::queue(HidRead r) {
  std::lock_guard lock(mu_);
  reads_.push_back(std::move(r));
}

void ScriptedHid::respond(Responder r) {
  std::lock_guard lock(mu_);
  responder_ = std::move(r);
}

void ScriptedHid::refuse_writes(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

std::vector<Packet> ScriptedHid::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<Packet> ScriptedHid::packets() const {
  std::lock_guard lock(mu_);
  std::vector<Packet> out;
  // Drops the report-id byte. An empty write stays as an empty packet, which keeps indexes equal
  // to those of writes() and avoids stepping past the end.
  for (const auto& w : writes_) out.emplace_back(w.begin() + (w.empty() ? 0 : 1), w.end());
  return out;
}

std::vector<int> ScriptedHid::read_timeouts() const {
  std::lock_guard lock(mu_);
  return timeouts_;
}

base::Result<size_t> ScriptedHid::read(std::span<uint8_t> buffer, int timeout_ms) {
  std::lock_guard lock(mu_);
  timeouts_.push_back(timeout_ms);
  if (reads_.empty()) {
    // A time-out of 20 ms moves the clock on by 20'000'000 ns. It must not be negative, as the
    // cast would turn it into a huge advance.
    if (clock_) clock_->advance_ns(static_cast<uint64_t>(timeout_ms) * 1'000'000);
    return size_t{0};
  }
  HidRead r = std::move(reads_.front());
  reads_.pop_front();
  // A packet is copied out; a bare length is returned with the buffer untouched; a text becomes an
  // I/O error.
  if (auto* p = std::get_if<Packet>(&r)) return deliver(*p, buffer);
  if (auto* n = std::get_if<size_t>(&r)) return *n;
  return base::fail(base::ErrorKind::Io, std::get<std::string>(r));
}

bool ScriptedHid::write(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Refused writes are recorded as well, but do not reach the responder.
  writes_.emplace_back(bytes.begin(), bytes.end());
  if (refuse_) return false;
  if (responder_ && !bytes.empty()) {
    // The responder runs with the mutex held, so it must not call this object's locking methods,
    // such as queue(). Its answers line up behind reads already queued.
    for (auto& reply : responder_(bytes.subspan(1))) reads_.push_back(std::move(reply));
  }
  return true;
}

// --- FakeBackend ---

std::expected<std::unique_ptr<usb::Bus>, usb::UsbFailure> FakeBackend::open_bus() {
  ++bus_opens;
  if (bus_error) return std::unexpected(*bus_error);
  // Bus indexes count only the devices present now, so they can differ from positions in
  // `devices`. The copies share their UsbScript, so transfers made through the bus remain visible
  // to the test.
  std::vector<FakeUsbDevice> present;
  for (const auto& d : devices)
    if (!d.present || d.present()) present.push_back(d);
  return std::make_unique<FakeBus>(std::move(present));
}

bool FakeBackend::hid_init() {
  ++hid_inits;
  return hid_available;
}

std::optional<std::vector<usb::HidInfo>> FakeBackend::hid_enumerate() {
  ++hid_lists;
  if (hid_list_fails) return std::nullopt;
  std::vector<usb::HidInfo> out;
  for (const auto& h : hid_devices)
    if (!h.present || h.present()) out.push_back(h.info);
  return out;
}

base::Result<std::unique_ptr<usb::HidDevice>> FakeBackend::hid_open(const std::string& path) {
  ++hid_opens;
  for (const auto& h : hid_devices) {
    // Presence is not asked here, so an entry that has left the list can still be opened by its
    // path.
    if (h.info.path != path) continue;
    if (h.open_error) return base::fail(base::ErrorKind::Io, *h.open_error);
    return std::make_unique<FakeHidDevice>(h.device);
  }
  return base::fail(base::ErrorKind::Io, "No such file or directory");
}

std::unique_ptr<usb::UsbHandle> fake_usb_handle(std::shared_ptr<UsbScript> script, uint8_t interface) {
  return std::make_unique<FakeUsbHandle>(std::move(script), interface);
}

std::unique_ptr<usb::HidDevice> fake_hid_device(std::shared_ptr<FakeHid> far) {
  return std::make_unique<FakeHidDevice>(std::move(far));
}

usb::AltSetting setting(uint8_t interface, std::vector<usb::EndpointDesc> endpoints, uint8_t class_code,
                        uint8_t subclass) {
  return usb::AltSetting{interface, class_code, subclass, std::move(endpoints)};
}

// --- FakeAirGlasses ---

FakeAirGlasses::FakeAirGlasses(std::shared_ptr<base::testing::FakeClock> clock, Options options)
    : clock_(std::move(clock)), opt_(std::move(options)) {}

// Only the per-plug state starts afresh; the total report count and the stream records run on. The
// flag goes up last because plugged() reads it without the lock, and must not show the device back
// before its state is reset.
void FakeAirGlasses::plug() {
  std::lock_guard lock(mu_);
  replies_.clear();
  streaming_ = false;
  reports_since_plug_ = 0;
  plugged_ = true;
}

void FakeAirGlasses::before_report(std::function<void(uint64_t)> hook) {
  std::lock_guard lock(mu_);
  before_report_ = std::move(hook);
}

bool FakeAirGlasses::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Neither `held_` nor `released_` is ever cleared: a release() that comes early lets the later
  // read straight through, and one object holds at most once.
  return cv_.wait_for(lock, limit, [&] { return held_; });
}

void FakeAirGlasses::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

int FakeAirGlasses::length_requests() const {
  std::lock_guard lock(mu_);
  return length_requests_;
}

std::vector<uint64_t> FakeAirGlasses::stream_on_times() const {
  std::lock_guard lock(mu_);
  return stream_on_times_;
}

int FakeAirGlasses::stream_off_writes() const {
  std::lock_guard lock(mu_);
  return stream_off_writes_;
}

uint64_t FakeAirGlasses::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool FakeAirGlasses::write(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (!plugged_) return false;
  if (bytes.size() < 9 || bytes[0] != 0 || bytes[1] != 0xAA) return true;  // not a command frame: ignored
  // Without the report-id byte, offsets here are one lower than in `bytes`.
  const auto packet = bytes.subspan(1);
  switch (packet[7]) {
    case 0x19:
      if (packet[8] == 1) {
        // Every stream-on packet is logged, but a repeat while streaming leaves the start time
        // alone and so does not prolong the silent period. No reply is queued, unlike for
        // stream-off.
        stream_on_times_.push_back(clock_->now_ns());
        if (!streaming_) {
          streaming_ = true;
          streaming_since_ = clock_->now_ns();
        }
      } else {
        streaming_ = false;
        ++stream_off_writes_;
        replies_.push_back(vorta::hid::command_frame(0x19));
      }
      break;
    case 0x14: {
      ++length_requests_;
      // A length request rewinds the calibration, so it can be read again from the start.
      calibration_sent_ = 0;
      uint8_t len[4];
      base::store_le(len, static_cast<uint32_t>(opt_.calibration.size()));
      replies_.push_back(vorta::hid::command_frame(0x14, len));
      break;
    }
    case 0x15: {
      // A calibration of 130 bytes goes out as 56, 56 and 18, then as empty payloads. The position
      // never passes the size, so the subtraction cannot wrap.
      const size_t n = std::min<size_t>(56, opt_.calibration.size() - calibration_sent_);
      const auto* p = reinterpret_cast<const uint8_t*>(opt_.calibration.data()) + calibration_sent_;
      calibration_sent_ += n;
      replies_.push_back(vorta::hid::command_frame(0x15, std::span<const uint8_t>(p, n)));
      break;
    }
    default:
      break;
  }
  return true;
}

base::Result<size_t> FakeAirGlasses::read(std::span<uint8_t> buffer, int timeout_ms) {
  std::unique_lock lock(mu_);
  if (!plugged_) return base::fail(base::ErrorKind::Io, "No such device");
  // Replies go ahead of reports, so a command's answer is not stuck behind the stream.
  if (!replies_.empty()) {
    const Packet p = std::move(replies_.front());
    replies_.pop_front();
    return deliver(p, buffer);
  }
  // During the silent period reads fall through to the end, where each moves the clock on by its
  // time-out and so brings the first report nearer.
  if (streaming_ && clock_->now_ns() >= streaming_since_ + opt_.silent_after_stream_on_ns) {
    const uint64_t n = ++reports_;
    // Called with the mutex held: the hook must not use locking methods such as reports(), though
    // plugged() and closes() are fine.
    if (before_report_) before_report_(n);
    if (n == opt_.hold_at_report) {
      held_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, so wait_held(), release() and writes from other threads can
      // get in meanwhile.
      cv_.wait(lock, [&] { return released_; });
    }
    // The time comes from the report number, not the clock: at 5 ms intervals report 1 carries
    // 1'005'000'000. It keeps rising after a replug because the total count does.
    const Packet r = vorta::testing::air_report(1'000'000'000 + n * opt_.report_interval_ns, 0, 1, 1, {0, 0, 0}, 1,
                                                1000, {0, 0, 1000});
    clock_->advance_ns(opt_.report_interval_ns);
    // The report that reaches the limit is still delivered; with a limit of 3, the fourth read
    // fails.
    if (++reports_since_plug_ >= opt_.unplug_after_reports) plugged_ = false;
    return deliver(r, buffer);
  }
  clock_->advance_ns(static_cast<uint64_t>(timeout_ms) * 1'000'000);
  return size_t{0};
}

// --- CaptureFd ---

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  // Text buffered earlier must go to the old target before the descriptor is switched.
  std::fflush(nullptr);
  char name[] = "/tmp/quon-capture-XXXXXX";
  // The name is unlinked straight after, so the file vanishes with its last descriptor and needs
  // no cleaning up.
  file_.reset(::mkostemp(name, O_CLOEXEC));
  if (!file_) std::abort();
  ::unlink(name);
  saved_.reset(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!saved_ || ::dup2(file_.get(), fd_) < 0) std::abort();
}

CaptureFd::~CaptureFd() {
  // Text still buffered belongs to the capture, so it is flushed before the old target is put
  // back.
  std::fflush(nullptr);
  ::dup2(saved_.get(), fd_);
}

std::string CaptureFd::text() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // Reading by position leaves the file offset alone. The redirected descriptor shares it, so a
    // plain read would move the place where the next output lands.
    const ssize_t n = ::pread(file_.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the limit, so it gets at least one try even when the limit is
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quon_io::testing
