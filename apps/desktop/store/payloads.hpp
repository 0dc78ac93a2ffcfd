#pragma once
// The status records the native side shows to the web UI, their JSON forms, and the JSON writer of the
// application: the compact form of event payloads and command replies, and the pretty form of its files.
//
// Numbers: a 32-bit float is the shortest text that reads back as the same float; one that is not finite is
// null. Texts: only the quotation mark, the reverse solidus and the control characters U+0000..U+001F are
// escaped; ill-formed UTF-8 is written as U+FFFD.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quon_remote_net/announce.hpp"
#include "store/mocap_status.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::payloads {

class JsonWriter {
 public:
  // Pretty: two spaces per level, one member or element per line, "{}" and "[]" when empty, no final newline.
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  JsonWriter& key(std::string_view name);

  void null();
  void boolean(bool v);
  void number(uint64_t v);
  void number(float v);
  void text(std::string_view v);
  void text_or_null(const std::optional<std::string>& v);
  void texts(const std::vector<std::string>& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline(size_t depth);

  struct Level {
    size_t count = 0;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

// The shortest text that reads back as `v`, or "null" when it is not finite.
std::string float_json(float v);

struct GlassesStatus {
  bool connected = false;
  std::string model;  // the display name; empty without glasses
  bool screen = false;
};

struct PairingStatus {
  bool on = false;
  std::optional<std::string> asking;
  std::optional<std::string> code;
  std::vector<std::string> connected;
  std::optional<std::string> error;
  // Whether phones find this computer on their own (the host's mDNS announcement); none while the host has not
  // told, or runs unannounced. Written as "announce": "none", "registered", "noDaemon" or "failed".
  std::optional<quon_remote_net::announce::State> announce;
  friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

// The motion-capture session's status, sent as it is.
using MocapStatus = mocap::Status;

// The PC-VR status; the variant's index is its code.
namespace pcvr {
struct Unsupported {};
struct Idle {
  std::optional<std::string> phone;
};
struct NoSteamVr {};
struct Downloading {
  std::string phone;
  uint64_t done = 0;
  uint64_t total = 0;
};
struct Starting {
  std::string phone;
};
struct Ready {
  std::string phone;
  std::string version;
  uint8_t steamvr = 0;  // 0 "off", 1 "opening", any other "on"
  bool playing = false;
};
struct Failed {
  std::string phone;
  std::string reason;
};
}  // namespace pcvr
using PcvrStatus = std::variant<pcvr::Unsupported, pcvr::Idle, pcvr::NoSteamVr, pcvr::Downloading, pcvr::Starting,
                                pcvr::Ready, pcvr::Failed>;

struct ResolutionOption {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string shape;
  std::string name;
  bool sharpest = false;
};

struct MonitorEntry {
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string shape;
  std::string name;
  bool sharpest = false;
  bool not_shown = false;  // saved, but the system had no room for its display
};

enum class Driver : uint8_t { Ready = 0, Missing = 1, Installing = 2, Declined = 3, Failed = 4 };

struct MonitorList {
  std::vector<MonitorEntry> monitors;
  uint64_t room = 0;
  bool can_add = false;
  bool can_remove = false;
  uint8_t anchor = 0;  // 1 "space", any other "screen"
  std::vector<ResolutionOption> resolutions;
  Driver driver = Driver::Ready;
};

// Yaw, pitch, roll in degrees.
using Pose = std::array<float, 3>;

// The compact JSON text of each record.
std::string serialize_glasses_status(const GlassesStatus& status);
std::string serialize_pairing_status(const PairingStatus& status);
std::string serialize_mocap_status(const MocapStatus& status);
std::string serialize_pcvr_status(const PcvrStatus& status);
std::string serialize_monitor_list(const MonitorList& list);
std::string serialize_workspace_settings(const settings::Settings& settings);
std::string serialize_pose(const Pose& pose);

// The settings object into `w` (compact or pretty): the UI payload and "workspace.json" share it.
void write_settings(JsonWriter& w, const settings::Settings& settings);

}  // namespace quon_app_lib::payloads
