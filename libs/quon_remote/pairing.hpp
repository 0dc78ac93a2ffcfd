#pragma once
// The desktop's half of pairing a phone with a six-digit code: it draws the code, runs side B of the SPAKE2
// exchange with the code as password and checks the phone's key confirmation, which binds the exchange to the
// TLS connection and to both certificates. A plain state object: no I/O, no logging.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quon_remote::pairing {

// Why a pairing step was refused; carried as is by the PairError message.
enum class PairFailure : uint8_t {
  Rejected = 0,    // the phone's SPAKE2 message was malformed, or its confirmation did not match
  Locked = 1,      // three attempts have failed; this code can no longer pair
  NoExchange = 2,  // no exchange is in progress
};

// The binding context: the connection's TLS exporter value, the phone's certificate fingerprint, the host's
// certificate fingerprint, 32 bytes each in that order.
using Context = std::array<uint8_t, 96>;
using Mac = std::array<uint8_t, 32>;
using HostMessage = std::array<uint8_t, 33>;  // 'B' and the host's element: the payload of PairReply

// Fills the span from an entropy source; false when the source failed.
using EntropySource = std::function<bool(std::span<uint8_t>)>;

// The operating system's entropy, through libsodium (the process stops when it is unavailable).
bool system_entropy(std::span<uint8_t> out);

// Six decimal digits: 4 bytes read as a little-endian u32, drawn again while the source fails or the value is
// 4,294,000,000 or more, then the value modulo 1,000,000 padded with zeros on the left.
std::string draw_code(const EntropySource& entropy);

// HMAC-SHA256 keyed with `key` over "quonix-desk pair v1", one zero byte, `role` and the context.
Mac confirm_mac(std::span<const uint8_t, 32> key, std::string_view role, std::span<const uint8_t, 96> context);

// The first 16 bytes as eight groups of four upper-case hex digits joined by single spaces (39 characters).
std::string fingerprint_text(std::span<const uint8_t, 32> fingerprint);

// One pairing attempt of one connection.
class HostPairing {
 public:
  std::string code;                            // shown to the user
  std::optional<std::array<uint8_t, 32>> key;  // the shared key of the exchange in progress
  Context context{};                           // the context of the last successful on_start
  uint8_t failures = 0;                        // failed attempts so far; 3 or more is locked

  // A fresh six-digit code from `entropy`, no exchange, no failures. `entropy` also draws every SPAKE2
  // secret of this object.
  static HostPairing create(EntropySource entropy = system_entropy);
  // The same state around a code of the caller's own (the host's preset code).
  static HostPairing with_code(std::string code, EntropySource entropy = system_entropy);

  // Takes the phone's SPAKE2 message (any length) and the binding context; gives the host's message.
  std::expected<HostMessage, PairFailure> on_start(std::span<const uint8_t> phone_msg,
                                                   std::span<const uint8_t, 96> binding);

  // Takes the phone's confirmation; gives the host's. The key is consumed whatever the outcome.
  std::expected<Mac, PairFailure> on_confirm(std::span<const uint8_t, 32> phone_mac);

 private:
  HostPairing(std::string c, EntropySource entropy) : code(std::move(c)), entropy_(std::move(entropy)) {}
  void count_failure();

  EntropySource entropy_;
};

}  // namespace quon_remote::pairing
