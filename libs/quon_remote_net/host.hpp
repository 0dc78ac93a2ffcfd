#pragma once
// The desktop end of the phone link.
#include <optional>

#include "quon_remote/msg.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::host {

// The next phone message on the control stream that decodes; none once the stream finished or failed (a frame
// over 32 MiB counts as a failure). A message this desktop cannot decode (from a newer phone) is skipped with a
// debug line.
quic::Task<std::optional<quon_remote::msg::PhoneMsg>> read_phone_msg(quic::RecvStream& control);

}  // namespace quon_remote_net::host
