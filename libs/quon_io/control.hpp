#pragma once
// The glasses' calibration document read through their control service: one read request for the calibration
// property, the reply's text parsed into the calibration and camera records.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "vorta/config.hpp"
#include "vorta/profiles.hpp"

namespace quon_io::control {

// The largest reply length field accepted: four bytes ahead of a payload of up to 1 MiB − 4.
inline constexpr uint32_t kMaxCalibrationLength = 1u << 20;

struct Fetched {
  vorta::config::ParsedCalibration calibration;  // the record (absent when unusable) and its summary
  std::optional<vorta::config::Camera> camera;   // under "RGB_camera"
};

struct FetchError {
  enum class Kind : uint8_t {
    Io,       // the system's error, a time-out, or a peer that closed early
    Message,  // a reply that is not a calibration: "length fuera de rango: {n}" or "payload no-string ({m}B)"
  };
  Kind kind = Kind::Io;
  base::Error error;  // Io: kind Io, Timeout or Closed and the system's text; Message: kind Invalid and the text

  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// Reads property `property` (the calibration property of the profile) from the service at host:port: connect
// within 5 s, receive time-out 8 s, the 12-byte read request with request id 1, a reply length from 5 to 1 MiB.
// A host that is no IP literal ends the process ("dirección de control inválida"): it comes from the profile.
// Both parsers' results are returned as they come; a missing record is no failure.
std::expected<Fetched, FetchError> fetch_calibration(std::string_view host, uint16_t port, uint16_t property,
                                                     const vorta::profiles::Profile& profile);

}  // namespace quon_io::control
