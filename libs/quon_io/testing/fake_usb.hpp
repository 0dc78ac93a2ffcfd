#pragma once
// A USB bus for tests: a scripted tree of descriptors, libusb handles whose transfers are scripted and
// recorded, and HID devices played by test objects. Devices may leave and rejoin the bus while threads look.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/testing/fake_clock.hpp"
#include "quon_io/usb.hpp"

namespace quon_io::testing {

using Packet = std::vector<uint8_t>;

// The far end of one HID device.
class FakeHid {
 public:
  virtual ~FakeHid() = default;
  virtual base::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) = 0;
  // `bytes` as the HID layer gets them: the report-id byte, then the packet.
  virtual bool write(std::span<const uint8_t> bytes) = 0;
  // The port over it was closed.
  virtual void closed() {}
};

// One scripted read: a report, a length without data (0: nothing arrived), or an I/O error text.
using HidRead = std::variant<Packet, size_t, std::string>;

// A HID device that answers reads from a queue, and may queue replies to what is written. With a clock, a read
// that finds the queue empty lets the whole time-out pass and answers 0.
class ScriptedHid : public FakeHid {
 public:
  using Responder = std::function<std::vector<Packet>(std::span<const uint8_t> packet)>;

  explicit ScriptedHid(std::shared_ptr<base::testing::FakeClock> clock = nullptr) : clock_(std::move(clock)) {}

  void queue(HidRead r);
  // Called with every written packet (report-id byte removed); its answers are queued for reading.
  void respond(Responder r);
  void refuse_writes(bool refuse);

  std::vector<Packet> writes() const;   // as written, report-id byte first
  std::vector<Packet> packets() const;  // the same without the report-id byte
  std::vector<int> read_timeouts() const;
  int closes() const { return closes_.load(); }

  base::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) override;
  bool write(std::span<const uint8_t> bytes) override;
  void closed() override { ++closes_; }

 private:
  std::shared_ptr<base::testing::FakeClock> clock_;
  mutable std::mutex mu_;
  std::deque<HidRead> reads_;
  Responder responder_;
  bool refuse_ = false;
  std::vector<Packet> writes_;
  std::vector<int> timeouts_;
  std::atomic<int> closes_{0};
};

// The transfers of the libusb handle opened on one device: scripted outcomes, recorded calls.
struct UsbScript {
  struct Call {
    bool in = false;
    uint8_t endpoint = 0;
    bool interrupt = false;
    unsigned timeout_ms = 0;
    Packet bytes;  // written bytes (OUT)
  };
  std::mutex mu;
  std::deque<std::pair<usb::Transfer, Packet>> reads;  // outcome and the bytes it delivers
  std::deque<usb::Transfer> writes;                    // outcomes; Ok with every byte when empty
  std::vector<Call> calls;
  std::vector<uint8_t> claimed;
  int releases = 0;  // handles closed
};

struct FakeUsbDevice {
  std::optional<vorta::profiles::UsbIds> ids;  // none: the device descriptor cannot be read
  std::optional<usb::Configuration> active;
  std::optional<usb::Configuration> config0;
  std::optional<usb::UsbFailure> open_error;  // opening or claiming fails with it
  std::shared_ptr<UsbScript> usb = std::make_shared<UsbScript>();
  std::function<bool()> present;  // none: always on the bus
};

struct FakeHidEntry {
  usb::HidInfo info;
  std::shared_ptr<FakeHid> device;
  std::optional<std::string> open_error;
  std::function<bool()> present;  // none: always listed
};

// Set it up before threads use it; afterwards only `present` callbacks change what the bus shows.
class FakeBackend final : public usb::Backend {
 public:
  std::optional<usb::UsbFailure> bus_error;
  bool hid_available = true;
  bool hid_list_fails = false;
  std::vector<FakeUsbDevice> devices;
  std::vector<FakeHidEntry> hid_devices;

  std::atomic<int> bus_opens{0};
  std::atomic<int> hid_inits{0};
  std::atomic<int> hid_lists{0};
  std::atomic<int> hid_opens{0};

  std::expected<std::unique_ptr<usb::Bus>, usb::UsbFailure> open_bus() override;
  bool hid_init() override;
  std::optional<std::vector<usb::HidInfo>> hid_enumerate() override;
  base::Result<std::unique_ptr<usb::HidDevice>> hid_open(const std::string& path) override;
};

// An alternate setting of HID class (or `class_code`) with the given endpoints (address, bmAttributes).
usb::AltSetting setting(uint8_t interface, std::vector<usb::EndpointDesc> endpoints, uint8_t class_code = 3,
                        uint8_t subclass = 0);

// Glasses of HID family 1 on one HID interface: they answer the stream switch and the calibration reader's
// packets with command frames, and once the stream is on deliver one IMU report (level, at rest) per read,
// each moving the clock on by the report interval. A read with nothing to deliver lets its time-out pass.
class FakeAirGlasses final : public FakeHid {
 public:
  struct Options {
    std::string calibration;                     // the JSON handed to the calibration reader
    uint64_t report_interval_ns = 5'000'000;     // 200 Hz
    uint64_t silent_after_stream_on_ns = 0;      // no report this long after the stream was switched on
    uint64_t unplug_after_reports = UINT64_MAX;  // they leave the bus after this many reports since plugged in
    uint64_t hold_at_report = 0;                 // the read of this report (counting from 1) waits for release()
  };

  FakeAirGlasses(std::shared_ptr<base::testing::FakeClock> clock, Options options);

  bool plugged() const { return plugged_.load(); }
  // Back on the bus as a fresh device (stream off, nothing queued).
  void plug();

  // Called before each report is delivered, with its number (from 1); the test's own checks go here.
  void before_report(std::function<void(uint64_t)> hook);
  // Blocks until the held read is reached (false on a real-time limit), and lets it go.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void release();

  int length_requests() const;                    // calibration length packets
  std::vector<uint64_t> stream_on_times() const;  // clock readings of every stream-on packet
  int stream_off_writes() const;
  uint64_t reports() const;
  int closes() const { return closes_.load(); }

  base::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) override;
  bool write(std::span<const uint8_t> bytes) override;
  void closed() override { ++closes_; }

 private:
  std::shared_ptr<base::testing::FakeClock> clock_;
  Options opt_;
  std::atomic<bool> plugged_{true};
  std::atomic<int> closes_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> replies_;
  bool streaming_ = false;
  uint64_t streaming_since_ = 0;
  size_t calibration_sent_ = 0;
  int length_requests_ = 0;
  int stream_off_writes_ = 0;
  std::vector<uint64_t> stream_on_times_;
  uint64_t reports_ = 0;
  uint64_t reports_since_plug_ = 0;
  bool held_ = false;
  bool released_ = false;
  std::function<void(uint64_t)> before_report_;
};

// A libusb handle over a script (claiming `interface`), and a HID device over a far end, for ports built by hand.
std::unique_ptr<usb::UsbHandle> fake_usb_handle(std::shared_ptr<UsbScript> script, uint8_t interface);
std::unique_ptr<usb::HidDevice> fake_hid_device(std::shared_ptr<FakeHid> far);

// Redirects a file descriptor (1 or 2) into a temporary file for the life of the object.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written to the descriptor so far.
  std::string text() const;

 private:
  int fd_;          // the redirected descriptor; not owned
  base::Fd saved_;  // what `fd_` was, put back at the end
  base::Fd file_;   // the capture
};

// Polls `done` in real time until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quon_io::testing
