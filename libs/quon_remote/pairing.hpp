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

#include "base/error.hpp"

namespace quon_remote::pairing {

// Why a pairing step was refused; carried as is by the PairError message.
enum class PairFailure : uint8_t {
  Rejected = 0,    // the phone's SPAKE2 message was malformed, or its confirmation did not match
  Locked = 1,      // three attempts have failed: no new exchange starts (one already answered may still confirm)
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
// 4,294,000,000 or more, then the value modulo 1,000,000 padded with zeros on the left. After MAX_CODE_DRAWS
// draws without a code the source is broken: an error (kind Unsupported) instead of drawing for ever.
inline constexpr int MAX_CODE_DRAWS = 8;
base::Result<std::string> draw_code(const EntropySource& entropy);

// HMAC-SHA256 keyed with `key` over "quonix-desk pair v1", one zero byte, `role` and the context.
Mac confirm_mac(std::span<const uint8_t, 32> key, std::string_view role, std::span<const uint8_t, 96> context);

// The first 16 bytes as eight groups of four upper-case hex digits joined by single spaces (39 characters).
std::string fingerprint_text(std::span<const uint8_t, 32> fingerprint);

// One pairing attempt of one connection.
// The shared key and the SPAKE2 secret are wiped from memory as soon as they are used or dropped.
class HostPairing {
 public:
  std::string code;   // shown to the user
  Context context{};  // the context of the last successful on_start

  // A fresh six-digit code from `entropy`, no exchange, no failures; draw_code's error when the source fails.
  // `entropy` also draws every SPAKE2 secret of this object.
  static base::Result<HostPairing> create(EntropySource entropy = system_entropy);
  // The same state around a code of the caller's own (the host's preset code).
  static HostPairing with_code(std::string code, EntropySource entropy = system_entropy);

  // Takes the phone's SPAKE2 message (any length) and the binding context; gives the host's message.
  std::expected<HostMessage, PairFailure> on_start(std::span<const uint8_t> phone_msg,
                                                   std::span<const uint8_t, 96> binding);

  // Takes the phone's confirmation; gives the host's. The key is consumed whatever the outcome.
  std::expected<Mac, PairFailure> on_confirm(std::span<const uint8_t, 32> phone_mac);

  // Failed attempts so far; 3 or more is locked. Only on_start and on_confirm change it.
  uint8_t failures() const { return failures_; }
  // The shared key of the exchange in progress (between on_start and on_confirm), for checks; null when none.
  const std::array<uint8_t, 32>* key() const { return key_ ? &*key_ : nullptr; }

  HostPairing(HostPairing&& other) noexcept = default;
  HostPairing& operator=(HostPairing&& other) noexcept;
  HostPairing(const HostPairing&) = delete;  // one copy of the key
  HostPairing& operator=(const HostPairing&) = delete;
  ~HostPairing() { drop_key(); }

 private:
  HostPairing(std::string c, EntropySource entropy) : code(std::move(c)), entropy_(std::move(entropy)) {}
  void count_failure();
  void drop_key();  // wipes and forgets the key

  std::optional<std::array<uint8_t, 32>> key_;
  uint8_t failures_ = 0;
  EntropySource entropy_;
};

}  // namespace quon_remote::pairing
