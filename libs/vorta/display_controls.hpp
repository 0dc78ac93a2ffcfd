#pragma once
// The display controls that the wearer sets from the UI (brightness, colour temperature, screen distance, screen
// size, frame-rate boost) on network-attached glasses: their ids and names, how each is probed, how a reply
// updates its state, and the frame that sets a new value. Pure functions; the callers keep the states and the
// request-id counter.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vorta/profiles.hpp"
#include "vorta/wire.hpp"

namespace vorta::display_controls {

// The control ids; their names are also the ids the application sends to the UI.
class ControlId {
 public:
  enum Value : uint8_t {
    Brightness = 0,
    Dimmer = 1,
    ColorTemperature = 2,
    ScreenDistance = 3,
    ScreenSize = 4,
    FrameRateBoost = 5,
    Unknown = 255,
  };

  constexpr ControlId(Value v = Unknown) : v_(v) {}  // NOLINT: converts from its own values
  // The id of a control record's number; Unknown for numbers that name no control.
  static constexpr ControlId of(uint8_t n) { return n <= FrameRateBoost ? static_cast<Value>(n) : Unknown; }

  // The exact, case-sensitive match of one of the six names, else Unknown.
  static ControlId from_name(std::string_view name);
  // The control's name; "" for Unknown.
  std::string_view name() const;

  constexpr operator Value() const { return v_; }  // NOLINT: compares and switches as its value

 private:
  Value v_;
};

// How a control's value travels: level and toggle as varints, meters and factor as f32.
enum class ControlKind : uint8_t { Level = 0, Meters = 1, Factor = 2, Toggle = 3 };

// "level", "meters", "factor", "toggle"; "" for any other value.
std::string_view name(ControlKind kind);

// The kind and the id of a profile's control record (its `kind` and `control` fields as the tables write them).
inline ControlKind kind_of(const profiles::ControlProps& record) { return static_cast<ControlKind>(record.kind); }
inline ControlId control_of(const profiles::ControlProps& record) { return ControlId::of(record.control); }

// A control's probed value and range; all absent in a fresh state.
struct ControlState {
  std::optional<float> value;
  std::optional<float> min;
  std::optional<float> max;

  friend bool operator==(const ControlState&, const ControlState&) = default;
};

enum class ProbeKind : uint8_t {
  Value = 0,  // read value_prop
  Range = 1,  // read range_prop
  Count = 2,  // read count_prop
};

// The read frames that probe one control: Range (when the record has a range property), Count (when it has a
// count property), then Value; request ids from `first`, one per frame, wrapping at 2^32.
std::vector<std::pair<ProbeKind, wire::Bytes>> probe_frames(const profiles::ControlProps& record, uint32_t first);

// Updates `state` from the reply payload of one probe frame; true when the state was changed.
bool apply_reply(const profiles::ControlProps& record, ControlState& state, ProbeKind probe,
                 std::span<const uint8_t> payload);

// The request frame that sets the control to `value` clamped to the state's range. None until both bounds are
// known, and none when the range is not a range (min above max, or a NaN bound) or `value` is not finite.
std::optional<wire::Bytes> set_frame(const profiles::ControlProps& record, const ControlState& state, uint32_t seq,
                                     float value);

}  // namespace vorta::display_controls
