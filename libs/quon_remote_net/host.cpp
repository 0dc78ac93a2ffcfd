#include "quon_remote_net/host.hpp"

#include "base/log.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/framed.hpp"

namespace quon_remote_net::host {

quic::Task<std::optional<quon_remote::msg::PhoneMsg>> read_phone_msg(quic::RecvStream& control) {
  for (;;) {
    auto frame = co_await framed::read_frame(control);
    if (!frame || !*frame) co_return std::nullopt;
    auto msg = quon_remote::wire::decode(**frame);
    if (msg) co_return std::move(*msg);
    base::logger::debug("quon_remote_net::host", "mensaje del teléfono que no se entiende (más nuevo?): {}",
                        msg.error().to_string());
  }
}

}  // namespace quon_remote_net::host
