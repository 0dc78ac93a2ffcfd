// The texts of the QUIC module's errors.
#include "quon_remote_net/quic.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace quon_remote_net::quic {

std::string ConnectionError::to_string() const {
  auto with_reason = [&](std::string head) {
    if (!reason.empty()) head.append(": ").append(reason);
    return head;
  };
  // The cases return directly; the return after the switch covers a value outside the enumeration.
  // TimedOut and Reset give fixed texts and leave out `code` and `reason`.
  switch (kind) {
    case Kind::LocallyClosed:
      return with_reason(fmt::format("la conexión se cerró aquí (código {})", code));
    case Kind::ApplicationClosed:
      return with_reason(fmt::format("el otro lado cerró la conexión (código {})", code));
    case Kind::Transport: {
      // `remote` changes only who is said to have cut the connection; the detail after it is built
      // the same way for both sides.
      std::string head = remote ? "el otro lado cortó la conexión" : "conexión cortada";
      if (is_tls_alert()) {
        // TLS alerts travel as 0x100 plus the alert number, so the low byte is the alert: 0x128
        // gives 0x28, alert 40. GnuTLS returns null for a number it does not know, hence the
        // fallback name.
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
        head += fmt::format(": alerta TLS {} ({})", code & 0xff, name ? name : "desconocida");
      } else {
        head += fmt::format(": error de transporte 0x{:x}", code);
      }
      return with_reason(std::move(head));
    }
    case Kind::TimedOut:
      return "la conexión dejó de responder";
    case Kind::Reset:
      return "el otro lado ya no conoce la conexión";
    case Kind::Io:
      return with_reason("error de red");
  }
  return "conexión terminada";
}

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::Reset:
      return fmt::format("flujo reiniciado por el otro lado (código {})", code);
    case Kind::Stopped:
      return fmt::format("el otro lado dejó de leer el flujo (código {})", code);
    // Connection-level failures keep the connection's own text, and this object's `code` is not
    // used.
    case Kind::Connection:
      return connection.to_string();
    case Kind::Closed:
      return "el flujo ya está cerrado";
  }
  return "error de flujo";
}

std::string to_string(DatagramError e) {
  switch (e) {
    case DatagramError::UnsupportedByPeer:
      return "el otro lado no acepta datagramas";
    case DatagramError::TooLarge:
      return "datagrama demasiado grande";
    case DatagramError::ConnectionLost:
      return "conexión perdida";
  }
  return "datagrama no enviado";
}

}  // namespace quon_remote_net::quic
