/*
 * Checks how a device is recognised and which settings follow from its model. identify works from
 * USB ids, with the interface list as a fallback for two vendors, and identify_by_display_name
 * from a display's name; both answer with a Model or kUnknown. profile_for turns a model into its
 * settings, which are compared with hand-written rows, with rules that hold across models, and
 * with each other through a flattened tuple. The last tests tie the list of known devices back to
 * identify and require that profile_for ends the process for kUnknown.
 */
#include "vorta/profiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using vorta::profiles::identify;
using vorta::profiles::identify_by_display_name;
using vorta::profiles::InterfaceClass;
using vorta::profiles::kAllModels;
using vorta::profiles::kUnknown;
using vorta::profiles::Model;
using vorta::profiles::Profile;
using vorta::profiles::profile_for;
using M = Model;

// Gives comparisons a string to print, so a failure shows model names in place of enum numbers.
std::string name(Model m) { return std::string(vorta::profiles::debug_name(m)); }

TEST(Identify, FixedIdTableAndVendorsWithoutFallback) {
  // USB class 3 is HID, and class 2 with subclass 6 is Ethernet networking. These are the hints
  // that trigger the fallbacks of two other vendors, so a fallback leaking into this table would
  // show.
  const std::vector<InterfaceClass> hid = {{3, 0}};
  const std::vector<InterfaceClass> ethernet = {{2, 6}};
  struct Case {
    uint16_t vendor, product;
    Model want;
  };
  // Some rows sit right after a listed id, such as 0xAF51 after 0xAF50 and 0x1D9E after 0x1D9D, to
  // show that these products match exactly. The vendor counts too: product 0xAF50 is RayNeo under
  // 0x1BBB and RayNeoGt under 0x3941.
  const Case cases[] = {
      {0x0486, 0x573C, M::XrealLight},
      {0x1FF7, 0x0FF4, M::GrawoowG530},
      {0x04B8, 0x0D12, M::EpsonMoverioBt40},
      {0x04B8, 0x0C0C, M::EpsonMoverioBt30c},
      {0x1BBB, 0xAF50, M::RayNeo},
      {0x3941, 0xAF50, M::RayNeoGt},
      {0x0B05, 0x1D9C, M::RogXrealR1},
      {0x0B05, 0x1D9D, M::RogXrealR1},
      {0x04D2, 0x162D, M::Rokid162d},
      {0x04D2, 0x162B, M::Rokid},
      {0x04D2, 0x2180, M::Rokid},
      {0x04D2, 0x1630, kUnknown},
      {0x04B8, 0x0000, kUnknown},
      {0x1BBB, 0xAF51, kUnknown},
      {0x0B05, 0x1D9E, kUnknown},
      {0x1234, 0x5678, kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
    // The interface list never changes the answer for these vendors.
    EXPECT_EQ(identify(c.vendor, c.product, {}), c.want);
    EXPECT_EQ(identify(c.vendor, c.product, hid), c.want);
    EXPECT_EQ(identify(c.vendor, c.product, ethernet), c.want);
  }
}

// Vendor 0x3318 is looked up by product first, and the interfaces matter just for products without
// an entry. The fallback needs class and subclass in the same entry: {2, 13} matches even in third
// place, while {2, 2} has the wrong subclass and {10, 6} the wrong class.
TEST(Identify, XrealProductsAndNetworkFallback) {
  struct Case {
    uint16_t product;
    std::vector<InterfaceClass> interfaces;
    Model want;
  };
  const Case cases[] = {
      {0x0424, {}, M::XrealAir},
      {0x0426, {}, M::XrealAir2Ultra},
      {0x0428, {}, M::XrealAir2},
      {0x0432, {}, M::XrealAir2Pro},
      {0x0436, {}, M::XrealOnePro},
      {0x0437, {}, M::XrealOne},
      {0x0438, {}, M::XrealOne},
      {0x043A, {}, M::XrealAura},
      {0x043D, {}, M::Xreal1S},
      {0x043E, {}, M::Xreal1S},
      {0x0440, {}, M::XrealXbxA01},
      {0x0442, {}, M::XrealXbxA01Plus},
      {0x0444, {}, M::XrealOneProPlus},
      // A listed product wins over the network fallback.
      {0x0424, {{2, 6}}, M::XrealAir},
      // Unlisted products: a communications interface of subclass 6 or 13 anywhere in the list.
      {0x0999, {{2, 6}}, M::XrealX1},
      {0x0999, {{3, 0}, {1, 1}, {2, 13}}, M::XrealX1},
      {0x0999, {{3, 0}}, kUnknown},
      {0x0999, {{2, 2}}, kUnknown},
      {0x0999, {{10, 6}}, kUnknown},
      {0x0999, {}, kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.product);
    EXPECT_EQ(name(identify(0x3318, c.product, c.interfaces)), name(c.want));
  }
}

TEST(Identify, VitureProductsAndHidFallback) {
  // HID stands second, so the search has to look past the first entry.
  const std::vector<InterfaceClass> hid = {{1, 1}, {3, 0}};
  struct Case {
    uint16_t product;
    Model want;
  };
  const Case listed[] = {
      {0x1011, M::VitureOne},       {0x1013, M::VitureOne},  {0x1017, M::VitureOne},     {0x1015, M::VitureOneLite},
      {0x101B, M::VitureOneLite},   {0x1019, M::ViturePro},  {0x101D, M::ViturePro},     {0x1101, M::VitureLumaUltra},
      {0x1104, M::VitureLumaUltra}, {0x1131, M::VitureLuma}, {0x1121, M::VitureLumaPro}, {0x1141, M::VitureLumaPro},
      {0x1151, M::VitureLumaPro},   {0x1301, M::ViturePro2}, {0x1211, M::VitureBeast},
  };
  // Listed products give the same model without interfaces and with HID, so they neither need the
  // fallback nor are overridden by it.
  for (const auto& c : listed) {
    EXPECT_EQ(identify(0x35CA, c.product, {}), c.want) << std::hex << c.product;
    EXPECT_EQ(identify(0x35CA, c.product, hid), c.want) << std::hex << c.product;
  }
  // 0x1102 stays unknown even with a HID interface, while 0x1105, also absent from the table
  // above, becomes the general Viture. The fallback therefore has an exception that a plain test
  // for HID would lose.
  EXPECT_EQ(identify(0x35CA, 0x1102, hid), kUnknown);
  EXPECT_EQ(identify(0x35CA, 0x1105, hid), M::Viture);
  EXPECT_EQ(identify(0x35CA, 0x1105, {}), kUnknown);
  const std::vector<InterfaceClass> no_hid = {{2, 6}, {1, 1}};
  EXPECT_EQ(identify(0x35CA, 0x1105, no_hid), kUnknown);
}

// Names are trimmed, lower-cased and matched by prefix without regard to word ends, so XREAL OneX
// gives XrealOne. The bare word air is different and must be the whole name: airy and air 2 stay
// unknown.
TEST(IdentifyByDisplayName, PrefixesCaseAndBlanks) {
  struct Case {
    std::string name;
    Model want;
  };
  const Case cases[] = {
      {"air", M::XrealAir},
      {"  AIR\t", M::XrealAir},
      {"\u00a0Air\u3000", M::XrealAir},  // Unicode blanks are trimmed too
      {"air 2", kUnknown},
      {"airy", kUnknown},
      {"XREAL One Pro", M::XrealOnePro},
      {"XREAL One Pro (2)", M::XrealOnePro},
      {"XREAL One", M::XrealOne},
      {"XREAL OneX", M::XrealOne},
      {"xreal air 2 ultra", M::XrealAir2Ultra},
      {"XREAL Air 2 Pro", M::XrealAir2Pro},
      {"XREAL Air 2", M::XrealAir2},
      {"XREAL Air", M::XrealAir},
      {"XREAL 1 Ultra", M::XrealAura},
      {"XREAL Aura", M::XrealAura},
      {"Nreal Air", M::XrealAir},
      {"  nreal air  ", M::XrealAir},
      {"VITURE", M::Viture},
      {"VITURE Pro XR Glasses", M::Viture},
      {"Rokid Max", M::Rokid},
      {"XREAL", kUnknown},
      {"", kUnknown},
      {"   ", kUnknown},
      {"DELL U2720Q", kUnknown},
      {"XREAL  Air", kUnknown},  // two blanks: no pattern is a prefix
      // Only A to Z are lower-cased: the Kelvin sign, whose Unicode small form is an ASCII "k", stays as it is.
      {"Ro\u212Aid", kUnknown},
      {"ROKID \u00c9", M::Rokid},
      {"\u00c1ir", kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(name(identify_by_display_name(c.name)), name(c.want)) << c.name;
}

TEST(IdentifyByDisplayName, LongestPrefixThenLaterPatternOnTies) {
  // The glasses' own table has no two patterns that match one name with equal length, so the rule is shown
  // on a table of its own.
  const vorta::profiles::NamePattern table[] = {
      {"Acme", M::RayNeo},           {"ACME Pro", M::RayNeoGt},
      {"acme pro", M::Rokid},  // equal to the one before once lower-cased: the later wins
      {"Acme", M::Viture},     // ties with the first "Acme": the later wins
      {"Acme Pro Max", M::XrealAir},
  };
  // The first and the fourth pattern both fit with four characters, and the fourth is taken.
  EXPECT_EQ(vorta::profiles::match_display_name("acme", table), M::Viture);
  // After trimming, four patterns are prefixes, two of 4 characters and two of 8; the later of the
  // longer pair gives Rokid.
  EXPECT_EQ(vorta::profiles::match_display_name(" ACME PRO 2 ", table), M::Rokid);
  EXPECT_EQ(vorta::profiles::match_display_name("Acme Pro Max", table), M::XrealAir);
  // The pattern has to be a prefix of the name, not the other way round, so a name shorter than
  // every pattern matches none.
  EXPECT_EQ(vorta::profiles::match_display_name("Acm", table), kUnknown);
  // The longest prefix wins whatever its place in the glasses' table.
  EXPECT_EQ(identify_by_display_name("xreal one pro"), M::XrealOnePro);
  // XREAL Air and XREAL Air 2 are prefixes of this name as well and must lose to the longer
  // pattern.
  EXPECT_EQ(identify_by_display_name("XREAL Air 2 Ultra+"), M::XrealAir2Ultra);
}

TEST(DebugName, EnumeratorNames) {
  EXPECT_EQ(name(M::XrealOnePro), "XrealOnePro");
  EXPECT_EQ(name(M::XrealAir), "XrealAir");
  EXPECT_EQ(name(M::VitureLumaUltra), "VitureLumaUltra");
  EXPECT_EQ(name(M::Rokid162d), "Rokid162d");
  EXPECT_EQ(name(M::EpsonMoverioBt30c), "EpsonMoverioBt30c");
  // kUnknown is spelled as its number and not as an enumerator name.
  EXPECT_EQ(name(kUnknown), "255");
  // Every model has its own name.
  std::vector<std::string> names;
  for (Model m : kAllModels) names.push_back(name(m));
  // Sorting puts equal names side by side, which adjacent_find needs in order to see a duplicate.
  std::ranges::sort(names);
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
}

// The per-model columns, written out row by row as the glasses' documentation lists them.
struct Expected {
  // The models of a row share all its columns, and the first of them is the reference that the
  // others are compared with in PerModelColumns.
  std::vector<Model> models;
  // Held as plain numbers and compared through std::to_underlying, so a renumbered family
  // enumerator is noticed.
  uint8_t hid_family, imu_family, imu_source;
  // Signed, because -1 is a value in both columns.
  int32_t mcu_interface, imu_interface;
  uint64_t report_size;
  std::vector<uint8_t> endpoints;
  // Vendor id first, then product id; the rows for XrealLight and GrawoowG530 set it.
  std::optional<std::pair<uint16_t, uint16_t>> imu_device;
  float fov_deg;
  uint16_t display_width;
};

const std::vector<Expected>& expected_rows() {
  // Built on the first call and shared by later ones, so the returned reference stays valid while
  // the tests run.
  static const std::vector<Expected> rows = {
      {{M::XrealOnePro, M::XrealOneProPlus, M::XrealOne, M::Xreal1S, M::XrealX1, M::RogXrealR1},
       0,
       0,
       0,
       -1,
       -1,
       0,
       {},
       std::nullopt,
       57,
       1920},
      {{M::XrealAura}, 0, 0, 0, -1, -1, 0, {}, std::nullopt, 57, 1920},
      {{M::XrealAir, M::XrealAir2, M::XrealAir2Pro}, 1, 1, 1, 4, 3, 64, {}, std::nullopt, 46, 1920},
      {{M::XrealAir2Ultra}, 1, 1, 1, 0, 2, 512, {}, std::nullopt, 46, 1920},
      {{M::XrealXbxA01, M::XrealXbxA01Plus}, 2, 1, 1, 0, 1, 64, {}, std::nullopt, 46, 1920},
      {{M::XrealLight}, 3, 2, 1, -1, -1, 128, {}, std::pair<uint16_t, uint16_t>{0x05A9, 0x0680}, 52, 1920},
      {{M::VitureOne, M::VitureOneLite}, 5, 5, 1, 1, 0, 64, {}, std::nullopt, 43, 1920},
      {{M::ViturePro}, 5, 5, 1, 1, 0, 64, {}, std::nullopt, 46, 1920},
      {{M::VitureLuma, M::VitureLumaPro}, 5, 5, 1, 1, 0, 64, {}, std::nullopt, 0, 1920},
      {{M::VitureLumaUltra}, 0, 0, 2, -1, -1, 0, {}, std::nullopt, 0, 1920},
      {{M::ViturePro2}, 4, 4, 1, -1, -1, 64, {}, std::nullopt, 0, 1920},
      {{M::VitureBeast, M::Viture}, 4, 3, 1, -1, -1, 64, {}, std::nullopt, 0, 1920},
      {{M::Rokid}, 6, 6, 1, -1, -1, 64, {0x82}, std::nullopt, 0, 1920},
      {{M::Rokid162d}, 6, 6, 1, -1, -1, 64, {0x83}, std::nullopt, 0, 1920},
      {{M::GrawoowG530}, 7, 7, 1, 0, -1, 128, {0x89}, std::pair<uint16_t, uint16_t>{0x05A9, 0x0F87}, 0, 1920},
      {{M::RayNeo}, 8, 8, 1, -1, -1, 64, {}, std::nullopt, 0, 1920},
      {{M::RayNeoGt}, 9, 9, 1, -1, -1, 64, {}, std::nullopt, 0, 1920},
      {{M::EpsonMoverioBt40}, 0, 0, 2, -1, -1, 0, {}, std::nullopt, 34, 1920},
      {{M::EpsonMoverioBt30c}, 0, 0, 2, -1, -1, 0, {}, std::nullopt, 23, 1280},
  };
  return rows;
}

// std::span has no operator==, so the contents are copied into a vector that can be compared and
// printed.
std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Every field of a profile, lists by content, for comparing two profiles.
auto fields(const Profile& p) {
  const auto& k = p.calib_keys;
  // Tuples and arrays bring their own comparison, so the profile's member structs need none, and
  // the lists compare by content, length included.
  std::vector<std::tuple<std::optional<uint16_t>, std::optional<uint16_t>, uint16_t, uint16_t, uint8_t, uint8_t>>
      controls;
  for (const auto& c : p.control_props)
    controls.emplace_back(c.range_prop, c.count_prop, c.value_prop, c.set_prop, c.kind, c.control);
  std::vector<std::array<uint8_t, 4>> modes;
  for (const auto& d : p.display_modes) modes.push_back({d.group, d.mode, d.code, d.flag});
  std::optional<std::pair<uint16_t, uint16_t>> dev;
  if (p.imu_device) dev = {p.imu_device->vendor_id, p.imu_device->product_id};
  const auto& n = p.net_imu;
  // Other tests reach into this tuple by number: 1 is the product name, 13 and 14 are the MCU and
  // IMU interfaces, 15 is the report size. The nested tuple of calibration keys counts as one
  // element, at 0. An element inserted before position 15 shifts those indices, and a field added
  // to Profile is not compared until it is added here.
  return std::make_tuple(std::make_tuple(k.display, k.display_k, k.display_target, k.imu, k.imu_device, k.gyro_bias,
                                         k.gyro_bias_temp, k.focal_x_index, k.focal_y_index),
                         p.product_name, p.host, p.control_port, p.imu_port, p.property_ids, p.level_range.min,
                         p.level_range.max, controls, modes, p.hid_family, p.imu_family, p.imu_source, p.mcu_interface,
                         p.imu_interface, p.report_size, bytes(p.endpoints), dev, p.fov_deg, p.size_coeff,
                         p.display_width,
                         std::make_tuple(bytes(n.lead_bytes), n.tag_byte, n.body_len, n.time_offset, n.kind_offset,
                                         n.kind_value, n.gyro_offset, n.accel_offset, n.temp_offset));
}

TEST(ProfileFor, PerModelColumns) {
  size_t seen = 0;
  for (const auto& row : expected_rows()) {
    for (Model m : row.models) {
      SCOPED_TRACE(name(m));
      ++seen;
      const Profile p = profile_for(m);
      EXPECT_EQ(std::to_underlying(p.hid_family), row.hid_family);
      EXPECT_EQ(std::to_underlying(p.imu_family), row.imu_family);
      EXPECT_EQ(p.imu_source, row.imu_source);
      EXPECT_EQ(p.mcu_interface, row.mcu_interface);
      EXPECT_EQ(p.imu_interface, row.imu_interface);
      EXPECT_EQ(p.report_size, row.report_size);
      EXPECT_EQ(bytes(p.endpoints), row.endpoints);
      // Stops the test when just one side has a value, because the branch below dereferences both.
      ASSERT_EQ(p.imu_device.has_value(), row.imu_device.has_value());
      if (p.imu_device) {
        EXPECT_EQ(p.imu_device->vendor_id, row.imu_device->first);
        EXPECT_EQ(p.imu_device->product_id, row.imu_device->second);
      }
      EXPECT_EQ(p.fov_deg, row.fov_deg);
      EXPECT_EQ(p.display_width, row.display_width);
      // Models sharing a row agree in every field but the product name.
      auto a = fields(p);
      auto b = fields(profile_for(row.models.front()));
      // Blanked on both sides because models of one row can have different names, such as VITURE
      // One and VITURE One Lite.
      std::get<1>(a) = std::get<1>(b) = "";
      EXPECT_TRUE(a == b);
    }
  }
  // The rows name 30 models, each once, so a model added without a row makes the totals differ.
  EXPECT_EQ(seen, vorta::profiles::kModelCount);
}

TEST(ProfileFor, ProductNames) {
  const std::pair<Model, std::string_view> cases[] = {
      {M::XrealOnePro, "XREAL (X1)"},
      {M::RogXrealR1, "XREAL (X1)"},
      {M::XrealAura, "XREAL Aura"},
      {M::XrealAir, "XREAL Air"},
      {M::XrealAir2Ultra, "XREAL Air"},
      {M::XrealXbxA01Plus, "XREAL XBX"},
      {M::XrealLight, "XREAL Light"},
      {M::VitureOne, "VITURE One"},
      {M::VitureOneLite, "VITURE One Lite"},
      {M::ViturePro, "VITURE Pro"},
      {M::VitureLuma, "VITURE Luma"},
      {M::VitureLumaPro, "VITURE Luma Pro"},
      {M::VitureLumaUltra, "VITURE Luma Ultra"},
      {M::ViturePro2, "VITURE Pro 2"},
      {M::VitureBeast, "VITURE Beast"},
      {M::Viture, "VITURE"},
      {M::Rokid, "Rokid"},
      {M::Rokid162d, "Rokid"},
      {M::GrawoowG530, "Grawoow G530"},
      {M::RayNeo, "RayNeo"},
      {M::RayNeoGt, "RayNeo GT"},
      {M::EpsonMoverioBt40, "EPSON MOVERIO BT-40"},
      {M::EpsonMoverioBt30c, "EPSON MOVERIO BT-30C"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(profile_for(m).product_name, want) << name(m);
  // Goes by enum value: 0 to 5 share one product name, so reordering the enumerators breaks this
  // loop.
  for (int v = 0; v <= 5; ++v) EXPECT_EQ(profile_for(static_cast<Model>(v)).product_name, "XREAL (X1)");
}

TEST(ProfileFor, InvariantsOverAllModels) {
  // Order counts as well as content, since an id is found by its position in the list; positions 2
  // and 11 are checked by meaning further down.
  const std::array<uint16_t, 30> net_ids = {10012, 10011, 10015, 10078, 10013, 10029, 10025, 10023, 10274, 10079,
                                            10281, 10284, 10279, 10320, 10030, 10086, 10348, 10349, 10397, 10398,
                                            10400, 10393, 10391, 10392, 10053, 10410, 10054, 10034, 10404, 10405};
  for (Model m : kAllModels) {
    SCOPED_TRACE(name(m));
    const Profile p = profile_for(m);
    // Enum values again: 0 to 6 are the models with a network IMU, the six named XREAL (X1) and
    // XrealAura.
    const bool network = static_cast<int>(m) <= 6;
    // Enum range, IMU source and host must agree in both directions, so a model cannot have a host
    // without a network IMU, or the reverse.
    EXPECT_EQ(p.imu_source == vorta::profiles::kImuFromNetwork, network);
    EXPECT_EQ(!p.host.empty(), p.imu_source == vorta::profiles::kImuFromNetwork);
    if (p.imu_source == vorta::profiles::kImuAbsent) {
      EXPECT_EQ(p.hid_family, vorta::profiles::HidFamily::None);
      EXPECT_EQ(p.imu_family, vorta::profiles::ImuFamily::None);
    }
    // A model read over USB needs a report of 64 bytes or more; for the other two sources the size
    // stays 0.
    if (p.imu_source == vorta::profiles::kImuFromUsb)
      EXPECT_GE(p.report_size, 64u);
    else
      EXPECT_EQ(p.report_size, 0u);

    if (network) {
      EXPECT_EQ(p.host, "169.254.2.1");
      EXPECT_EQ(p.control_port, 52999);
      EXPECT_EQ(p.imu_port, 52998);
      EXPECT_EQ(p.property_ids, net_ids);
      ASSERT_EQ(p.control_props.size(), 5u);
      ASSERT_EQ(p.display_modes.size(), 5u);
      EXPECT_EQ(p.size_coeff, 0.04054054f);
      // 3 / 74 is 0.0405405..., and the literal above and this quotient must round to the same
      // float, hence the exact comparison.
      EXPECT_EQ(p.size_coeff, static_cast<float>(3.0 / 74.0));
    } else {
      // Models without the network link must leave these fields empty or zero, not carry unused
      // network values.
      EXPECT_EQ(p.host, "");
      EXPECT_EQ(p.control_port, 0);
      EXPECT_EQ(p.imu_port, 0);
      EXPECT_EQ(p.property_ids, (std::array<uint16_t, 30>{}));
      EXPECT_TRUE(p.control_props.empty());
      EXPECT_TRUE(p.display_modes.empty());
      EXPECT_EQ(p.size_coeff, 0.0f);
    }

    // These are the same three models whose rows give imu_source 2; their level range shrinks to 0
    // to 0.
    const bool no_levels = m == M::VitureLumaUltra || m == M::EpsonMoverioBt40 || m == M::EpsonMoverioBt30c;
    EXPECT_EQ(p.level_range.min, 0);
    EXPECT_EQ(p.level_range.max, no_levels ? 0 : 9);

    // The keys, and the packet layout after them, must be the same for all models, including those
    // that have no network link.
    const auto& k = p.calib_keys;
    EXPECT_EQ(k.display, "display");
    EXPECT_EQ(k.display_k, "k_left_display");
    EXPECT_EQ(k.display_target, "target_q_left_display");
    EXPECT_EQ(k.imu, "IMU");
    EXPECT_EQ(k.imu_device, "device_1");
    EXPECT_EQ(k.gyro_bias, "gyro_bias");
    EXPECT_EQ(k.gyro_bias_temp, "gyro_bias_temp_data");
    // In a 3 by 3 matrix stored flat, positions 0 and 4 are the first two entries of the diagonal.
    EXPECT_EQ(k.focal_x_index, 0u);
    EXPECT_EQ(k.focal_y_index, 4u);

    const auto& n = p.net_imu;
    EXPECT_EQ(bytes(n.lead_bytes), (std::vector<uint8_t>{0x28, 0x27}));
    EXPECT_EQ(n.tag_byte, 0x36);
    EXPECT_EQ(n.body_len, 128u);
    EXPECT_EQ(n.time_offset, 8u);
    EXPECT_EQ(n.kind_offset, 24u);
    EXPECT_EQ(n.kind_value, 11u);
    // The gyro offset follows the kind offset by 4 bytes and precedes the accel offset by 12,
    // which is room for three four-byte numbers.
    EXPECT_EQ(n.gyro_offset, 28u);
    EXPECT_EQ(n.accel_offset, 40u);
    EXPECT_EQ(n.temp_offset, 64u);
  }
}

TEST(ProfileFor, NetworkControlsAndDisplayModes) {
  const Profile p = profile_for(M::XrealOne);
  using Row = std::tuple<uint8_t, uint8_t, std::optional<uint16_t>, std::optional<uint16_t>, uint16_t, uint16_t>;
  // Columns are control, kind, range, count, value and set property. The set property is the value
  // property plus 1 in each row. Kind 0 comes with a count, kinds 1 and 2 with a range, and kind 3
  // with neither.
  const Row want[] = {
      {0, 0, std::nullopt, 10010, 10011, 10012},        {2, 0, std::nullopt, 10270, 10271, 10272},
      {3, 1, 10399, std::nullopt, 10400, 10401},        {4, 2, 10396, std::nullopt, 10397, 10398},
      {5, 3, std::nullopt, std::nullopt, 10352, 10353},
  };
  // The loop indexes the profile's list by the length of the expected one, so a shorter list has
  // to stop the test first.
  ASSERT_EQ(p.control_props.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& c = p.control_props[i];
    EXPECT_EQ(Row(c.control, c.kind, c.range_prop, c.count_prop, c.value_prop, c.set_prop), want[i]) << i;
  }
  // Columns are group, mode, code and flag. Code 5 occurs twice, as mode 1 of group 0 and as mode
  // 4 of group 1, so a code alone does not identify a mode.
  const std::array<uint8_t, 4> modes[] = {{0, 0, 9, 0}, {0, 1, 5, 0}, {0, 2, 41, 0}, {0, 3, 80, 0}, {1, 4, 5, 1}};
  ASSERT_EQ(p.display_modes.size(), std::size(modes));
  for (size_t i = 0; i < std::size(modes); ++i) {
    const auto& d = p.display_modes[i];
    EXPECT_EQ((std::array<uint8_t, 4>{d.group, d.mode, d.code, d.flag}), modes[i]) << i;
  }
  // Property position 2 is the calibration property, 11 the display-mode property.
  EXPECT_EQ(p.property_ids[2], 10015);
  EXPECT_EQ(p.property_ids[11], 10284);
}

TEST(ProfileFor, Air2UltraDiffersFromAirOnlyInInterfacesAndReportSize) {
  auto air = fields(profile_for(M::XrealAir));
  auto ultra = fields(profile_for(M::XrealAir2Ultra));
  // The numbers are positions in the tuple that fields returns, and each known difference is fixed
  // by value before it is evened out.
  EXPECT_EQ(std::get<13>(air), 4);
  EXPECT_EQ(std::get<13>(ultra), 0);
  EXPECT_EQ(std::get<14>(air), 3);
  EXPECT_EQ(std::get<14>(ultra), 2);
  EXPECT_EQ(std::get<15>(air), 64u);
  EXPECT_EQ(std::get<15>(ultra), 512u);
  // With the three differences overwritten, the rest must be equal; the product name needs no such
  // step, because both models are called XREAL Air.
  std::get<13>(ultra) = std::get<13>(air);
  std::get<14>(ultra) = std::get<14>(air);
  std::get<15>(ultra) = std::get<15>(air);
  EXPECT_TRUE(air == ultra);
}

// The id listing that the device-access rules are generated from agrees with identify: each pair names its
// model without interfaces, and only the fallback vendors recognise an unlisted product.
TEST(KnownDevices, AgreeWithIdentify) {
  const auto known = vorta::profiles::known_devices();
  // An exact count, so adding or removing a known device has to be repeated here.
  ASSERT_EQ(known.size(), 43u);
  // Carries both hints at once, HID and Ethernet, so the fallback of either vendor can apply.
  const std::array<InterfaceClass, 2> both = {{{3, 0}, {2, 6}}};
  for (const auto& k : known) {
    SCOPED_TRACE(name(k.model));
    // Without interfaces no fallback can give the answer, so each listed pair has to be recognised
    // by its ids alone.
    EXPECT_EQ(identify(k.ids.vendor_id, k.ids.product_id, {}), k.model);
  }
  std::vector<uint16_t> vendors;
  for (const auto& k : known)
    if (std::find(vendors.begin(), vendors.end(), k.ids.vendor_id) == vendors.end()) vendors.push_back(k.ids.vendor_id);
  const auto fallback = vorta::profiles::fallback_vendors();
  for (uint16_t v : vendors) {
    // The comparison works both ways: a vendor with a fallback must be in the list, and a listed
    // vendor must really have one.
    const bool listed = std::find(fallback.begin(), fallback.end(), v) != fallback.end();
    // 0xFFFE is a product id no table lists.
    EXPECT_EQ(identify(v, 0xFFFE, both) != kUnknown, listed) << std::hex << v;
  }
  // Checked by value too, because the loop covers just the vendors of known devices and would miss
  // an extra fallback vendor that has none.
  EXPECT_EQ(std::vector<uint16_t>(fallback.begin(), fallback.end()), (std::vector<uint16_t>{0x3318, 0x35CA}));
}

// gtest runs the call in a child process and passes when that process dies with text matching
// profile_for on its error output.
TEST(ProfileForDeathTest, UnknownModelEndsTheProcess) { EXPECT_DEATH(profile_for(kUnknown), "profile_for"); }

}  // namespace
