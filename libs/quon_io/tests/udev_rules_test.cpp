// The udev rules that let the user at the seat open the glasses are generated from the glasses tables; this
// test keeps the file in the tree equal to what the tables give today.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file.hpp"
#include "vorta/profiles.hpp"

namespace {

namespace vp = vorta::profiles;

const std::filesystem::path kRules =
    std::filesystem::path(QUON_FIXTURES) / "../../../../packaging/udev/70-quonix-glasses.rules";

// Vendors that also make unrelated devices: only their listed products get a rule.
const std::set<uint16_t> kLargeVendors = {0x0B05, 0x05A9, 0x04B8};

std::string rule_pair(uint16_t vendor, std::optional<uint16_t> product) {
  std::string usb =
      fmt::format(R"(SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTR{{idVendor}}=="{:04x}")", vendor);
  std::string hid = fmt::format(R"(SUBSYSTEM=="hidraw", ATTRS{{idVendor}}=="{:04x}")", vendor);
  if (product) {
    usb += fmt::format(R"(, ATTR{{idProduct}}=="{:04x}")", *product);
    hid += fmt::format(R"(, ATTRS{{idProduct}}=="{:04x}")", *product);
  }
  return usb + R"(, TAG+="uaccess")" + "\n" + hid + R"(, TAG+="uaccess")" + "\n";
}

std::string generate() {
  std::string out =
      "# Quonix: lets the user at the seat open the supported glasses (their USB device node and hidraw nodes)\n"
      "# without root. Generated from the glasses tables; the quon_io tests check that it still matches them.\n"
      "# Install: sudo install -m 644 70-quonix-glasses.rules /etc/udev/rules.d/ &&\n"
      "#          sudo udevadm control --reload && sudo udevadm trigger\n";

  const auto fallback = vp::fallback_vendors();
  auto whole_vendor = [&](uint16_t v) { return std::find(fallback.begin(), fallback.end(), v) != fallback.end(); };

  for (uint16_t v : fallback) {
    std::vector<std::string> models;
    for (const auto& k : vp::known_devices()) {
      const std::string name(vp::debug_name(k.model));
      if (k.ids.vendor_id == v && std::find(models.begin(), models.end(), name) == models.end()) models.push_back(name);
    }
    out += fmt::format("\n# Vendor {:04x}, every product (its glasses are also recognised by their interfaces): {}\n",
                       v, fmt::join(models, ", "));
    out += rule_pair(v, std::nullopt);
  }

  // Listed pairs of the other vendors, then the separate IMU devices, each once.
  std::vector<std::pair<vp::UsbIds, std::string>> pairs;
  auto add = [&](vp::UsbIds ids, std::string what) {
    if (whole_vendor(ids.vendor_id)) return;
    for (const auto& p : pairs)
      if (p.first.vendor_id == ids.vendor_id && p.first.product_id == ids.product_id) return;
    pairs.emplace_back(ids, std::move(what));
  };
  for (const auto& k : vp::known_devices()) add(k.ids, std::string(vp::debug_name(k.model)));
  for (vp::Model m : vp::kAllModels) {
    if (auto imu = vp::profile_for(m).imu_device) add(*imu, std::string(vp::debug_name(m)) + " IMU");
  }
  for (const auto& [ids, what] : pairs) {
    out += fmt::format("\n# {:04x}:{:04x} {}\n", ids.vendor_id, ids.product_id, what);
    out += rule_pair(ids.vendor_id, ids.product_id);
  }
  return out;
}

TEST(UdevRules, FileMatchesTheGlassesTables) {
  // QUON_WRITE_UDEV_RULES=1 rewrites the file from the tables (after a change to them).
  if (const char* w = std::getenv("QUON_WRITE_UDEV_RULES"); w != nullptr && std::string_view(w) == "1") {
    ASSERT_TRUE(base::write_file_atomic(kRules, generate()));
  }
  const auto text = base::read_file(kRules);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, generate()) << "rewrite it with QUON_WRITE_UDEV_RULES=1 quon_io_tests --gtest_filter=UdevRules.*";
}

// The value of `key=="xxxx"` on a rule line, read as hexadecimal.
std::optional<uint16_t> hex_attr(const std::string& line, std::string_view key) {
  const std::string needle = std::string(key) + "==\"";
  const auto at = line.find(needle);
  if (at == std::string::npos || at + needle.size() + 5 > line.size()) return std::nullopt;
  const std::string value = line.substr(at + needle.size(), 4);
  if (line[at + needle.size() + 4] != '"' || value.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  return static_cast<uint16_t>(std::stoul(value, nullptr, 16));
}

// Read back independently of the generator: every id the glasses can show up with has a rule for its USB node
// and one for its hidraw nodes, and the large vendors are never let in as a whole.
TEST(UdevRules, CoverEveryGlassesIdAndNoLargeVendorAsAWhole) {
  const auto text = base::read_file(kRules);
  ASSERT_TRUE(text);
  std::map<std::string, std::set<std::pair<uint16_t, int>>> allowed;  // subsystem -> (vendor, product or -1)
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const bool usb = line.starts_with(R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor})");
    const bool hidraw = line.starts_with(R"(SUBSYSTEM=="hidraw", ATTRS{idVendor})");
    ASSERT_TRUE(usb || hidraw) << line;
    ASSERT_TRUE(line.ends_with(R"(, TAG+="uaccess")")) << line;
    const auto vendor = hex_attr(line, usb ? "ATTR{idVendor}" : "ATTRS{idVendor}");
    ASSERT_TRUE(vendor) << line;
    const auto product = hex_attr(line, usb ? "ATTR{idProduct}" : "ATTRS{idProduct}");
    EXPECT_FALSE(!product && kLargeVendors.count(*vendor)) << line;
    allowed[usb ? "usb" : "hidraw"].insert({*vendor, product ? int{*product} : -1});
  }

  std::vector<vp::UsbIds> ids;
  for (const auto& k : vp::known_devices()) ids.push_back(k.ids);
  for (vp::Model m : vp::kAllModels)
    if (auto imu = vp::profile_for(m).imu_device) ids.push_back(*imu);
  for (const char* subsystem : {"usb", "hidraw"}) {
    const auto& a = allowed[subsystem];
    for (const auto& id : ids) {
      EXPECT_TRUE(a.count({id.vendor_id, -1}) || a.count({id.vendor_id, id.product_id}))
          << subsystem << " " << std::hex << id.vendor_id << ":" << id.product_id;
    }
  }
}

}  // namespace
