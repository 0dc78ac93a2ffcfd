#pragma once
// Finding the glasses on the USB bus and opening the interface over which HID commands are written and IMU
// reports are read. The rules (which device, which interface, which endpoints, how a transfer's outcome reads)
// live here; the bus itself is reached through a `Backend`, which is libusb and hidapi in the application
// (usb/system.hpp) and a scripted tree of descriptors in tests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "vorta/profiles.hpp"

namespace quon_io::usb {

inline constexpr uint8_t kClassHid = 3;
inline constexpr uint8_t kTransferTypeMask = 0x03;
inline constexpr uint8_t kTransferInterrupt = 0x03;
inline constexpr uint8_t kDirectionIn = 0x80;

// --- Descriptors, as the bus reports them. ---

struct EndpointDesc {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bmAttributes; bits 0 to 1 are the transfer type
};

// One alternate setting of one interface.
struct AltSetting {
  uint8_t interface_number = 0;
  uint8_t class_code = 0;
  uint8_t subclass = 0;
  std::vector<EndpointDesc> endpoints;  // descriptor order
};

// Every alternate setting of every interface of one configuration, in descriptor order.
using Configuration = std::vector<AltSetting>;

// --- The bus behind the rules. ---

// How a libusb call ended.
enum class UsbStatus : uint8_t { Ok, Timeout, Interrupted, InvalidParam, NoDevice, NotFound, Other };

struct UsbFailure {
  UsbStatus status = UsbStatus::Other;
  std::string text;  // libusb's description of the error
};

// libusb's own description of the invalid-parameter error.
inline constexpr std::string_view kInvalidParamText = "Invalid parameter";

// An I/O error from a libusb failure: no-device and not-found read as the device having gone (Closed), the
// rest as Io.
base::Error usb_error(const UsbFailure& failure);

struct Transfer {
  UsbStatus status = UsbStatus::Ok;
  size_t transferred = 0;
  std::string text;  // the error's description when status is not Ok
};

// An opened device with one claimed interface. Destroying it releases the interface and closes the device.
class UsbHandle {
 public:
  virtual ~UsbHandle() = default;
  // An interrupt or bulk transfer; `timeout_ms` is never 0 (libusb reads 0 as "wait for ever").
  virtual Transfer read(uint8_t endpoint, bool interrupt, std::span<uint8_t> buffer, unsigned timeout_ms) = 0;
  virtual Transfer write(uint8_t endpoint, bool interrupt, std::span<const uint8_t> bytes, unsigned timeout_ms) = 0;
};

// One look at the bus (a libusb context and its device list); devices are numbered in list order.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual size_t size() const = 0;
  // The ids of the device descriptor; none when it cannot be read.
  virtual std::optional<vorta::profiles::UsbIds> ids(size_t device) = 0;
  virtual std::optional<Configuration> active_configuration(size_t device) = 0;
  virtual std::optional<Configuration> configuration(size_t device, uint8_t index) = 0;
  // Opens the device, lets libusb detach a kernel driver, claims the interface. The handle keeps the bus's
  // context alive after the Bus is gone.
  virtual std::expected<std::unique_ptr<UsbHandle>, UsbFailure> open(size_t device, uint8_t interface) = 0;
};

// One device of the HID layer's list.
struct HidInfo {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  int interface_number = -1;
  std::string path;
  std::optional<std::string> serial;  // as UTF-8; none when the device has none or it is not valid text
};

// An opened HID device. Destroying it closes the device.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // One report into `buffer`: its length, 0 when nothing came within `timeout_ms` (at least 1), or the error.
  virtual base::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) = 0;
  // The report-id byte first, then the report; true when the device took it.
  virtual bool write(std::span<const uint8_t> bytes) = 0;
};

// The process-wide HID instance: created once on first use, then kept; every use holds `mu`.
struct HidInstance {
  std::mutex mu;
  std::vector<HidInfo> devices;  // the list of the last successful refresh
};

class Backend {
 public:
  virtual ~Backend() = default;

  // A fresh libusb context and device list; the failure of either is the error.
  virtual std::expected<std::unique_ptr<Bus>, UsbFailure> open_bus() = 0;

  // Creates the HID layer; called once, through hid().
  virtual bool hid_init() = 0;
  // The HID layer's device list; none when listing failed. Called with the instance's mutex held.
  virtual std::optional<std::vector<HidInfo>> hid_enumerate() = 0;
  // Opens a device of the list by its path. Called with the instance's mutex held.
  virtual base::Result<std::unique_ptr<HidDevice>> hid_open(const std::string& path) = 0;

  // The HID instance, created on the first call; none when its creation failed (and then on every call).
  HidInstance* hid();

 private:
  std::once_flag hid_once_;
  std::unique_ptr<HidInstance> hid_;
};

// The libusb and hidapi of this machine; lives for the whole process.
Backend& system_backend();

// --- Discovery. ---

struct FoundDevice {
  std::optional<std::string> serial;  // the device key
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  vorta::profiles::Model model = vorta::profiles::kUnknown;  // never kUnknown in an answer
};

// The first supported pair of glasses on the bus, with its serial number from the HID layer. Every failure
// makes a device invisible or leaves the serial absent; it never reports an error.
std::optional<FoundDevice> find(Backend& backend = system_backend());

// --- The port. ---

// The interface and endpoints open_port settles on.
struct Choice {
  uint8_t interface = 0;
  uint8_t class_code = 0;
  uint8_t in_endpoint = 0;
  bool interrupt = false;
  bool has_out = false;
  uint8_t out_endpoint = 0;
};

// The interface rule of open_port over one configuration: by wanted IN endpoint, else by interface number
// (when >= 0), else the first HID setting with an IN endpoint (and an OUT one `for_mcu`).
std::optional<Choice> choose_interface(const Configuration& settings, std::span<const uint8_t> endpoints,
                                       int32_t interface, bool for_mcu);

// An open interface of the glasses: through the HID layer or as a claimed libusb interface.
class Port {
 public:
  struct Hid {
    std::unique_ptr<HidDevice> device;
    std::vector<uint8_t> write_buffer;  // report-id byte and report, capacity 65
  };
  struct Usb {
    std::unique_ptr<UsbHandle> handle;
    uint8_t interface = 0;
    uint8_t in_endpoint = 0;  // bit 7 set
    bool interrupt = false;   // the IN endpoint is an interrupt endpoint; else bulk
    bool has_out = false;
    uint8_t out_endpoint = 0;  // meaningful only with has_out
  };

  explicit Port(Hid hid);
  explicit Port(Usb usb);

  // One report with a time-out: its length, 0 when nothing arrived, or an I/O error.
  base::Result<size_t> read(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout);
  // One packet; true when the device took it.
  bool write(std::span<const uint8_t> bytes);

  const std::variant<Hid, Usb>& kind() const { return v_; }

 private:
  std::variant<Hid, Usb> v_;
};

// Opens one interface of the first device with these ids. Errors: "no encontré la interfaz" (no device, no
// configuration, no interface matched), "no encontré hidapi", "no encontré la interfaz HID", the HID layer's
// open error, or libusb's open or claim error.
base::Result<Port> open_port(uint16_t vendor_id, uint16_t product_id, std::span<const uint8_t> endpoints,
                             int32_t interface, bool for_mcu, Backend& backend = system_backend());

// --- The gyro-bias memory file. ---

// dir / "sesgo-<key>.txt", keeping only the key's ASCII letters and digits: no device text reaches a path.
std::filesystem::path memory_file_name(const std::filesystem::path& dir, std::string_view key);

}  // namespace quon_io::usb
