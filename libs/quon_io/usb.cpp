/*
 * Finds supported glasses on the USB bus, chooses an interface and endpoints on them, and carries
 * reads and writes over either hidapi or libusb. find and open_port both walk the bus and read a
 * configuration; open_port passes it to choose_interface, whose class code then decides which of
 * the two kinds of Port is built. The HID side shares one HidInstance per backend, and its device
 * list is refreshed and scanned under its mutex. After opening, Port::read and Port::write hide
 * the differences between the two layers.
 */
#include "quon_io/usb.hpp"

#include <climits>

#include "quon_io/usb/system.hpp"
#include "vorta/hid/session.hpp"

namespace quon_io::usb {

// Stops the build here if a change to Port's read or write no longer fits what the HID session
// expects of a port.
static_assert(vorta::hid::session::HidPort<Port>);

namespace {

using vorta::profiles::InterfaceClass;
using vorta::profiles::kUnknown;

// The active configuration, else configuration 0.
std::optional<Configuration> read_configuration(Bus& bus, size_t device) {
  if (auto c = bus.active_configuration(device)) return c;
  return bus.configuration(device, 0);
}

// Refreshes the instance's list; a failed refresh keeps the last one. The caller holds `hid.mu`.
void refresh(Backend& backend, HidInstance& hid) {
  // A stale list can still hold the wanted entry, so a failed refresh is not reported. If no
  // refresh has ever worked, the list is simply empty.
  if (auto list = backend.hid_enumerate()) hid.devices = std::move(*list);
}

// The direction is one bit of the endpoint address: 0x81 is IN and 0x01 is OUT.
bool is_in(uint8_t address) { return (address & kDirectionIn) != 0; }
bool is_interrupt(const EndpointDesc& e) { return (e.attributes & kTransferTypeMask) == kTransferInterrupt; }

// The endpoints of one setting: the last IN endpoint and the first OUT endpoint. None without an IN endpoint.
std::optional<Choice> pick(const AltSetting& s) {
  // With 0x83, 0x03, 0x84 and 0x04 in that order, the result is IN 0x84 and OUT 0x03. Both
  // pointers refer into the setting, so only copied values go into the result.
  const EndpointDesc* in = nullptr;
  const EndpointDesc* out = nullptr;
  for (const auto& e : s.endpoints) {
    if (is_in(e.address))
      in = &e;
    else if (out == nullptr)
      out = &e;
  }
  if (in == nullptr) return std::nullopt;
  Choice c;
  c.interface = s.interface_number;
  c.class_code = s.class_code;
  c.in_endpoint = in->address;
  c.interrupt = is_interrupt(*in);
  c.has_out = out != nullptr;
  c.out_endpoint = out != nullptr ? out->address : 0;
  return c;
}

// Milliseconds of a time-out: whole seconds × 1000 + nanoseconds ÷ 1,000,000; negative counts as 0.
int64_t to_ms(std::chrono::nanoseconds timeout) {
  const int64_t ns = timeout.count();
  return ns > 0 ? ns / 1'000'000 : 0;
}

// The caller passes the noun with its article, and the tests compare the finished sentence.
base::Error interface_not_found(std::string_view what) {
  return base::Error{base::ErrorKind::NotFound, std::string("no encontré ").append(what)};
}

constexpr unsigned kWriteTimeoutMs = 1000;

}  // namespace

// Closed tells the caller that the device has gone, while Io covers the remaining failures.
base::Error usb_error(const UsbFailure& failure) {
  const bool gone = failure.status == UsbStatus::NoDevice || failure.status == UsbStatus::NotFound;
  return base::Error{gone ? base::ErrorKind::Closed : base::ErrorKind::Io, failure.text};
}

Backend& system_backend() { return system::backend(); }

// The outcome of the first start is kept, good or bad: after a failed hid_init, later calls return
// null without trying again. The backend owns the instance, so callers must not delete it.
HidInstance* Backend::hid() {
  std::call_once(hid_once_, [this] {
    if (hid_init()) hid_ = std::make_unique<HidInstance>();
  });
  return hid_.get();
}

std::optional<FoundDevice> find(Backend& backend) {
  auto bus = backend.open_bus();
  if (!bus) return std::nullopt;
  std::optional<FoundDevice> found;
  for (size_t i = 0; i < (*bus)->size() && !found; ++i) {
    const auto ids = (*bus)->ids(i);
    if (!ids) continue;
    // Stays empty when no configuration can be read, and the model then depends on the ids alone.
    std::vector<InterfaceClass> classes;
    if (const auto config = read_configuration(**bus, i)) {
      classes.reserve(config->size());
      for (const auto& s : *config) classes.push_back({s.class_code, s.subclass});
    }
    const auto model = vorta::profiles::identify(ids->vendor_id, ids->product_id, classes);
    if (model != kUnknown) found = FoundDevice{std::nullopt, ids->vendor_id, ids->product_id, model};
  }
  // Leaving here also means that the HID layer is not started when there are no glasses.
  if (!found) return std::nullopt;

  if (HidInstance* hid = backend.hid()) {
    std::lock_guard lock(hid->mu);
    refresh(backend, *hid);
    for (const auto& e : hid->devices) {
      if (e.vendor_id != found->vendor_id || e.product_id != found->product_id) continue;
      if (e.serial && !e.serial->empty()) found->serial = *e.serial;
      // The first entry with the ids settles it, even if it has no serial.
      break;
    }
  }
  return found;
}

// Applies one of three rules: wanted endpoints first, then a fixed interface number, then the HID
// class. A rule that finds nothing does not fall through to the next, and for_mcu matters only to
// the class rule.
std::optional<Choice> choose_interface(const Configuration& settings, std::span<const uint8_t> endpoints,
                                       int32_t interface, bool for_mcu) {
  if (!endpoints.empty()) {
    // The wanted list is the outer loop, so its order outranks the order of the settings.
    for (uint8_t wanted : endpoints) {
      for (const auto& s : settings) {
        for (const auto& e : s.endpoints) {
          if (!is_in(e.address) || e.address != wanted) continue;
          auto c = pick(s);  // has an IN endpoint: this one
          // pick reports the last IN endpoint, which may be another one. For a wanted 0x82 beside
          // a later 0x83, both the address and the transfer type have to be replaced.
          c->in_endpoint = wanted;
          c->interrupt = is_interrupt(e);
          return c;
        }
      }
    }
    return std::nullopt;
  }
  if (interface >= 0) {
    for (const auto& s : settings) {
      if (s.interface_number == interface) return pick(s);  // later settings of the number are not tried
    }
    return std::nullopt;
  }
  for (const auto& s : settings) {
    if (s.class_code != kClassHid) continue;
    const auto c = pick(s);
    if (c && (!for_mcu || c->has_out)) return c;
  }
  return std::nullopt;
}

Port::Port(Hid hid) : v_(std::move(hid)) {}
Port::Port(Usb usb) : v_(std::move(usb)) {}

// A read that times out succeeds with a count, usually 0, so an error means that the transfer
// itself failed. Both branches wait at least 1 ms and cap the time at what their layer's type can
// hold.
base::Result<size_t> Port::read(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout) {
  const int64_t ms = to_ms(timeout);
  if (auto* h = std::get_if<Hid>(&v_)) {
    const int wait = static_cast<int>(ms < 1 ? 1 : (ms > INT_MAX ? INT_MAX : ms));
    return h->device->read(buffer, wait);
  }
  auto& u = std::get<Usb>(v_);
  if (!is_in(u.in_endpoint))
    return std::unexpected(usb_error({UsbStatus::InvalidParam, std::string(kInvalidParamText)}));
  // libusb reads a time-out of 0 as "wait for ever": a deadline with less than 1 ms left waits 1 ms.
  const auto wait = static_cast<unsigned>(ms < 1 ? 1 : (ms > UINT_MAX ? UINT_MAX : ms));
  const Transfer t = u.handle->read(u.in_endpoint, u.interrupt, buffer, wait);
  switch (t.status) {
    case UsbStatus::Ok:
      return t.transferred;
    case UsbStatus::Timeout:
      // For an interrupt endpoint the count of a timed-out transfer is dropped: 12 bytes moved are
      // reported as 0, where a bulk read reports 12.
      return u.interrupt ? 0 : t.transferred;
    case UsbStatus::Interrupted:
      if (t.transferred > 0) return t.transferred;
      break;
    default:
      break;
  }
  return std::unexpected(usb_error({t.status, t.text}));
}

bool Port::write(std::span<const uint8_t> bytes) {
  if (auto* h = std::get_if<Hid>(&v_)) {
    // Clearing drops the previous report but keeps the memory, so repeated writes of ordinary size
    // need no new allocation.
    h->write_buffer.clear();
    h->write_buffer.push_back(0);  // report id
    h->write_buffer.insert(h->write_buffer.end(), bytes.begin(), bytes.end());
    return h->device->write(h->write_buffer);
  }
  auto& u = std::get<Usb>(v_);
  if (!u.has_out || is_in(u.out_endpoint)) return false;
  const Transfer t = u.handle->write(u.out_endpoint, u.interrupt, bytes, kWriteTimeoutMs);
  switch (t.status) {
    case UsbStatus::Ok:
      return true;
    case UsbStatus::Interrupted:
      return t.transferred > 0;
    case UsbStatus::Timeout:
      // A partial bulk write counts as sent; a partial interrupt write does not.
      return !u.interrupt && t.transferred > 0;
    default:
      return false;
  }
}

// Looks up the device, its configuration and the interface before opening anything on it, and a
// failure in those steps gives the same NotFound error. If two devices share the ids, the first in
// bus order is used.
base::Result<Port> open_port(uint16_t vendor_id, uint16_t product_id, std::span<const uint8_t> endpoints,
                             int32_t interface, bool for_mcu, Backend& backend) {
  auto bus = backend.open_bus();
  if (!bus) return std::unexpected(interface_not_found("la interfaz"));
  std::optional<size_t> device;
  for (size_t i = 0; i < (*bus)->size(); ++i) {
    const auto ids = (*bus)->ids(i);
    if (ids && ids->vendor_id == vendor_id && ids->product_id == product_id) {
      device = i;
      break;
    }
  }
  if (!device) return std::unexpected(interface_not_found("la interfaz"));
  const auto config = read_configuration(**bus, *device);
  if (!config) return std::unexpected(interface_not_found("la interfaz"));
  const auto choice = choose_interface(*config, endpoints, interface, for_mcu);
  if (!choice) return std::unexpected(interface_not_found("la interfaz"));

  if (choice->class_code == kClassHid) {
    HidInstance* hid = backend.hid();
    if (hid == nullptr) return std::unexpected(interface_not_found("hidapi"));
    // Held until the device is open, because the loop reads entries of a list that another refresh
    // would replace.
    std::lock_guard lock(hid->mu);
    refresh(backend, *hid);
    for (const auto& e : hid->devices) {
      if (e.vendor_id != vendor_id || e.product_id != product_id || e.interface_number != choice->interface) continue;
      auto dev = backend.hid_open(e.path);
      if (!dev) return std::unexpected(dev.error());
      Port::Hid h{std::move(*dev), {}};
      // Room for the report id and 64 bytes of data before the buffer has to grow.
      h.write_buffer.reserve(65);
      return Port(std::move(h));
    }
    return std::unexpected(interface_not_found("la interfaz HID"));
  }

  auto handle = (*bus)->open(*device, choice->interface);
  if (!handle) return std::unexpected(usb_error(handle.error()));
  return Port(Port::Usb{std::move(*handle), choice->interface, choice->in_endpoint, choice->interrupt, choice->has_out,
                        choice->out_endpoint});
}

// Compares character ranges directly, so the result does not depend on the locale and bytes above
// 127 are dropped. "AB-12:cd" becomes "sesgo-AB12cd.txt". Without separators or dots from the key,
// the file stays directly inside dir.
std::filesystem::path memory_file_name(const std::filesystem::path& dir, std::string_view key) {
  std::string name = "sesgo-";
  for (char c : key) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) name.push_back(c);
  }
  name += ".txt";
  return dir / name;
}

}  // namespace quon_io::usb
