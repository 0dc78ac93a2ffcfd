/*
 * Backs the Bus, UsbHandle and HidDevice interfaces with libusb and hidapi, turning their C
 * results into the program's own statuses, descriptors and errors. backend() hands out one
 * SystemBackend; its open_bus creates a libusb context with a device list, and a bus opens a
 * device into a handle with one interface claimed. Bus and handles share the context by reference
 * count, so it ends with the last of them. Each C object goes into an owning wrapper soon after it
 * is obtained, and members are ordered so that devices and lists are freed before the context.
 */
#include "quon_io/usb/system.hpp"

#include <hidapi.h>
#include <libusb.h>

#include <climits>
#include <cwchar>

#include "base/unique.hpp"

namespace quon_io::usb::system {
namespace {

// Codes without a case of their own, such as a stalled pipe, become Other; failure_of still keeps
// their libusb text.
UsbStatus status_of(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return UsbStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbStatus::Timeout;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbStatus::Interrupted;
    case LIBUSB_ERROR_INVALID_PARAM:
      return UsbStatus::InvalidParam;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbStatus::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbStatus::NotFound;
    default:
      return UsbStatus::Other;
  }
}

UsbFailure failure_of(int code) { return {status_of(code), libusb_strerror(code)}; }

// One libusb context, shared by a device list and the handles opened from it.
using Context = base::Unique<libusb_context, libusb_exit>;
using ConfigDescriptor = base::Unique<libusb_config_descriptor, libusb_free_config_descriptor>;

// Flattens the interface tree, so an interface with two alternate settings gives two entries with
// the same interface_number. Everything is copied, and the caller may free the descriptor
// afterwards.
Configuration convert(const libusb_config_descriptor& c) {
  Configuration out;
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = itf.altsetting[a];
      AltSetting s{d.bInterfaceNumber, d.bInterfaceClass, d.bInterfaceSubClass, {}};
      s.endpoints.reserve(d.bNumEndpoints);
      for (int e = 0; e < d.bNumEndpoints; ++e)
        s.endpoints.push_back({d.endpoint[e].bEndpointAddress, d.endpoint[e].bmAttributes});
      out.push_back(std::move(s));
    }
  }
  return out;
}

Transfer transfer(libusb_device_handle* h, uint8_t endpoint, bool interrupt, uint8_t* data, size_t size,
                  unsigned timeout_ms) {
  // libusb takes the length as an int. A longer buffer is cut to INT_MAX, and the caller learns
  // the real count from transferred.
  const int len = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  int moved = 0;
  const int rc = interrupt ? libusb_interrupt_transfer(h, endpoint, data, len, &moved, timeout_ms)
                           : libusb_bulk_transfer(h, endpoint, data, len, &moved, timeout_ms);
  Transfer t;
  t.status = status_of(rc);
  // Filled in whatever the status, because a transfer that timed out may already have moved some
  // bytes.
  t.transferred = moved > 0 ? static_cast<size_t>(moved) : 0;
  if (rc < 0) t.text = libusb_strerror(rc);
  return t;
}

class LibusbHandle final : public UsbHandle {
 public:
  LibusbHandle(std::shared_ptr<Context> ctx, libusb_device_handle* h) : ctx_(std::move(ctx)), h_(h) {}
  // The body runs before the members are destroyed, so interfaces are released while the device is
  // still open; h_ then closes it.
  ~LibusbHandle() override {
    {
      std::lock_guard lock(mu_);
      for (uint8_t i : claimed_) libusb_release_interface(h_.get(), i);
    }
  }
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  std::optional<UsbFailure> claim(uint8_t interface) {
    std::lock_guard lock(mu_);
    const int rc = libusb_claim_interface(h_.get(), interface);
    if (rc < 0) return failure_of(rc);
    // Recorded only after the claim succeeded, so the destructor never releases an interface this
    // handle did not get.
    claimed_.push_back(interface);
    return std::nullopt;
  }

  Transfer read(uint8_t endpoint, bool interrupt, std::span<uint8_t> buffer, unsigned timeout_ms) override {
    return transfer(h_.get(), endpoint, interrupt, buffer.data(), buffer.size(), timeout_ms);
  }
  Transfer write(uint8_t endpoint, bool interrupt, std::span<const uint8_t> bytes, unsigned timeout_ms) override {
    // libusb takes a mutable pointer for both directions; an OUT transfer only reads the bytes.
    return transfer(h_.get(), endpoint, interrupt, const_cast<uint8_t*>(bytes.data()), bytes.size(), timeout_ms);
  }

 private:
  std::shared_ptr<Context> ctx_;  // released after the handle is closed
  base::Unique<libusb_device_handle, libusb_close> h_;
  // Guards claimed_ only. Transfers do not take it, so a read waiting out its time-out does not
  // hold up a write from another thread.
  std::mutex mu_;
  std::vector<uint8_t> claimed_;
};

class LibusbBus final : public Bus {
 public:
  LibusbBus(std::shared_ptr<Context> ctx, libusb_device** list, size_t count)
      : ctx_(std::move(ctx)), list_(list), count_(count) {}
  LibusbBus(const LibusbBus&) = delete;
  LibusbBus& operator=(const LibusbBus&) = delete;

  size_t size() const override { return count_; }

  std::optional<vorta::profiles::UsbIds> ids(size_t device) override {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list_.get()[device], &d) < 0) return std::nullopt;
    return vorta::profiles::UsbIds{d.idVendor, d.idProduct};
  }

  std::optional<Configuration> active_configuration(size_t device) override {
    libusb_config_descriptor* c = nullptr;
    // Fails for a device in the unconfigured state, which then reads as having no active
    // configuration.
    const int rc = libusb_get_active_config_descriptor(list_.get()[device], &c);
    const ConfigDescriptor held{c};
    if (rc < 0 || c == nullptr) return std::nullopt;
    return convert(*c);
  }

  std::optional<Configuration> configuration(size_t device, uint8_t index) override {
    libusb_config_descriptor* c = nullptr;
    // The index counts configurations from 0; it is not the bConfigurationValue that the device
    // reports.
    const int rc = libusb_get_config_descriptor(list_.get()[device], index, &c);
    const ConfigDescriptor held{c};
    if (rc < 0 || c == nullptr) return std::nullopt;
    return convert(*c);
  }

  std::expected<std::unique_ptr<UsbHandle>, UsbFailure> open(size_t device, uint8_t interface) override {
    libusb_device_handle* h = nullptr;
    const int rc = libusb_open(list_.get()[device], &h);
    if (rc < 0) return std::unexpected(failure_of(rc));
    libusb_set_auto_detach_kernel_driver(h, 1);  // not every platform can; the claim says whether it worked
    // From here the handle owns h. If the claim fails, its destructor closes the device and, with
    // claimed_ still empty, releases nothing.
    auto handle = std::make_unique<LibusbHandle>(ctx_, h);
    if (auto f = handle->claim(interface)) return std::unexpected(std::move(*f));  // the handle closes
    return handle;
  }

 private:
  std::shared_ptr<Context> ctx_;
  // The 1 also drops the list's reference on each device. An open handle holds a reference of its
  // own, so it outlives the list.
  base::Unique<libusb_device*, [](libusb_device** list) { libusb_free_device_list(list, 1); }> list_;
  size_t count_;
};

// A null device asks hidapi for its global error, the only one there is when opening failed. The
// fixed word stands in when there is no readable text, so the message is not empty.
std::string hid_error_text(hid_device* dev) {
  if (auto t = utf8_of(::hid_error(dev)); t && !t->empty()) return *t;
  return "hidapi";
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  base::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) override {
    const int n = ::hid_read_timeout(dev_.get(), buffer.data(), buffer.size(), timeout_ms);
    if (n < 0) return base::fail(base::ErrorKind::Io, hid_error_text(dev_.get()));
    return static_cast<size_t>(n);
  }

  bool write(std::span<const uint8_t> bytes) override {
    return ::hid_write(dev_.get(), bytes.data(), bytes.size()) >= 0;
  }

 private:
  base::Unique<hid_device, ::hid_close> dev_;
};

class SystemBackend final : public Backend {
 public:
  std::expected<std::unique_ptr<Bus>, UsbFailure> open_bus() override {
    libusb_context* c = nullptr;
    const int rc = libusb_init(&c);
    if (rc < 0) return std::unexpected(failure_of(rc));
    auto ctx = std::make_shared<Context>(c);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(c, &list);
    // A negative count is itself a libusb error code. Returning here drops ctx, which shuts the
    // new context down; a count of 0 is a valid, empty bus.
    if (n < 0) return std::unexpected(failure_of(static_cast<int>(n)));
    return std::make_unique<LibusbBus>(std::move(ctx), list, static_cast<size_t>(n));
  }

  bool hid_init() override { return ::hid_init() == 0; }

  std::optional<std::vector<HidInfo>> hid_enumerate() override {
    // Vendor 0 and product 0 match every device. The list is freed on return, so path and serial
    // are copied into strings of their own.
    const base::Unique<hid_device_info, ::hid_free_enumeration> all{::hid_enumerate(0, 0)};
    std::vector<HidInfo> out;
    for (const hid_device_info* d = all.get(); d != nullptr; d = d->next) {
      HidInfo info;
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.interface_number = d->interface_number;
      info.path = d->path != nullptr ? d->path : "";
      info.serial = utf8_of(d->serial_number);
      out.push_back(std::move(info));
    }
    return out;
  }

  base::Result<std::unique_ptr<HidDevice>> hid_open(const std::string& path) override {
    hid_device* dev = ::hid_open_path(path.c_str());
    if (dev == nullptr) return base::fail(base::ErrorKind::Io, hid_error_text(nullptr));
    return std::make_unique<HidapiDevice>(dev);
  }
};

}  // namespace

// Null gives none, while an empty string gives an empty text. One bad value discards the whole
// string, so a caller never gets a shortened serial.
std::optional<std::string> utf8_of(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    // The unsigned cast turns a negative wchar_t into a huge value, which the range test below
    // rejects.
    const auto c = static_cast<uint32_t>(*p);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes: U+00E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes: U+20AC gives E2 for its top four bits, then 82 and AC for six bits each.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Four bytes: U+1F600 gives F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

Backend& backend() {
  static SystemBackend* b = new SystemBackend();  // never destroyed: detached threads may still use it
  return *b;
}

}  // namespace quon_io::usb::system
