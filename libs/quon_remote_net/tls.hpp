#pragma once
// The desktop's TLS identity and the TLS 1.3 policy of the phone link. The desktop proves itself with one
// long-lived self-signed certificate ("identity.der", "identity.key" in the data directory); it recognises
// phones by the SHA-256 of the certificate each one presents, so no certificate authority is involved: a phone
// must present a certificate and prove it holds its key, and who it is is decided later by that fingerprint.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::tls {

inline constexpr std::string_view ALPN = "quonix-desk/1";
inline constexpr std::string_view PAIRING_EXPORTER_LABEL = "EXPORTER-quonix-desk-pairing";
inline constexpr std::string_view DNS_NAME = "quonix-desk";
inline constexpr std::string_view CERT_FILE = "identity.der";
inline constexpr std::string_view KEY_FILE = "identity.key";

using Fingerprint = std::array<uint8_t, 32>;

struct Identity {
  std::vector<uint8_t> key;   // the private key, PKCS#8 DER
  std::vector<uint8_t> cert;  // the certificate, X.509 DER

  // Reads both files of `dir` as they are (a damaged pair is reported by server_config). When either cannot
  // be read, generates a new identity and writes both files, each through a temporary file in `dir` renamed
  // into place, the key with mode 0600 from its creation; a write failure gives the system's text.
  static base::Result<Identity> load_or_create(const std::filesystem::path& dir);

  // A fresh ECDSA P-256 key and a self-signed certificate for it: X.509 v3, ecdsa-with-SHA256, the one DNS name
  // "quonix-desk", valid from 1975-01-01 to 4096-01-01 UTC, serial number the first 20 bytes of the SHA-256 of
  // the public key with the top bit cleared.
  static base::Result<Identity> generate();

  friend bool operator==(const Identity&, const Identity&) = default;
};

// SHA-256 of a certificate's DER.
Fingerprint fingerprint(std::span<const uint8_t> der);

// The client-certificate policy of the desktop: a certificate is mandatory; whatever certificate and chain a
// phone presents is accepted (no expiry, name or issuer check); the TLS 1.3 CertificateVerify is still checked
// against the presented certificate's key with one of `algs`; TLS 1.2 is never negotiated.
struct AnyClient {
  std::vector<std::string> algs;  // the signature algorithms of the TLS library, in its order

  static constexpr bool offer_client_auth = true;
  static constexpr bool client_auth_mandatory = true;

  // "AnyClient { algs: [...] }"
  std::string debug_text() const;
};

// The policy server_config applies.
base::Result<AnyClient> any_client();

// The QUIC server configuration: TLS 1.3 only, the identity's certificate and key (a key the library cannot
// load, or one that does not match the certificate, fails here with the library's text), AnyClient, ALPN
// exactly "quonix-desk/1" (a phone that offers other protocols or none is refused), and the transport
// settings (the defaults of TransportSettings unless a test shortens them).
base::Result<quic::ServerConfig> server_config(const Identity& identity, const quic::TransportSettings& transport = {});

// SHA-256 of the first certificate the peer presented; none without a certificate chain.
std::optional<Fingerprint> peer_fingerprint(const quic::Connection& connection);

// The connection's keying material for pairing: label "EXPORTER-quonix-desk-pairing", empty context, 32 bytes.
base::Result<std::array<uint8_t, 32>> pairing_exporter(const quic::Connection& connection);

// The client side, as phones (and the tests' phone) run it. The desktop's certificate is not checked here:
// phones pin its fingerprint.
struct ClientIdentity {
  std::vector<std::vector<uint8_t>> chain;  // DER, own certificate first; empty: present none
  std::vector<uint8_t> key;                 // PKCS#8 DER of the first certificate's key
  std::vector<std::string> alpn = std::vector<std::string>(1, std::string(ALPN));  // in order; empty: none
  bool tls12_only = false;     // offer TLS 1.2 alone (which the desktop refuses)
  bool unchecked_key = false;  // present `chain` with `key` even when they do not match (a forged phone)
};

base::Result<quic::ClientConfig> client_config(const ClientIdentity& identity,
                                               const quic::TransportSettings& transport = {});

}  // namespace quon_remote_net::tls
