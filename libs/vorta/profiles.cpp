/*
 * Turns USB ids, interface classes or a display name into a model, and a model into its profile,
 * all from constant tables. Recognition by USB tries exact id pairs first and falls back to
 * interface classes for two vendors; recognition by name takes the longest matching prefix. Either
 * may answer kUnknown, which callers must sort out before profile_for, as that ends the process on
 * it. profile_for joins a per-model Row with constants shared by all models and a further set for
 * network models. The lists and texts handed out point into these tables, so copies of a profile
 * stay valid.
 */
#include "vorta/profiles.hpp"

#include <string>

#include "base/fatal.hpp"
#include "base/text.hpp"

namespace vorta::profiles {
namespace {

using M = Model;

// Indexed by the value of Model, as is kProductNames, so the order must follow the enumerators. A
// list that is too short still compiles and leaves empty names at its end.
constexpr std::array<std::string_view, kModelCount> kNames = {
    "XrealOnePro",     "XrealOneProPlus", "XrealOne",   "Xreal1S",       "XrealX1",          "RogXrealR1",
    "XrealAura",       "XrealAir",        "XrealAir2",  "XrealAir2Pro",  "XrealAir2Ultra",   "XrealXbxA01",
    "XrealXbxA01Plus", "XrealLight",      "VitureOne",  "VitureOneLite", "ViturePro",        "VitureLuma",
    "VitureLumaPro",   "VitureLumaUltra", "ViturePro2", "VitureBeast",   "Viture",           "Rokid",
    "Rokid162d",       "GrawoowG530",     "RayNeo",     "RayNeoGt",      "EpsonMoverioBt40", "EpsonMoverioBt30c",
};

constexpr std::array<std::string_view, kModelCount> kProductNames = {
    "XREAL (X1)",
    "XREAL (X1)",
    "XREAL (X1)",
    "XREAL (X1)",
    "XREAL (X1)",
    "XREAL (X1)",
    "XREAL Aura",
    "XREAL Air",
    "XREAL Air",
    "XREAL Air",
    "XREAL Air",
    "XREAL XBX",
    "XREAL XBX",
    "XREAL Light",
    "VITURE One",
    "VITURE One Lite",
    "VITURE Pro",
    "VITURE Luma",
    "VITURE Luma Pro",
    "VITURE Luma Ultra",
    "VITURE Pro 2",
    "VITURE Beast",
    "VITURE",
    "Rokid",
    "Rokid",
    "Grawoow G530",
    "RayNeo",
    "RayNeo GT",
    "EPSON MOVERIO BT-40",
    "EPSON MOVERIO BT-30C",
};

// Positions 0 and 4 are the first two diagonal entries of a 3×3 matrix laid out flat, where a
// camera matrix holds its focal lengths.
constexpr CalibKeys kCalibKeys{
    .display = "display",
    .display_k = "k_left_display",
    .display_target = "target_q_left_display",
    .imu = "IMU",
    .imu_device = "device_1",
    .gyro_bias = "gyro_bias",
    .gyro_bias_temp = "gyro_bias_temp_data",
    .focal_x_index = 0,
    .focal_y_index = 4,
};

constexpr std::array<uint8_t, 2> kLeadBytes = {0x28, 0x27};

// The gyro's three f32 fill bytes 28 to 39, so the accelerometer follows directly at 40 and ends
// at 51; the temperature takes 64 to 67, all inside the 128-byte body.
constexpr NetImuLayout kNetImu{
    .lead_bytes = kLeadBytes,
    .tag_byte = 0x36,
    .body_len = 128,
    .time_offset = 8,
    .kind_offset = 24,
    .kind_value = 11,
    .gyro_offset = 28,
    .accel_offset = 40,
    .temp_offset = 64,
};

// Control-service property ids of the network models, by position.
constexpr std::array<uint16_t, 30> kNetPropertyIds = {
    10012, 10011, 10015, 10078, 10013, 10029, 10025, 10023, 10274, 10079, 10281, 10284, 10279, 10320, 10030,
    10086, 10348, 10349, 10397, 10398, 10400, 10393, 10391, 10392, 10053, 10410, 10054, 10034, 10404, 10405,
};

// A row names at most one way to learn the limits: a step count for kind 0, a range for kinds 1
// and 2, neither for the toggle.
constexpr std::array<ControlProps, 5> kNetControls = {{
    {.range_prop = std::nullopt, .count_prop = 10010, .value_prop = 10011, .set_prop = 10012, .kind = 0, .control = 0},
    {.range_prop = std::nullopt, .count_prop = 10270, .value_prop = 10271, .set_prop = 10272, .kind = 0, .control = 2},
    {.range_prop = 10399, .count_prop = std::nullopt, .value_prop = 10400, .set_prop = 10401, .kind = 1, .control = 3},
    {.range_prop = 10396, .count_prop = std::nullopt, .value_prop = 10397, .set_prop = 10398, .kind = 2, .control = 4},
    {.range_prop = std::nullopt,
     .count_prop = std::nullopt,
     .value_prop = 10352,
     .set_prop = 10353,
     .kind = 3,
     .control = 5},
}};

constexpr std::array<DisplayMode, 5> kNetDisplayModes = {{
    {0, 0, 9, 0},
    {0, 1, 5, 0},
    {0, 2, 41, 0},
    {0, 3, 80, 0},
    {1, 4, 5, 1},
}};

// In a USB endpoint address the top bit means IN and the low four bits are the number: 0x82 is IN
// endpoint 2.
constexpr std::array<uint8_t, 1> kEndpoints82 = {0x82};
constexpr std::array<uint8_t, 1> kEndpoints83 = {0x83};
constexpr std::array<uint8_t, 1> kEndpoints89 = {0x89};

// The per-model columns of a profile (the rest is shared by every model of its kind).
struct Row {
  // Rows are filled by position. The two interface numbers have the same type, so swapping them,
  // here or in a row, still compiles and exchanges the interfaces.
  HidFamily hid_family;
  ImuFamily imu_family;
  uint8_t imu_source;
  int32_t mcu_interface;
  int32_t imu_interface;
  uint64_t report_size;
  std::span<const uint8_t> endpoints;
  std::optional<UsbIds> imu_device;
  float fov_deg;
  uint16_t display_width;
};

constexpr Row kNetRow{HidFamily::None, ImuFamily::None, kImuFromNetwork, -1, -1, 0, {}, std::nullopt, 57, 1920};
constexpr Row kAirRow{HidFamily::XrealAir, ImuFamily::XrealAir, kImuFromUsb, 4, 3, 64, {}, std::nullopt, 46, 1920};
constexpr Row kViture5Row{HidFamily::VitureOne, ImuFamily::VitureOne, kImuFromUsb, 1, 0, 64, {}, std::nullopt, 0, 1920};
constexpr Row kNoImuRow{HidFamily::None, ImuFamily::None, kImuAbsent, -1, -1, 0, {}, std::nullopt, 0, 1920};

// Has no default case, so a compiler can warn about an enumerator without a row. Models that
// differ from a base row in a column or two copy it and change those.
Row row_for(Model model) {
  switch (model) {
    case M::XrealOnePro:
    case M::XrealOneProPlus:
    case M::XrealOne:
    case M::Xreal1S:
    case M::XrealX1:
    case M::RogXrealR1:
    case M::XrealAura:
      return kNetRow;
    case M::XrealAir:
    case M::XrealAir2:
    case M::XrealAir2Pro:
      return kAirRow;
    case M::XrealAir2Ultra:
      return {HidFamily::XrealAir, ImuFamily::XrealAir, kImuFromUsb, 0, 2, 512, {}, std::nullopt, 46, 1920};
    case M::XrealXbxA01:
    case M::XrealXbxA01Plus:
      return {HidFamily::XrealXbx, ImuFamily::XrealAir, kImuFromUsb, 0, 1, 64, {}, std::nullopt, 46, 1920};
    case M::XrealLight:
      // The IMU sits on a USB device of its own, whose ids differ from the pair in kFixedIds that
      // identifies the glasses.
      return {
          HidFamily::XrealLight, ImuFamily::XrealLight, kImuFromUsb, -1, -1, 128, {}, UsbIds{0x05A9, 0x0680}, 52, 1920};
    case M::VitureOne:
    case M::VitureOneLite: {
      Row r = kViture5Row;
      r.fov_deg = 43;
      return r;
    }
    case M::ViturePro: {
      Row r = kViture5Row;
      r.fov_deg = 46;
      return r;
    }
    case M::VitureLuma:
    case M::VitureLumaPro:
      return kViture5Row;
    case M::VitureLumaUltra:
      return kNoImuRow;
    case M::ViturePro2:
      return {HidFamily::ViturePro2, ImuFamily::ViturePro2, kImuFromUsb, -1, -1, 64, {}, std::nullopt, 0, 1920};
    case M::VitureBeast:
    case M::Viture:
      // Commands share the ViturePro2 framing while the reports need a different decoder. Viture,
      // the fallback for unlisted products, gets the same row.
      return {HidFamily::ViturePro2, ImuFamily::VitureBeast, kImuFromUsb, -1, -1, 64, {}, std::nullopt, 0, 1920};
    case M::Rokid:
      return {HidFamily::Rokid, ImuFamily::Rokid, kImuFromUsb, -1, -1, 64, kEndpoints82, std::nullopt, 0, 1920};
    case M::Rokid162d:
      return {HidFamily::Rokid, ImuFamily::Rokid, kImuFromUsb, -1, -1, 64, kEndpoints83, std::nullopt, 0, 1920};
    case M::GrawoowG530:
      return {HidFamily::Grawoow, ImuFamily::Grawoow,     kImuFromUsb, 0,   -1, 128,
              kEndpoints89,       UsbIds{0x05A9, 0x0F87}, 0,           1920};
    case M::RayNeo:
      return {HidFamily::RayNeo, ImuFamily::RayNeo, kImuFromUsb, -1, -1, 64, {}, std::nullopt, 0, 1920};
    case M::RayNeoGt:
      return {HidFamily::RayNeoGt, ImuFamily::RayNeoGt, kImuFromUsb, -1, -1, 64, {}, std::nullopt, 0, 1920};
    case M::EpsonMoverioBt40: {
      Row r = kNoImuRow;
      r.fov_deg = 34;
      return r;
    }
    case M::EpsonMoverioBt30c: {
      Row r = kNoImuRow;
      r.fov_deg = 23;
      r.display_width = 1280;
      return r;
    }
  }
  base::fatal("profile_for: the model is not one of the supported glasses");
}

// One comparison is enough because the values run from 0 to 29 without gaps and the type is
// unsigned; kUnknown is 255 and fails it.
bool is_valid(Model model) { return static_cast<size_t>(model) < kModelCount; }

bool has_interface(std::span<const InterfaceClass> interfaces, auto pred) {
  for (const auto& i : interfaces)
    if (pred(i)) return true;
  return false;
}

struct IdEntry {
  uint16_t vendor;
  uint16_t product;
  Model model;
};

// Both ids must match: product 0xAF50 occurs under two vendors and means a different model for
// each.
constexpr IdEntry kFixedIds[] = {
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
    {0x04D2, 0x162C, M::Rokid},
    {0x04D2, 0x162E, M::Rokid},
    {0x04D2, 0x162F, M::Rokid},
    {0x04D2, 0x2002, M::Rokid},
    {0x04D2, 0x2180, M::Rokid},
};

constexpr uint16_t kXrealVendor = 0x3318;
// XrealX1 has no row: identify answers it only for unlisted products with a network interface.
constexpr IdEntry kXrealIds[] = {
    {kXrealVendor, 0x0424, M::XrealAir},        {kXrealVendor, 0x0426, M::XrealAir2Ultra},
    {kXrealVendor, 0x0428, M::XrealAir2},       {kXrealVendor, 0x0432, M::XrealAir2Pro},
    {kXrealVendor, 0x0436, M::XrealOnePro},     {kXrealVendor, 0x0437, M::XrealOne},
    {kXrealVendor, 0x0438, M::XrealOne},        {kXrealVendor, 0x043A, M::XrealAura},
    {kXrealVendor, 0x043D, M::Xreal1S},         {kXrealVendor, 0x043E, M::Xreal1S},
    {kXrealVendor, 0x0440, M::XrealXbxA01},     {kXrealVendor, 0x0442, M::XrealXbxA01Plus},
    {kXrealVendor, 0x0444, M::XrealOneProPlus},
};

constexpr uint16_t kVitureVendor = 0x35CA;
// Tested on its own, because a product merely left out of kVitureIds could still be accepted
// through its HID interface.
constexpr uint16_t kVitureRefused = 0x1102;
constexpr IdEntry kVitureIds[] = {
    {kVitureVendor, 0x1011, M::VitureOne},       {kVitureVendor, 0x1013, M::VitureOne},
    {kVitureVendor, 0x1017, M::VitureOne},       {kVitureVendor, 0x1015, M::VitureOneLite},
    {kVitureVendor, 0x101B, M::VitureOneLite},   {kVitureVendor, 0x1019, M::ViturePro},
    {kVitureVendor, 0x101D, M::ViturePro},       {kVitureVendor, 0x1101, M::VitureLumaUltra},
    {kVitureVendor, 0x1104, M::VitureLumaUltra}, {kVitureVendor, 0x1131, M::VitureLuma},
    {kVitureVendor, 0x1121, M::VitureLumaPro},   {kVitureVendor, 0x1141, M::VitureLumaPro},
    {kVitureVendor, 0x1151, M::VitureLumaPro},   {kVitureVendor, 0x1301, M::ViturePro2},
    {kVitureVendor, 0x1211, M::VitureBeast},
};

std::optional<Model> lookup(std::span<const IdEntry> table, uint16_t vendor, uint16_t product) {
  for (const auto& e : table)
    if (e.vendor == vendor && e.product == product) return e.model;
  return std::nullopt;
}

// Built at compile time from the same tables identify reads and sized by their sum, 15 + 13 + 15 =
// 43, so a new row appears here by itself. The order of the tables must stay that of identify.
constexpr auto kKnownDevices = [] {
  std::array<KnownDevice, std::size(kFixedIds) + std::size(kXrealIds) + std::size(kVitureIds)> all{};
  size_t n = 0;
  for (const auto& table : {std::span<const IdEntry>(kFixedIds), std::span<const IdEntry>(kXrealIds),
                            std::span<const IdEntry>(kVitureIds)}) {
    for (const auto& e : table) all[n++] = {{e.vendor, e.product}, e.model};
  }
  return all;
}();

// Must name the vendors whose branches in identify look at interface classes; nothing ties the two
// together.
constexpr std::array<uint16_t, 2> kFallbackVendors = {kXrealVendor, kVitureVendor};

constexpr uint8_t kClassComm = 2;
constexpr uint8_t kSubclassEthernet = 6;
constexpr uint8_t kSubclassNcm = 13;
constexpr uint8_t kClassHid = 3;

// Order matters little, as the longest match wins: "XREAL Air 2 Pro" also matches the patterns of
// 9 and 11 characters but takes the one of 15.
constexpr NamePattern kNamePatterns[] = {
    {"XREAL One Pro", M::XrealOnePro},
    {"XREAL 1 Ultra", M::XrealAura},
    {"XREAL Aura", M::XrealAura},
    {"XREAL One", M::XrealOne},
    {"XREAL Air 2 Ultra", M::XrealAir2Ultra},
    {"XREAL Air 2 Pro", M::XrealAir2Pro},
    {"XREAL Air 2", M::XrealAir2},
    {"XREAL Air", M::XrealAir},
    {"Nreal Air", M::XrealAir},
    {"VITURE", M::Viture},
    {"Rokid", M::Rokid},
};

// Lower-cases the ASCII capitals A to Z only; every other byte is kept.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `prefix`, lower-cased the same way, is a byte prefix of the (already lower-cased) `key`.
bool has_lowered_prefix(std::string_view key, std::string_view prefix) {
  // Keeps key[i] in range below. An empty prefix passes and matches any key.
  if (prefix.size() > key.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (key[i] != ascii_lower(prefix[i])) return false;
  return true;
}

}  // namespace

std::string_view debug_name(Model model) {
  if (!is_valid(model)) return "255";
  return kNames[static_cast<size_t>(model)];
}

std::span<const KnownDevice> known_devices() { return kKnownDevices; }

std::span<const uint16_t> fallback_vendors() { return kFallbackVendors; }

// Listed pairs decide before interface classes are looked at, so a known product keeps its model
// whatever interfaces it presents.
Model identify(uint16_t vendor_id, uint16_t product_id, std::span<const InterfaceClass> interfaces) {
  // The vendors of the fixed table have no fallback: an unlisted product of theirs ends below as unknown.
  if (auto m = lookup(kFixedIds, vendor_id, product_id)) return *m;

  if (vendor_id == kXrealVendor) {
    if (auto m = lookup(kXrealIds, vendor_id, product_id)) return *m;
    // Unlisted products that present a network interface are the newer network-attached glasses.
    bool network = has_interface(interfaces, [](const InterfaceClass& i) {
      return i.class_code == kClassComm && (i.subclass == kSubclassEthernet || i.subclass == kSubclassNcm);
    });
    return network ? M::XrealX1 : kUnknown;
  }

  if (vendor_id == kVitureVendor) {
    // Must precede the HID test below, which would otherwise answer Viture for it.
    if (product_id == kVitureRefused) return kUnknown;
    if (auto m = lookup(kVitureIds, vendor_id, product_id)) return *m;
    bool hid = has_interface(interfaces, [](const InterfaceClass& i) { return i.class_code == kClassHid; });
    return hid ? M::Viture : kUnknown;
  }

  return kUnknown;
}

Model identify_by_display_name(std::string_view name) {
  // The whole name must be "air" here: " AIR " is accepted and "Airplay" is not, a difference a
  // prefix pattern could not make.
  if (ascii_lower(base::trim(name)) == "air") return M::XrealAir;
  return match_display_name(name, kNamePatterns);
}

// Keeps the best match so far. For "xreal one pro" the 13-character pattern gives XrealOnePro, and
// the later "XREAL One", with 9, does not replace it. Patterns are not trimmed, so one starting
// with a space cannot match.
Model match_display_name(std::string_view name, std::span<const NamePattern> patterns) {
  const std::string key = ascii_lower(base::trim(name));
  Model best = kUnknown;
  size_t best_len = 0;
  for (const auto& p : patterns) {
    // ">=": of two matching patterns of equal length the later one wins.
    if (has_lowered_prefix(key, p.prefix) && p.prefix.size() >= best_len) {
      best = p.model;
      best_len = p.prefix.size();
    }
  }
  return best;
}

Profile profile_for(Model model) {
  // Must come before kProductNames is indexed: 255 would read far past its 30 entries.
  if (!is_valid(model)) base::fatal("profile_for: the model is not one of the supported glasses");
  const Row row = row_for(model);
  const bool network = row.imu_source == kImuFromNetwork;

  Profile p;
  p.calib_keys = kCalibKeys;
  p.product_name = kProductNames[static_cast<size_t>(model)];
  // The three models with the range 0 to 0 are also those built on kNoImuRow, but the range
  // follows this list, not the row.
  p.level_range = (model == M::VitureLumaUltra || model == M::EpsonMoverioBt40 || model == M::EpsonMoverioBt30c)
                      ? LevelRange{0, 0}
                      : LevelRange{0, 9};
  p.hid_family = row.hid_family;
  p.imu_family = row.imu_family;
  p.imu_source = row.imu_source;
  p.mcu_interface = row.mcu_interface;
  p.imu_interface = row.imu_interface;
  p.report_size = row.report_size;
  p.endpoints = row.endpoints;
  p.imu_device = row.imu_device;
  p.fov_deg = row.fov_deg;
  p.display_width = row.display_width;
  // Filled for every model, also those without a network stream, so whether it applies has to be
  // read from imu_source.
  p.net_imu = kNetImu;
  // Other models keep the defaults: an empty host, ports of 0, empty lists, and 30 property ids
  // that are all 0.
  if (network) {
    p.host = "169.254.2.1";
    p.control_port = 52999;
    p.imu_port = 52998;
    p.property_ids = kNetPropertyIds;
    p.control_props = kNetControls;
    p.display_modes = kNetDisplayModes;
    p.size_coeff = 0.04054054f;
  }
  return p;
}

}  // namespace vorta::profiles
