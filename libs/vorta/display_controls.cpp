/*
 * Translates between control records and wire frames. A caller sends the frames from probe_frames,
 * passes each reply to apply_reply with the ProbeKind it was paired with, and can then build a
 * change with set_frame, which needs both bounds filled in. No state is kept here, and set_frame
 * leaves the caller's ControlState as it was.
 */
#include "vorta/display_controls.hpp"

#include <array>
#include <cmath>

#include "base/num.hpp"

namespace vorta::display_controls {
namespace {

// Indexed by ControlId::Value, so the order must match the enum; from_name casts the index
// straight back to an id.
constexpr std::array<std::string_view, 6> kControlNames = {
    "brightness", "dimmer", "colorTemperature", "screenDistance", "screenSize", "frameRateBoost",
};

// Indexed by ControlKind, in the same order.
constexpr std::array<std::string_view, 4> kKindNames = {"level", "meters", "factor", "toggle"};

}  // namespace

ControlId ControlId::from_name(std::string_view name) {
  for (size_t i = 0; i < kControlNames.size(); ++i)
    if (kControlNames[i] == name) return static_cast<Value>(i);
  return Unknown;
}

std::string_view ControlId::name() const {
  const auto i = static_cast<size_t>(v_);
  return i < kControlNames.size() ? kControlNames[i] : std::string_view();
}

std::string_view name(ControlKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view();
}

// Yields one to three frames. The caller has to move its own counter on by the size of the result,
// since the last id used is not reported.
std::vector<std::pair<ProbeKind, wire::Bytes>> probe_frames(const profiles::ControlProps& record, uint32_t first) {
  std::vector<std::pair<ProbeKind, wire::Bytes>> out;
  uint32_t seq = first;
  if (record.range_prop) out.emplace_back(ProbeKind::Range, wire::read_frame(*record.range_prop, seq++));
  if (record.count_prop) out.emplace_back(ProbeKind::Count, wire::read_frame(*record.count_prop, seq++));
  out.emplace_back(ProbeKind::Value, wire::read_frame(record.value_prop, seq));
  return out;
}

// Each false return comes before any write, so a reply that can't be used leaves the state
// untouched. True means a value was stored, even if it equals the old one.
bool apply_reply(const profiles::ControlProps& record, ControlState& state, ProbeKind probe,
                 std::span<const uint8_t> payload) {
  switch (probe) {
    case ProbeKind::Range: {
      const auto floats = wire::parse_f32_list(payload);
      if (floats.empty()) return false;
      state.min = floats[0];
      // A reply with a single float updates the minimum and keeps the earlier maximum.
      if (floats.size() >= 2) state.max = floats[1];
      return true;
    }
    case ProbeKind::Count: {
      const auto n = wire::parse_numeric(payload);
      // Steps are numbered from 0, so a count of 8 gives the range 0 to 7; a count of 0 has no
      // last step.
      if (!n || *n == 0) return false;
      state.min = 0.0f;
      state.max = static_cast<float>(*n - 1);
      return true;
    }
    case ProbeKind::Value:
      break;
  }
  switch (kind_of(record)) {
    case ControlKind::Meters:
    case ControlKind::Factor: {
      const auto floats = wire::parse_f32_list(payload);
      if (floats.empty()) return false;
      state.value = floats[0];
      return true;
    }
    case ControlKind::Level: {
      const auto n = wire::parse_numeric(payload);
      if (!n) return false;
      state.value = static_cast<float>(*n);
      return true;
    }
    case ControlKind::Toggle: {
      const auto n = wire::parse_numeric(payload);
      if (!n) return false;
      state.value = *n != 0 ? 1.0f : 0.0f;
      // The bounds of a toggle are known without a range or count probe, so its value reply alone
      // is enough for set_frame.
      state.min = 0.0f;
      state.max = 1.0f;
      return true;
    }
  }
  return false;  // a record of no known kind
}

std::optional<wire::Bytes> set_frame(const profiles::ControlProps& record, const ControlState& state, uint32_t seq,
                                     float value) {
  if (!state.min || !state.max) return std::nullopt;
  // The range comes from the glasses and the value from the UI: neither is trusted to make sense.
  const float lo = *state.min;
  const float hi = *state.max;
  // Written as a negated comparison so that a NaN bound, for which <= is false, is refused too.
  if (!(lo <= hi) || !std::isfinite(value)) return std::nullopt;
  const float v = base::clamp(value, lo, hi);
  wire::Bytes payload;
  switch (kind_of(record)) {
    case ControlKind::Meters:
    case ControlKind::Factor:
      payload = wire::encode_field3_f32(v);
      break;
    case ControlKind::Level:
    case ControlKind::Toggle:
      payload = wire::encode_set_property(base::round_to<uint64_t>(v));  // a negative step becomes 0
      break;
    default:
      return std::nullopt;
  }
  return wire::request_frame(record.set_prop, seq, payload);
}

}  // namespace vorta::display_controls
