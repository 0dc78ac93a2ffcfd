#pragma once
// The phone's side of pairing over the control stream, as every test phone and the tool run it once the desktop
// has answered Pair with PairPrompt and the user has the code: PairStart, the desktop's PairReply, PairConfirm and
// the desktop's PairDone, checked. For tests and tools only.
#include <functional>
#include <optional>
#include <string_view>

#include "quon_remote/msg.hpp"
#include "quon_remote/pairing.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/testing/phone.hpp"

namespace quon_remote_net::testing {

// The binding context of the phone's connection: the TLS exporter, then the fingerprints of the phone's own
// certificate and of the desktop's. None when the connection has no exporter or no desktop certificate.
std::optional<quon_remote::pairing::Context> binding(const TestPhone& phone);

enum class PairOutcome {
  Paired,      // PairDone came and carries the desktop's confirmation for this exchange
  Refused,     // the desktop answered PairError, or a reply the phone cannot take: Pair may start over
  Unverified,  // PairDone came with a confirmation that does not match: not this desktop, or not this code
  Ended,       // the control stream ended, or the connection has no binding context
};

// The exchange with `code` (its digits). Each message the desktop sends meanwhile goes to `seen`, when given.
quic::Task<PairOutcome> pair_with_code(TestPhone& phone, std::string_view code,
                                       std::function<void(const quon_remote::msg::HostMsg&)> seen = {});

}  // namespace quon_remote_net::testing
