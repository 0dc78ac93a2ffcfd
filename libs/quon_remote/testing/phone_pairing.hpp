#pragma once
// The phone's side (A) of pairing, as a phone runs it against the desktop: it sends its SPAKE2 message,
// derives the key from the desktop's reply, sends its confirmation and checks the desktop's. For tests and
// the test phone only.
#include <optional>
#include <span>
#include <string_view>

#include "quon_remote/pairing.hpp"
#include "quon_remote/spake2.hpp"

namespace quon_remote::testing {

class PhonePairing {
 public:
  // The code the user typed and the connection's binding context; the secret is drawn.
  PhonePairing(std::string_view code, const pairing::Context& context);
  // The same with a secret of the caller's.
  PhonePairing(std::string_view code, const pairing::Context& context, const spake2::Scalar& secret);

  // The payload of PairStart: 'A' and the phone's element.
  const spake2::Message& message() const { return exchange_.message; }

  // Takes the payload of PairReply; gives the payload of PairConfirm, or none when the reply is refused.
  std::optional<pairing::Mac> on_reply(std::span<const uint8_t> host_msg);

  // Whether the payload of PairDone is the desktop's confirmation for the key of the last reply.
  bool host_confirmed(std::span<const uint8_t, 32> host_mac) const;

  const std::optional<spake2::Key>& key() const { return key_; }

 private:
  spake2::Exchange exchange_;
  pairing::Context context_;
  std::optional<spake2::Key> key_;
};

}  // namespace quon_remote::testing
