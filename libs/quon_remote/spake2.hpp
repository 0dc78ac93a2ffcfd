#pragma once
// The group arithmetic of the six-digit pairing: a SPAKE2 exchange over the prime-order Ed25519 group.
// Both sides live here so that the host (side B) and the test phone (side A) share one implementation;
// the secret scalar and the two identity texts are parameters, so fixed vectors can drive it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quon_remote::spake2 {

using Scalar = std::array<uint8_t, 32>;   // little-endian, reduced modulo the group order
using Element = std::array<uint8_t, 32>;  // compressed Edwards point
using Key = std::array<uint8_t, 32>;
using Message = std::array<uint8_t, 33>;  // side letter, then the element

// The letter that opens each side's message.
enum class Side : uint8_t { A = 0x41, B = 0x42 };

// Identities of the phone (side A) and the desktop (side B).
inline constexpr std::string_view kPhoneIdentity = "quonix-desk client";
inline constexpr std::string_view kHostIdentity = "quonix-desk host";

// Initialises libsodium once per process (every function here calls it); the process stops with a message when
// the library cannot start.
void ensure_sodium();

// HKDF-SHA256 (empty salt) of the password with the info "SPAKE2 pw", 48 bytes read big-endian and reduced
// modulo the group order.
Scalar password_scalar(std::string_view password);

// 64 bytes read as a little-endian integer and reduced modulo the group order.
Scalar reduce_wide(std::span<const uint8_t, 64> bytes);

// One side's half of an exchange, kept until the other side's message arrives.
struct Exchange {
  Side side = Side::B;
  std::string password;
  std::string id_a;
  std::string id_b;
  Scalar pw{};
  Scalar secret{};
  Message message{};  // what this side sends
};

// Builds this side's message: secret·B + pw·M for side A, secret·B + pw·N for side B. None when the secret or
// the password scalar is zero (no element can be formed).
std::optional<Exchange> start(Side side, std::string_view password, const Scalar& secret, std::string_view id_a,
                              std::string_view id_b);

// Takes the other side's message (33 bytes, the other side's letter, a canonical point of the prime-order
// group that is not of small order) and derives the shared key: SHA-256 over SHA-256(password),
// SHA-256(id_a), SHA-256(id_b), A's element, B's element and the shared element. None when the message is
// refused or the shared element is the identity.
std::optional<Key> finish(const Exchange& mine, std::span<const uint8_t> theirs);

}  // namespace quon_remote::spake2
