/*
 * Plays side A of a SPAKE2 exchange: construction draws or takes a secret and computes the first
 * message, on_reply turns the host's message into the shared key and the "client" MAC, and
 * host_confirmed recomputes the "host" MAC under that same key to compare it. Before an accepted
 * reply there is no key, and host_confirmed answers false.
 */
#include "quon_remote/testing/phone_pairing.hpp"

#include <algorithm>
#include <array>

#include "base/fatal.hpp"

namespace quon_remote::testing {
namespace {

spake2::Scalar drawn_secret() {
  std::array<uint8_t, 64> wide{};
  pairing::system_entropy(wide);
  return spake2::reduce_wide(wide);
}

spake2::Exchange start_a(std::string_view code, const spake2::Scalar& secret) {
  auto ex = spake2::start(spake2::Side::A, code, secret, spake2::kPhoneIdentity, spake2::kHostIdentity);
  if (!ex) base::fatal("PhonePairing: secreto nulo");
  return *ex;
}

}  // namespace

PhonePairing::PhonePairing(std::string_view code, const pairing::Context& context)
    : PhonePairing(code, context, drawn_secret()) {}

PhonePairing::PhonePairing(std::string_view code, const pairing::Context& context, const spake2::Scalar& secret)
    : exchange_(start_a(code, secret)), context_(context) {}

std::optional<pairing::Mac> PhonePairing::on_reply(std::span<const uint8_t> host_msg) {
  // Assigned before the test, so a refused reply also drops the key of an earlier one.
  key_ = spake2::finish(exchange_, host_msg);
  if (!key_) return std::nullopt;
  return pairing::confirm_mac(*key_, "client", context_);
}

bool PhonePairing::host_confirmed(std::span<const uint8_t, 32> host_mac) const {
  if (!key_) return false;
  const pairing::Mac expected = pairing::confirm_mac(*key_, "host", context_);
  return std::equal(expected.begin(), expected.end(), host_mac.begin());
}

}  // namespace quon_remote::testing
