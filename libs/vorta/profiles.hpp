#pragma once
// Supported glasses: recognising a model from its USB ids or display name, and each model's fixed profile.
// Pure tables: no input or output, nothing fails.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorta::profiles {

enum class Model : uint8_t {
  XrealOnePro = 0,
  XrealOneProPlus = 1,
  XrealOne = 2,
  Xreal1S = 3,
  XrealX1 = 4,
  RogXrealR1 = 5,
  XrealAura = 6,
  XrealAir = 7,
  XrealAir2 = 8,
  XrealAir2Pro = 9,
  XrealAir2Ultra = 10,
  XrealXbxA01 = 11,
  XrealXbxA01Plus = 12,
  XrealLight = 13,
  VitureOne = 14,
  VitureOneLite = 15,
  ViturePro = 16,
  VitureLuma = 17,
  VitureLumaPro = 18,
  VitureLumaUltra = 19,
  ViturePro2 = 20,
  VitureBeast = 21,
  Viture = 22,
  Rokid = 23,
  Rokid162d = 24,
  GrawoowG530 = 25,
  RayNeo = 26,
  RayNeoGt = 27,
  EpsonMoverioBt40 = 28,
  EpsonMoverioBt30c = 29,
};

// The value identify answers for glasses it does not recognise. Never passed to profile_for.
inline constexpr Model kUnknown = static_cast<Model>(255);
inline constexpr size_t kModelCount = 30;

// Every model, in value order.
inline constexpr std::array<Model, kModelCount> kAllModels = [] {
  std::array<Model, kModelCount> all{};
  for (size_t i = 0; i < kModelCount; ++i) all[i] = static_cast<Model>(i);
  return all;
}();

// The enumerator's name ("XrealAir"); "255" for the unknown value (and any other value outside the 30).
std::string_view debug_name(Model model);

// The HID command framing the glasses speak (vorta::hid), each named after the first model that speaks it.
enum class HidFamily : uint8_t {
  None = 0,        // network glasses, or glasses without a HID IMU
  XrealAir = 1,    // the command frame
  XrealXbx = 2,    // the command frame, and the microcontroller frame with its keep-alive
  XrealLight = 3,  // short commands and text microcontroller commands
  ViturePro2 = 4,  // the checksummed frame
  VitureOne = 5,   // the microcontroller frame with CRC-16
  Rokid = 6,       // no commands
  Grawoow = 7,     // no commands
  RayNeo = 8,      // one-byte commands
  RayNeoGt = 9,    // one-byte commands
};

// The decoder that turns the glasses' HID reports into IMU samples (vorta::hid::ImuDecoder), each named after
// the first model whose reports it reads.
enum class ImuFamily : uint8_t {
  None = 0,
  XrealAir = 1,
  XrealLight = 2,
  VitureBeast = 3,  // the checksummed frame
  ViturePro2 = 4,   // the checksummed frame, axes flipped
  VitureOne = 5,    // decodes nothing
  Rokid = 6,        // two halves a sample
  Grawoow = 7,
  RayNeo = 8,
  RayNeoGt = 9,  // RayNeo's reports, another variant
};

// Where the glasses' IMU samples come from (Profile::imu_source).
inline constexpr uint8_t kImuFromNetwork = 0;
inline constexpr uint8_t kImuFromUsb = 1;
inline constexpr uint8_t kImuAbsent = 2;

// Member names and array positions looked up in the glasses' calibration JSON.
struct CalibKeys {
  std::string_view display;
  std::string_view display_k;
  std::string_view display_target;
  std::string_view imu;
  std::string_view imu_device;
  std::string_view gyro_bias;
  std::string_view gyro_bias_temp;
  uint64_t focal_x_index = 0;
  uint64_t focal_y_index = 0;
};

// How one display control of the glasses' control service is probed, read and written.
struct ControlProps {
  std::optional<uint16_t> range_prop;  // reply: the control's range as f32 values
  std::optional<uint16_t> count_prop;  // reply: the number of steps
  uint16_t value_prop = 0;             // holds the current value
  uint16_t set_prop = 0;               // written to change the value
  uint8_t kind = 0;                    // 0 level, 1 meters, 2 factor, 3 toggle
  uint8_t control = 0;                 // 0 brightness, 1 dimmer, 2 colorTemperature, 3 screenDistance,
                                       // 4 screenSize, 5 frameRateBoost
};

struct DisplayMode {
  uint8_t group = 0;
  uint8_t mode = 0;  // 1: the anchored screen mode
  uint8_t code = 0;
  uint8_t flag = 0;
};

// Framing of the TCP IMU stream of network-attached glasses.
struct NetImuLayout {
  std::span<const uint8_t> lead_bytes;  // accepted first bytes of a frame
  uint8_t tag_byte = 0;                 // required second byte
  uint64_t body_len = 0;                // required body length (big-endian u32 after the two bytes)
  uint64_t time_offset = 0;             // u64 sample time in the body
  uint64_t kind_offset = 0;             // u32 sample kind
  uint32_t kind_value = 0;              // the kind of an IMU sample
  uint64_t gyro_offset = 0;             // three f32
  uint64_t accel_offset = 0;            // three f32
  uint64_t temp_offset = 0;             // one f32
};

struct LevelRange {
  int32_t min = 0;
  int32_t max = 0;
};

struct UsbIds {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// The fixed description of one model. A plain value; every text and list has static lifetime.
struct Profile {
  CalibKeys calib_keys;
  std::string_view product_name;
  std::string_view host;      // link-local address of network models, else empty
  uint16_t control_port = 0;  // control service (network models)
  uint16_t imu_port = 0;      // TCP IMU stream (network models)
  std::array<uint16_t, 30> property_ids{};
  LevelRange level_range;
  std::span<const ControlProps> control_props;
  std::span<const DisplayMode> display_modes;
  HidFamily hid_family = HidFamily::None;  // HID command framing
  ImuFamily imu_family = ImuFamily::None;  // IMU report decoder
  uint8_t imu_source = 0;                  // kImuFromNetwork, kImuFromUsb or kImuAbsent
  int32_t mcu_interface = -1;              // -1: chosen by endpoint or class
  int32_t imu_interface = -1;
  uint64_t report_size = 0;            // HID IMU report size, 0 without a HID IMU
  std::span<const uint8_t> endpoints;  // IN endpoints that choose the IMU interface
  std::optional<UsbIds> imu_device;    // separate USB device carrying the IMU
  float fov_deg = 0;                   // diagonal field of view, 0 when unknown
  float size_coeff = 0;
  uint16_t display_width = 0;  // native display mode width in pixels
  NetImuLayout net_imu;
};

// One (bInterfaceClass, bInterfaceSubClass) pair of an interface alternate setting.
struct InterfaceClass {
  uint8_t class_code = 0;
  uint8_t subclass = 0;
};

// Recognises the glasses from their USB ids and the classes of their interface alternate settings (in
// descriptor order; may be empty). Answers kUnknown when they are not supported.
Model identify(uint16_t vendor_id, uint16_t product_id, std::span<const InterfaceClass> interfaces);

// One vendor and product id pair that identify recognises by itself, without looking at the interfaces.
struct KnownDevice {
  UsbIds ids;
  Model model;
};

// Every pair of the id tables, in the order identify looks them up.
std::span<const KnownDevice> known_devices();

// The vendors of which identify also recognises products missing from the tables, by their interface classes.
std::span<const uint16_t> fallback_vendors();

// Recognises the glasses from the name of the display they present. Answers kUnknown when no name matches.
Model identify_by_display_name(std::string_view name);

// A display-name prefix and the model it names.
struct NamePattern {
  std::string_view prefix;
  Model model;
};

// The prefix rule of identify_by_display_name over any pattern table: `name` is trimmed of Unicode white space
// and both sides have A to Z lower-cased; of the patterns that are byte prefixes of the name the longest wins,
// and of two of equal length the later in the table. kUnknown when none matches.
Model match_display_name(std::string_view name, std::span<const NamePattern> patterns);

// The model's profile. Passing kUnknown (or any value outside the 30 models) ends the process.
Profile profile_for(Model model);

}  // namespace vorta::profiles
