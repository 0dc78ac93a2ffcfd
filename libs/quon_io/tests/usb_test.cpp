/*
 * Runs device search, port opening and port transfers against a scripted backend, then touches the
 * real libusb and hidapi once at the end. The find and open_port tests fill a FakeBackend with USB
 * devices and HID entries and look at what was chosen, claimed or reported. The transfer tests
 * mostly build a Port straight on a UsbScript, which supplies the outcomes and records the calls.
 * Error texts are compared exactly, so a change of wording in the library has to be made here too.
 */
#include "quon_io/usb.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "quon_io/testing/fake_usb.hpp"
#include "quon_io/usb/system.hpp"

namespace {

using namespace std::chrono_literals;
using quon_io::testing::FakeBackend;
using quon_io::testing::FakeHidEntry;
using quon_io::testing::FakeUsbDevice;
using quon_io::testing::ScriptedHid;
using quon_io::testing::setting;
using quon_io::usb::Configuration;
using quon_io::usb::Port;
using quon_io::usb::Transfer;
using quon_io::usb::UsbStatus;
using vorta::profiles::Model;
using vorta::profiles::UsbIds;
using Bytes = std::vector<uint8_t>;

// Transfer types as USB numbers them in the low two bits of an endpoint's attributes.
constexpr uint8_t kUsbInterrupt = 3;
constexpr uint8_t kBulk = 2;

// Without a third argument the device has a readable but empty configuration. Passing std::nullopt
// instead makes the active configuration unreadable, which is a different case for both find and
// open_port.
FakeUsbDevice device(uint16_t vendor, uint16_t product, std::optional<Configuration> config = Configuration{}) {
  FakeUsbDevice d;
  d.ids = UsbIds{vendor, product};
  d.active = std::move(config);
  return d;
}

// Gives the entry a ScriptedHid of its own, so a test can tell from the recorded writes which
// entry was opened.
FakeHidEntry hid_entry(uint16_t vendor, uint16_t product, int interface, std::string path,
                       std::optional<std::string> serial = std::nullopt) {
  FakeHidEntry e;
  e.info = {vendor, product, interface, std::move(path), std::move(serial)};
  e.device = std::make_shared<ScriptedHid>();
  return e;
}

// --- find ---

TEST(UsbFind, FirstRecognisedDeviceInListOrder) {
  FakeBackend b;
  FakeUsbDevice unreadable;  // no device descriptor: skipped
  // The 0x1234 device can be read but is not recognised. Both devices after it would be, so the
  // result shows that the search stops at the earlier one.
  b.devices = {unreadable, device(0x1234, 0x0001), device(0x04D2, 0x162B), device(0x3318, 0x0424)};
  const auto found = quon_io::usb::find(b);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model, Model::Rokid);
  EXPECT_EQ(found->vendor_id, 0x04D2);
  EXPECT_EQ(found->product_id, 0x162B);
  // The backend lists no HID entries here, and a missing serial does not stop the device from
  // being found.
  EXPECT_FALSE(found->serial);
}

// An unlisted product of a vendor with the interface fallback is recognised only when a configuration can be
// read: the active one, else configuration 0.
TEST(UsbFind, InterfaceFallbackNeedsAReadableConfiguration) {
  // With no class given, setting makes a HID-class interface, which is what the fallback looks
  // for.
  const Configuration hid = {setting(0, {{0x81, kUsbInterrupt}})};
  struct Case {
    const char* name;
    std::optional<Configuration> active, config0;
    bool found;
  };
  const Case cases[] = {
      {"active configuration", hid, std::nullopt, true},
      {"configuration 0 when the active one cannot be read", std::nullopt, hid, true},
      {"neither: identified from the ids alone", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    // The vendor has the fallback but the product is not listed, so the ids alone are not enough
    // and the result depends on the interface classes.
    auto d = device(0x35CA, 0x7777, c.active);
    d.config0 = c.config0;
    b.devices = {d};
    const auto found = quon_io::usb::find(b);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->model, Model::Viture);
    }
  }
}

// The serial comes from the HID list, not from the USB bus, so each way of losing it must still
// leave the device found with its model. Only the first entry with both ids counts: in the first
// case "X" belongs to another product, "AB-12:cd" is taken and "other" is never reached.
TEST(UsbFind, SerialFromTheFirstHidEntryWithTheIds) {
  struct Case {
    const char* name;
    std::vector<FakeHidEntry> entries;
    bool hid_available = true;
    bool list_fails = false;
    std::optional<std::string> serial;
  };
  const std::vector<Case> cases = {
      {"first matching entry",
       {hid_entry(0x3318, 0x0999, 3, "a", "X"), hid_entry(0x3318, 0x0424, 3, "b", "AB-12:cd"),
        hid_entry(0x3318, 0x0424, 4, "c", "other")},
       true,
       false,
       "AB-12:cd"},
      {"later entries are not looked at",
       {hid_entry(0x3318, 0x0424, 3, "b"), hid_entry(0x3318, 0x0424, 4, "c", "S")},
       true,
       false,
       std::nullopt},
      {"an empty serial is none", {hid_entry(0x3318, 0x0424, 3, "b", "")}, true, false, std::nullopt},
      {"no HID layer", {hid_entry(0x3318, 0x0424, 3, "b", "S")}, false, false, std::nullopt},
      {"a failed listing leaves the list empty", {hid_entry(0x3318, 0x0424, 3, "b", "S")}, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    b.devices = {device(0x3318, 0x0424)};
    b.hid_devices = c.entries;
    b.hid_available = c.hid_available;
    b.hid_list_fails = c.list_fails;
    const auto found = quon_io::usb::find(b);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model, Model::XrealAir);
    EXPECT_EQ(found->serial, c.serial);
  }
}

// Two searches on one backend must start the HID layer once, even though that start fails. The
// list count stays at 0 because there is no instance to refresh.
TEST(UsbFind, TheHidInstanceIsCreatedOnceAndABusFailureFindsNothing) {
  FakeBackend b;
  b.devices = {device(0x3318, 0x0424)};
  b.hid_available = false;
  EXPECT_TRUE(quon_io::usb::find(b));
  EXPECT_TRUE(quon_io::usb::find(b));
  EXPECT_EQ(b.hid_inits.load(), 1);
  EXPECT_EQ(b.hid_lists.load(), 0);

  // find has no error channel: a bus that cannot be opened looks the same to the caller as a bus
  // without glasses.
  b.bus_error = quon_io::usb::UsbFailure{UsbStatus::Other, "Other error"};
  EXPECT_FALSE(quon_io::usb::find(b));
}

// --- open_port: the interface and endpoints ---

TEST(UsbOpenPort, InterfaceAndEndpointSelection) {
  // All settings here have a vendor class, so a successful case ends in Port::Usb and shows the
  // chosen endpoints directly. An interface of -1 means that none is fixed, and an empty endpoint
  // list means that none is wanted.
  struct Case {
    const char* name;
    Configuration config;
    Bytes endpoints;
    int32_t interface;
    bool for_mcu;
    // Expected libusb port, or the error text.
    std::optional<quon_io::usb::Choice> want;
  };
  using C = quon_io::usb::Choice;
  constexpr uint8_t kVendor = 0xFF;  // not HID: opened through libusb
  // In the second case 0x85 is nowhere, so 0x82 decides although setting 0 comes first and holds
  // 0x81. The last IN endpoint of setting 1 is 0x83, an interrupt one, yet the wanted 0x82 and its
  // bulk type must win; 0x02 is the OUT endpoint beside it. In the fixed case, interface 3 offers
  // 0x83, 0x03, 0x84 and 0x04, which gives IN 0x84 and OUT 0x03.
  const std::vector<Case> cases = {
      {"wanted endpoint missing", {setting(0, {{0x81, kUsbInterrupt}}, kVendor)}, {0x82}, -1, false, std::nullopt},
      {"first wanted endpoint found decides, in wanted order",
       {setting(0, {{0x81, kUsbInterrupt}, {0x01, kUsbInterrupt}}, kVendor),
        setting(1, {{0x02, kBulk}, {0x82, kBulk}, {0x83, kUsbInterrupt}}, kVendor)},
       {0x85, 0x82, 0x81},
       -1,
       false,
       C{1, kVendor, 0x82, false, true, 0x02}},
      {"an OUT address never matches a wanted endpoint",
       {setting(0, {{0x02, kBulk}}, kVendor)},
       {0x02},
       -1,
       false,
       std::nullopt},
      {"fixed interface: last IN, first OUT",
       {setting(2, {{0x81, kUsbInterrupt}}, kVendor),
        setting(3, {{0x83, kBulk}, {0x03, kBulk}, {0x84, kUsbInterrupt}, {0x04, kUsbInterrupt}}, kVendor)},
       {},
       3,
       false,
       C{3, kVendor, 0x84, true, true, 0x03}},
      {"fixed interface whose first setting has no IN fails",
       {setting(3, {{0x03, kBulk}}, kVendor), setting(3, {{0x83, kBulk}}, kVendor)},
       {},
       3,
       false,
       std::nullopt},
      {"fixed interface absent", {setting(0, {{0x81, kUsbInterrupt}}, kVendor)}, {}, 5, false, std::nullopt},
      {"by class: no HID setting", {setting(0, {{0x81, kBulk}}, kVendor)}, {}, -1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    // These ids match none of the glasses used in the other tests: open_port compares ids and does
    // not ask whether the model is known.
    b.devices = {device(0x1111, 0x2222, c.config)};
    auto port = quon_io::usb::open_port(0x1111, 0x2222, c.endpoints, c.interface, c.for_mcu, b);
    // The pure rule agrees with what open_port opened.
    const auto choice = quon_io::usb::choose_interface(c.config, c.endpoints, c.interface, c.for_mcu);
    if (!c.want) {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message, "no encontré la interfaz");
      EXPECT_EQ(port.error().kind, base::ErrorKind::NotFound);
      EXPECT_FALSE(choice);
      continue;
    }
    ASSERT_TRUE(port) << port.error().message;
    const auto* u = std::get_if<Port::Usb>(&port->kind());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->interface, c.want->interface);
    EXPECT_EQ(u->in_endpoint, c.want->in_endpoint);
    EXPECT_EQ(u->interrupt, c.want->interrupt);
    EXPECT_EQ(u->has_out, c.want->has_out);
    // Without an OUT endpoint the address has no meaning, so it is compared only when there is
    // one.
    if (c.want->has_out) {
      EXPECT_EQ(u->out_endpoint, c.want->out_endpoint);
    }
    // Exactly one interface may be claimed, and it must be the chosen one.
    EXPECT_EQ(b.devices[0].usb->claimed, std::vector<uint8_t>{c.want->interface});
  }
}

// HID-class interfaces open through the HID layer, by ids and interface number.
TEST(UsbOpenPort, HidInterfacesOpenThroughTheHidLayer) {
  // Setting 0 is not HID, so the class rule passes over it. Setting 1 is HID but has no OUT
  // endpoint, and setting 2 has both directions. The class rule therefore gives interface 1 in
  // general and interface 2 for the microcontroller.
  const Configuration config = {setting(0, {{0x81, kUsbInterrupt}}, 0xFF), setting(1, {{0x82, kUsbInterrupt}}),
                                setting(2, {{0x83, kUsbInterrupt}, {0x03, kUsbInterrupt}})};
  struct Case {
    const char* name;
    int32_t interface;
    bool for_mcu;
    bool hid_available;
    std::optional<std::string> open_error;
    // Holds a path when the open should succeed and the exact error text otherwise; the "/dev/"
    // prefix tells the two apart below.
    std::string path_or_error;
    base::ErrorKind kind = base::ErrorKind::NotFound;
  };
  const std::vector<Case> cases = {
      {"class rule", -1, false, true, std::nullopt, "/dev/hidraw1"},
      {"class rule for the microcontroller skips a setting without OUT", -1, true, true, std::nullopt, "/dev/hidraw2"},
      {"fixed interface", 2, false, true, std::nullopt, "/dev/hidraw2"},
      {"no HID layer", 1, false, false, std::nullopt, "no encontré hidapi"},
      {"the HID layer's open error", 1, false, true, "Permission denied", "Permission denied", base::ErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    b.devices = {device(0x3318, 0x0424, config)};
    b.hid_available = c.hid_available;
    // The first entry has the right vendor and interface but another product. It would be opened
    // by mistake if the product id were not compared.
    b.hid_devices = {hid_entry(0x3318, 0x0999, 1, "/dev/hidraw9"), hid_entry(0x3318, 0x0424, 1, "/dev/hidraw1"),
                     hid_entry(0x3318, 0x0424, 2, "/dev/hidraw2")};
    // Index 1 is the entry for interface 1. With no error set, this leaves it able to open.
    b.hid_devices[1].open_error = c.open_error;
    auto port = quon_io::usb::open_port(0x3318, 0x0424, {}, c.interface, c.for_mcu, b);
    if (c.path_or_error.starts_with("/dev/")) {
      ASSERT_TRUE(port) << port.error().message;
      ASSERT_TRUE(std::holds_alternative<Port::Hid>(port->kind()));
      EXPECT_TRUE(port->write(Bytes{0x42}));
      // The write must land on the device of the expected path, which proves more than that some
      // HID port was opened.
      const auto& opened = b.hid_devices[c.path_or_error == "/dev/hidraw1" ? 1 : 2];
      EXPECT_EQ(static_cast<ScriptedHid&>(*opened.device).writes().size(), 1u);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message, c.path_or_error);
      EXPECT_EQ(port.error().kind, c.kind);
    }
  }
}

// Walks through the failures in the order open_port can meet them: device, configuration, HID
// entry, then the libusb open. The two configurations differ only in class, which decides whether
// the HID layer or libusb is asked.
TEST(UsbOpenPort, DeviceConfigurationAndOpenFailures) {
  const Configuration hid = {setting(3, {{0x83, kUsbInterrupt}})};
  const Configuration vendor = {setting(3, {{0x83, kUsbInterrupt}}, 0xFF)};
  {
    SCOPED_TRACE("no device with the ids");
    FakeBackend b;
    // One product number away from the ids asked for, so matching the vendor alone would wrongly
    // succeed.
    b.devices = {device(0x3318, 0x0425, vendor)};
    EXPECT_EQ(quon_io::usb::open_port(0x3318, 0x0424, {}, 3, false, b).error().message, "no encontré la interfaz");
  }
  {
    SCOPED_TRACE("no readable configuration");
    FakeBackend b;
    // configuration 0 is not set either, so the second attempt at reading one fails as well.
    b.devices = {device(0x3318, 0x0424, std::nullopt)};
    EXPECT_EQ(quon_io::usb::open_port(0x3318, 0x0424, {}, 3, false, b).error().message, "no encontré la interfaz");
  }
  {
    SCOPED_TRACE("the HID layer does not list the interface");
    FakeBackend b;
    b.devices = {device(0x3318, 0x0424, hid)};
    // The ids match but the interface number is 4 and not the chosen 3. The error names HID, which
    // sets this case apart from a failed interface choice.
    b.hid_devices = {hid_entry(0x3318, 0x0424, 4, "/dev/hidraw4")};
    const auto port = quon_io::usb::open_port(0x3318, 0x0424, {}, 3, false, b);
    EXPECT_EQ(port.error().message, "no encontré la interfaz HID");
    EXPECT_EQ(port.error().kind, base::ErrorKind::NotFound);
  }
  // NoDevice and NotFound both count as the device having gone, hence Closed. The libusb text must
  // come through unchanged whatever the kind.
  const std::pair<UsbStatus, base::ErrorKind> open_errors[] = {{UsbStatus::NoDevice, base::ErrorKind::Closed},
                                                               {UsbStatus::NotFound, base::ErrorKind::Closed},
                                                               {UsbStatus::Other, base::ErrorKind::Io}};
  for (const auto& [status, kind] : open_errors) {
    SCOPED_TRACE("libusb open or claim error");
    FakeBackend b;
    b.devices = {device(0x3318, 0x0424, vendor)};
    b.devices[0].open_error = quon_io::usb::UsbFailure{status, "Access denied (insufficient permissions)"};
    const auto port = quon_io::usb::open_port(0x3318, 0x0424, {}, 3, false, b);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message, "Access denied (insufficient permissions)");
    EXPECT_EQ(port.error().kind, kind);
  }
}

// --- the port's transfers ---

Port usb_port(std::shared_ptr<quon_io::testing::UsbScript> script, uint8_t in, bool interrupt, bool has_out,
              uint8_t out) {
  // Skips open_port, so a test can pair flags and addresses that the interface choice would never
  // produce, such as an OUT address in the place of the IN one.
  return Port(Port::Usb{quon_io::testing::fake_usb_handle(std::move(script), 0), 0, in, interrupt, has_out, out});
}

// A time-out is not an error for a read, but what it returns depends on the transfer type: with 12
// bytes moved, an interrupt read gives 0 and a bulk read gives 12. An interrupted call succeeds
// only if some bytes had moved.
TEST(UsbPort, ReadOutcomes) {
  struct Case {
    const char* name;
    bool interrupt;
    Transfer t;
    std::optional<size_t> want;  // none: an error
  };
  const Case cases[] = {
      {"success", true, {UsbStatus::Ok, 64, ""}, 64},
      {"interrupt time-out reads as nothing", true, {UsbStatus::Timeout, 12, "Operation timed out"}, 0},
      {"bulk time-out keeps what moved", false, {UsbStatus::Timeout, 12, "Operation timed out"}, 12},
      {"bulk time-out with nothing", false, {UsbStatus::Timeout, 0, "Operation timed out"}, 0},
      {"interrupted after some bytes", true, {UsbStatus::Interrupted, 5, "System call interrupted"}, 5},
      {"interrupted before any byte", true, {UsbStatus::Interrupted, 0, "System call interrupted"}, std::nullopt},
      {"device gone", true, {UsbStatus::NoDevice, 0, "No such device (it may have been disconnected)"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<quon_io::testing::UsbScript>();
    // The scripted data is 64 bytes long in each case, so the result must come from the transfer's
    // count and not from the data.
    script->reads.push_back({c.t, Bytes(64, 7)});
    Port port = usb_port(script, 0x81, c.interrupt, false, 0);
    Bytes buf(64);
    const auto got = port.read(buf, 250ms);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.t.text);
    }
    // One call exactly: a failed or interrupted transfer is not retried inside read.
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(script->calls[0].endpoint, 0x81);
    EXPECT_EQ(script->calls[0].interrupt, c.interrupt);
    EXPECT_EQ(script->calls[0].timeout_ms, 250u);
  }
}

// libusb waits for ever on a time-out of 0 ms: a shorter read waits 1 ms instead.
TEST(UsbPort, ReadTimeOutsInMilliseconds) {
  // Fractions of a millisecond are cut off, not rounded: 2,000,000,999 ns gives 2000. 999,999 ns
  // becomes 0 that way and is then raised to 1, as are zero and negative times.
  const std::pair<std::chrono::nanoseconds, unsigned> cases[] = {
      {1500ms, 1500}, {999'999ns, 1}, {0ns, 1}, {-5ms, 1}, {2'000'000'999ns, 2000}};
  for (const auto& [timeout, ms] : cases) {
    auto script = std::make_shared<quon_io::testing::UsbScript>();
    Port port = usb_port(script, 0x81, true, false, 0);
    Bytes buf(64);
    // Nothing is scripted, so the read returns 0 bytes and only the recorded time-out matters.
    EXPECT_EQ(port.read(buf, timeout).value(), 0u);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(script->calls[0].timeout_ms, ms) << timeout.count();
  }
}

// 0x01 lacks the direction bit. The port must refuse it before it reaches the handle, so the
// script records no call.
TEST(UsbPort, ReadFromAnOutAddressIsAnInvalidParameter) {
  auto script = std::make_shared<quon_io::testing::UsbScript>();
  Port port = usb_port(script, 0x01, true, false, 0);
  Bytes buf(64);
  const auto got = port.read(buf, 10ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Invalid parameter");
  EXPECT_TRUE(script->calls.empty());
}

// write reports only success or failure, so a partial transfer has to be put on one side. Three
// bytes moved count as success after an interruption and after a bulk time-out, but not after an
// interrupt time-out. A missing OUT endpoint and an IN address are refused without asking the
// device.
TEST(UsbPort, WriteOutcomes) {
  struct Case {
    const char* name;
    bool interrupt, has_out;
    uint8_t out;
    std::optional<Transfer> t;  // none: the device is not asked
    bool want;
  };
  const Case cases[] = {
      {"success", true, true, 0x02, Transfer{UsbStatus::Ok, 64, ""}, true},
      {"no OUT endpoint", true, false, 0x02, std::nullopt, false},
      {"an IN address", true, true, 0x82, std::nullopt, false},
      {"interrupted after some bytes", true, true, 0x02, Transfer{UsbStatus::Interrupted, 3, "x"}, true},
      {"interrupted before any byte", true, true, 0x02, Transfer{UsbStatus::Interrupted, 0, "x"}, false},
      {"bulk time-out after some bytes", false, true, 0x02, Transfer{UsbStatus::Timeout, 3, "x"}, true},
      {"interrupt time-out after some bytes", true, true, 0x02, Transfer{UsbStatus::Timeout, 3, "x"}, false},
      {"pipe error", true, true, 0x02, Transfer{UsbStatus::Other, 0, "Pipe error"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<quon_io::testing::UsbScript>();
    if (c.t) script->writes.push_back(*c.t);
    Port port = usb_port(script, 0x81, c.interrupt, c.has_out, c.out);
    EXPECT_EQ(port.write(Bytes{1, 2, 3}), c.want);
    if (!c.t) {
      EXPECT_TRUE(script->calls.empty());
      continue;
    }
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_FALSE(script->calls[0].in);
    EXPECT_EQ(script->calls[0].endpoint, c.out);
    // The caller cannot choose this limit; the port uses one second for each USB write.
    EXPECT_EQ(script->calls[0].timeout_ms, 1000u);
    EXPECT_EQ(script->calls[0].bytes, (Bytes{1, 2, 3}));
  }
}

TEST(UsbPort, DroppingAUsbPortReleasesItsInterface) {
  // The test keeps its own share of the script, so the release can still be counted after the port
  // has been destroyed at the end of the inner block.
  auto script = std::make_shared<quon_io::testing::UsbScript>();
  { Port port = usb_port(script, 0x81, true, false, 0); }
  EXPECT_EQ(script->releases, 1);
}

TEST(UsbPort, HidReportIdFirstAndTimeOutsOfAtLeastOneMillisecond) {
  // Held outside the block so that its records outlive the port. The queue plays back in order: a
  // report of three bytes, then a failure with the given text.
  auto far = std::make_shared<ScriptedHid>();
  far->queue(Bytes{9, 8, 7});
  far->queue(std::string("No such device"));
  {
    FakeBackend b;
    b.devices = {device(0x3318, 0x0424, Configuration{setting(3, {{0x83, kUsbInterrupt}})})};
    b.hid_devices = {hid_entry(0x3318, 0x0424, 3, "/dev/hidraw3")};
    b.hid_devices[0].device = far;
    auto port = quon_io::usb::open_port(0x3318, 0x0424, {}, 3, false, b);
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->write(Bytes{0xAA, 1}));
    EXPECT_TRUE(port->write(Bytes{0xBB}));
    Bytes buf(64);
    EXPECT_EQ(port->read(buf, 0ns).value(), 3u);
    EXPECT_EQ(buf[0], 9);
    // INT64_MAX nanoseconds is about 9.2 × 10^12 ms, too much for the int that the HID layer
    // takes, so it must be capped at INT_MAX and not wrap round to a negative wait.
    const auto err = port->read(buf, std::chrono::nanoseconds(INT64_MAX));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "No such device");
    // The queue is empty by now, which reads as 0 bytes. 1,234,567 µs is cut to 1234 ms.
    EXPECT_EQ(port->read(buf, 1234567us).value(), 0u);
  }
  // A zero report id stands before the data of both writes. The second has no trace of the longer
  // first one, although the port reuses its buffer.
  EXPECT_EQ(far->writes(), (std::vector<Bytes>{{0, 0xAA, 1}, {0, 0xBB}}));
  EXPECT_EQ(far->read_timeouts(), (std::vector<int>{1, INT_MAX, 1234}));
  EXPECT_EQ(far->closes(), 1);
}

// --- the memory file name ---

TEST(MemoryFileName, KeepsOnlyAsciiLettersAndDigits) {
  // The two bytes \xC3\xA9 are one accented letter in UTF-8 and are dropped together. Since dots
  // and slashes go too, the name cannot climb out of the directory. Different keys may share a
  // name: "" and "/" both give "sesgo-.txt".
  const std::pair<std::string, std::string> cases[] = {
      {"AB-12:cd", "sesgo-AB12cd.txt"},
      {"XY-34 \xC3\xA9", "sesgo-XY34.txt"},
      {"", "sesgo-.txt"},
      {"../../etc/passwd", "sesgo-etcpasswd.txt"},
      {"/", "sesgo-.txt"},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(quon_io::usb::memory_file_name("/data/gafas", key), std::filesystem::path("/data/gafas") / name) << key;
  }
}

// --- this machine's libusb and hidapi ---

// No glasses are attached here. The real libusb and hidapi run: either the bus opens and holds no supported
// glasses, or libusb cannot start in this sandbox and says so; find answers none either way.
TEST(UsbSystem, TheRealBusHasNoGlassesAndFailsCleanly) {
  auto& b = quon_io::usb::system_backend();
  EXPECT_EQ(&b, &quon_io::usb::system::backend());
  auto bus = b.open_bus();
  if (bus) {
    for (size_t i = 0; i < (*bus)->size(); ++i) {
      const auto ids = (*bus)->ids(i);
      // A device whose ids cannot be read is passed over, as find does.
      if (!ids) continue;
      EXPECT_EQ(vorta::profiles::identify(ids->vendor_id, ids->product_id, {}), vorta::profiles::kUnknown);
    }
  } else {
    EXPECT_FALSE(bus.error().text.empty());
    // The conversion must keep the text, since that is all that explains why the bus did not open.
    EXPECT_EQ(quon_io::usb::usb_error(bus.error()).message, bus.error().text);
  }
  EXPECT_FALSE(quon_io::usb::find());
  const auto port = quon_io::usb::open_port(0x3318, 0x0424, {}, 3, false);
  ASSERT_FALSE(port);
  // A bus that cannot open and a bus without the device give the same message, so this holds in
  // both situations.
  EXPECT_EQ(port.error().message, "no encontré la interfaz");
  // The HID layer starts (or reports that it cannot) without trouble, and lists no glasses.
  if (auto* hid = b.hid()) {
    // The enumeration runs under the instance's mutex, as it does in find and open_port.
    std::lock_guard lock(hid->mu);
    const auto list = b.hid_enumerate();
    ASSERT_TRUE(list);
    for (const auto& e : *list)
      EXPECT_EQ(vorta::profiles::identify(e.vendor_id, e.product_id, {}), vorta::profiles::kUnknown);
  }
}

// The second string covers the longer UTF-8 forms: two bytes for U+00E9, three for U+20AC and four
// for U+1F600. A lone surrogate and 0x110000, one past the last code point, have no valid encoding
// and must give no text, as must a null pointer.
TEST(UsbSystem, WideTextToUtf8) {
  EXPECT_EQ(quon_io::usb::system::utf8_of(L"AB-12"), "AB-12");
  EXPECT_EQ(quon_io::usb::system::utf8_of(L"\u00e9\u20ac\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const wchar_t surrogate[] = {0xD800, 0};
  EXPECT_FALSE(quon_io::usb::system::utf8_of(surrogate));
  const wchar_t beyond[] = {static_cast<wchar_t>(0x110000), 0};
  EXPECT_FALSE(quon_io::usb::system::utf8_of(beyond));
  EXPECT_FALSE(quon_io::usb::system::utf8_of(nullptr));
}

}  // namespace
