/*
 * Makes or reloads the desktop's certificate and key with GnuTLS and wraps them in TLS contexts
 * that supply sessions to QUIC connections. An Identity goes from load_or_create into
 * server_config, where ServerTls loads the credentials and priorities once in init. new_session
 * then points each session at that shared state, so init has to succeed first and the context has
 * to outlive its sessions. ClientTls takes the same path for a phone. After the handshake,
 * peer_fingerprint and pairing_exporter read the peer's identity and a session-bound secret from
 * the connection.
 */
#include "quon_remote_net/tls.hpp"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/fatal.hpp"
#include "base/file.hpp"
#include "quon_remote_net/gnutls.hpp"

namespace quon_remote_net::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// TLS 1.3 alone; the middlebox compatibility mode has no place in QUIC.
constexpr const char* kPriority13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr const char* kPriority12 = "NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_TLS13_COMPAT_MODE";

base::Error tls_error(int rc) { return base::Error{base::ErrorKind::Invalid, gnutls_strerror(rc)}; }

using gnutls::AbstractKey;
using gnutls::Credentials;
using gnutls::Crt;
using gnutls::Datum;
using gnutls::PcertList;
using gnutls::Priority;
using gnutls::PrivKey;
using gnutls::Session;

// Borrows the bytes without copying, so the datum is valid only while the span's storage lives.
// gnutls_datum_t has no const form, hence the const_cast.
gnutls_datum_t view(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// Midnight UTC, with month and day counted from 1. std::tm counts years from 1900 and months from
// 0, so 1975, 1, 1 is stored as 75, 0, 1 and gives 157766400. mktime would shift that by the local
// time zone.
time_t utc(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return timegm(&t);
}

// A big-endian integer as exactly `n` bytes (leading zeros dropped or added).
Bytes fixed_width(const gnutls_datum_t& d, size_t n) {
  size_t skip = 0;
  while (skip < d.size && d.data[skip] == 0) ++skip;
  Bytes out(n, 0);
  // Aligns the low-order bytes to the right. With n = 32, a 33-byte value with one leading zero
  // gives skip = 1 and len = 32; a 31-byte value gives len = 31 and leaves out[0] at 0.
  const size_t len = std::min<size_t>(d.size - skip, n);
  std::memcpy(out.data() + (n - len), d.data + d.size - len, len);
  return out;
}

// The serial number for a public key: the first 20 bytes of its SHA-256, top bit cleared. DER integers are
// minimal, so leading zero bytes are left out (keeping a zero in front of a byte with its top bit set).
Bytes serial_for(std::span<const uint8_t> public_key) {
  const Fingerprint h = fingerprint(public_key);
  Bytes serial(h.begin(), h.begin() + 20);
  // A set top bit would make the DER INTEGER negative, and serial numbers are positive.
  serial[0] &= 0x7f;
  // Leading bytes 00 00 7f are cut to 7f (skip = 2), but 00 91 keeps its zero. The bound skip + 1
  // leaves at least one byte.
  size_t skip = 0;
  while (skip + 1 < serial.size() && serial[skip] == 0 && serial[skip + 1] < 0x80) ++skip;
  serial.erase(serial.begin(), serial.begin() + static_cast<ptrdiff_t>(skip));
  return serial;
}

// Evaluates the call once and leaves the enclosing function on a negative code; zero and positive
// results count as success. It fits only functions that return a base::Result.
#define TRY_TLS(expr)                         \
  do {                                        \
    if (int rc_ = (expr); rc_ < 0) {          \
      return std::unexpected(tls_error(rc_)); \
    }                                         \
  } while (0)

// Refuses a ClientHello that offers no application protocol at all (the library refuses a wrong one itself).
int require_alpn(gnutls_session_t session, unsigned int, unsigned int, unsigned int, const gnutls_datum_t*) {
  // Runs once the ClientHello has been processed, when the protocol is already chosen.
  // GNUTLS_ALPN_MANDATORY acts on an offered list without a match, so a client that sends no ALPN
  // extension has to be caught here. A negative return aborts the handshake.
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

std::string selected_alpn(gnutls_session_t s) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

class ServerTls final : public quic::TlsContext {
 public:
  base::Result<void> init(const Identity& id) {
    TRY_TLS(gnutls_certificate_allocate_credentials(&cred_.v));
    const gnutls_datum_t cert = view(id.cert);
    const gnutls_datum_t key = view(id.key);
    // Parses both DER blobs and compares key and certificate, so a damaged or mixed pair fails
    // here and not at the first handshake.
    TRY_TLS(
        gnutls_certificate_set_x509_key_mem2(cred_.v, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN));
    TRY_TLS(gnutls_priority_init(&prio_.v, kPriority13, nullptr));
    return {};
  }

  bool is_server() const override { return true; }

  base::Result<void*> new_session() const override {
    Session s;
    // Without tickets a phone can't resume a session, so each connection is a full handshake in
    // which it presents its certificate again.
    TRY_TLS(gnutls_init(&s.v, GNUTLS_SERVER | GNUTLS_NO_TICKETS));
    TRY_TLS(gnutls_priority_set(s.v, prio_.v));
    TRY_TLS(gnutls_credentials_set(s.v, GNUTLS_CRD_CERTIFICATE, cred_.v));
    // A phone must present a certificate. No verification function is installed: any chain is accepted,
    // while the handshake itself still checks the CertificateVerify signature against its key.
    gnutls_certificate_server_set_request(s.v, GNUTLS_CERT_REQUIRE);
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                              static_cast<unsigned int>(ALPN.size())};
    TRY_TLS(gnutls_alpn_set_protocols(s.v, &alpn, 1, GNUTLS_ALPN_MANDATORY));
    gnutls_handshake_set_hook_function(s.v, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
    return static_cast<void*>(s.release());  // from here the connection owns it and frees it with free_session
  }

  void free_session(void* session) const override { gnutls_deinit(static_cast<gnutls_session_t>(session)); }

  std::optional<std::string> check_established(void* session) const override {
    if (selected_alpn(static_cast<gnutls_session_t>(session)) != ALPN)
      return fmt::format("el teléfono no ofreció \"{}\"", ALPN);
    return std::nullopt;
  }

 private:
  Credentials cred_;
  Priority prio_;
};

class ClientTls final : public quic::TlsContext {
 public:
  base::Result<void> init(const ClientIdentity& id) {
    TRY_TLS(gnutls_certificate_allocate_credentials(&cred_.v));
    // Has to come before gnutls_certificate_set_key, which compares the key with the certificate
    // and would refuse a mismatched pair.
    if (id.unchecked_key) gnutls_certificate_set_flags(cred_.v, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    // With an empty chain id.key is not read and the client answers a certificate request with no
    // certificate.
    if (!id.chain.empty()) {
      PcertList pcerts(id.chain.size());
      for (const auto& der : id.chain) {
        const gnutls_datum_t d = view(der);
        // imported moves on only after a successful import, so it counts the entries that hold a
        // certificate: if the third of three fails, it is 2.
        TRY_TLS(gnutls_pcert_import_x509_raw(&pcerts.certs[pcerts.imported], &d, GNUTLS_X509_FMT_DER, 0));
        ++pcerts.imported;
      }
      AbstractKey pkey;
      const gnutls_datum_t key = view(id.key);
      TRY_TLS(gnutls_privkey_init(&pkey.v));
      TRY_TLS(gnutls_privkey_import_x509_raw(pkey.v, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN));
      TRY_TLS(gnutls_certificate_set_key(cred_.v, nullptr, 0, pcerts.certs.data(), static_cast<int>(pcerts.imported),
                                         pkey.v));
      // The credentials took the certificates and the key.
      pcerts.imported = 0;
      pkey.release();
    }
    alpn_ = id.alpn;
    TRY_TLS(gnutls_priority_init(&prio_.v, id.tls12_only ? kPriority12 : kPriority13, nullptr));
    return {};
  }

  bool is_server() const override { return false; }

  base::Result<void*> new_session() const override {
    Session s;
    TRY_TLS(gnutls_init(&s.v, GNUTLS_CLIENT | GNUTLS_NO_TICKETS));
    TRY_TLS(gnutls_priority_set(s.v, prio_.v));
    TRY_TLS(gnutls_credentials_set(s.v, GNUTLS_CRD_CERTIFICATE, cred_.v));
    // Skipped for an empty list, so that no ALPN extension is sent at all. The flags value 0
    // leaves a missing match for the server to refuse.
    if (!alpn_.empty()) {
      std::vector<gnutls_datum_t> protos;
      for (const auto& p : alpn_) {
        protos.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned int>(p.size())});
      }
      TRY_TLS(gnutls_alpn_set_protocols(s.v, protos.data(), static_cast<unsigned>(protos.size()), 0));
    }
    return static_cast<void*>(s.release());  // from here the connection owns it and frees it with free_session
  }

  void free_session(void* session) const override { gnutls_deinit(static_cast<gnutls_session_t>(session)); }

  std::optional<std::string> check_established(void*) const override { return std::nullopt; }

 private:
  Credentials cred_;
  Priority prio_;
  std::vector<std::string> alpn_;
};

}  // namespace

Fingerprint fingerprint(std::span<const uint8_t> der) {
  Fingerprint out{};
  // The return type has no room for an error, so a failing hash is fatal; an all-zero result would
  // make different certificates look alike.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data()) < 0) base::fatal("SHA-256 no disponible");
  return out;
}

base::Result<Identity> Identity::generate() {
  PrivKey key;
  TRY_TLS(gnutls_x509_privkey_init(&key.v));
  // GNUTLS_CURVE_TO_BITS packs the curve itself into the bits argument, which fixes P-256 instead
  // of leaving the choice to the library.
  TRY_TLS(gnutls_x509_privkey_generate2(key.v, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                        nullptr, 0));

  // The public key as the certificate carries it: the uncompressed point 04 || X || Y.
  gnutls_ecc_curve_t curve{};
  Datum x, y, k;
  TRY_TLS(gnutls_x509_privkey_export_ecc_raw(key.v, &curve, &x.d, &y.d, &k.d));
  Bytes point{0x04};
  // Exported coordinates can carry an extra zero in front or be shorter than 32 bytes. Fixing both
  // at 32 keeps the point at 1 + 32 + 32 = 65 bytes.
  const Bytes xb = fixed_width(x.d, 32), yb = fixed_width(y.d, 32);
  point.insert(point.end(), xb.begin(), xb.end());
  point.insert(point.end(), yb.begin(), yb.end());
  const Bytes serial = serial_for(point);

  Crt crt;
  TRY_TLS(gnutls_x509_crt_init(&crt.v));
  TRY_TLS(gnutls_x509_crt_set_version(crt.v, 3));
  TRY_TLS(gnutls_x509_crt_set_key(crt.v, key.v));
  TRY_TLS(gnutls_x509_crt_set_serial(crt.v, serial.data(), serial.size()));
  TRY_TLS(gnutls_x509_crt_set_activation_time(crt.v, utc(1975, 1, 1)));
  TRY_TLS(gnutls_x509_crt_set_expiration_time(crt.v, utc(4096, 1, 1)));
  TRY_TLS(gnutls_x509_crt_set_dn_by_oid(crt.v, GNUTLS_OID_X520_COMMON_NAME, 0, DNS_NAME.data(),
                                        static_cast<unsigned>(DNS_NAME.size())));
  TRY_TLS(gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_DNSNAME, DNS_NAME.data(),
                                               static_cast<unsigned>(DNS_NAME.size()), GNUTLS_FSAN_SET));
  // Signing comes last, because the signature covers the fields set above. Passing crt as its own
  // issuer makes the certificate self-signed.
  TRY_TLS(gnutls_x509_crt_sign2(crt.v, crt.v, key.v, GNUTLS_DIG_SHA256, 0));

  Datum cert_der, key_der;
  TRY_TLS(gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_DER, &cert_der.d));
  TRY_TLS(gnutls_x509_privkey_export2_pkcs8(key.v, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d));
  return Identity{key_der.bytes(), cert_der.bytes()};
}

base::Result<Identity> Identity::load_or_create(const std::filesystem::path& dir) {
  auto cert = base::read_file(dir / CERT_FILE);
  auto key = base::read_file(dir / KEY_FILE);
  // If only one file can be read, a whole new pair is made, since a key fits only its own
  // certificate. That changes the fingerprint, so phones that pinned the old one no longer
  // recognise this desktop.
  if (cert && key) return Identity{Bytes(key->begin(), key->end()), Bytes(cert->begin(), cert->end())};

  auto fresh = generate();
  if (!fresh) return std::unexpected(fresh.error());
  auto as_text = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  // The directory holds the private key: created for its owner alone (an existing one keeps its mode).
  if (auto d = base::create_private_dir(dir); !d) return base::fail(base::ErrorKind::Io, d.error().message);
  // Each file is written to a temporary name beside it and renamed into place, so a crash leaves the old
  // file or the new one; the key is created with mode 0600, never readable by others.
  if (auto w = base::write_file_atomic(dir / CERT_FILE, as_text(fresh->cert), 0666); !w)
    return base::fail(base::ErrorKind::Io, w.error().message);
  if (auto w = base::write_file_atomic(dir / KEY_FILE, as_text(fresh->key), 0600); !w)
    return base::fail(base::ErrorKind::Io, w.error().message);
  // The umask can only have taken bits away; make it exactly owner read and write.
  if (::chmod((dir / KEY_FILE).c_str(), 0600) != 0)
    return base::fail(base::ErrorKind::Io, fmt::format("{}: {}", (dir / KEY_FILE).string(), std::strerror(errno)));
  return fresh;
}

std::string AnyClient::debug_text() const { return fmt::format("AnyClient {{ algs: [{}] }}", fmt::join(algs, ", ")); }

base::Result<AnyClient> any_client() {
  Priority prio;
  TRY_TLS(gnutls_priority_init(&prio.v, kPriority13, nullptr));
  const unsigned int* list = nullptr;
  // The list belongs to prio and is read while prio lives. A negative n means an error: the loop
  // doesn't run and algs stays empty.
  const int n = gnutls_priority_sign_list(prio.v, &list);
  AnyClient out;
  for (int i = 0; i < n; ++i) {
    if (const char* name = gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(list[i])))
      out.algs.emplace_back(name);
  }
  return out;
}

base::Result<quic::ServerConfig> server_config(const Identity& identity, const quic::TransportSettings& transport) {
  auto tls = std::make_shared<ServerTls>();
  if (auto r = tls->init(identity); !r) return std::unexpected(r.error());
  return quic::ServerConfig{std::move(tls), transport, {}};
}

base::Result<quic::ClientConfig> client_config(const ClientIdentity& identity,
                                               const quic::TransportSettings& transport) {
  auto tls = std::make_shared<ClientTls>();
  if (auto r = tls->init(identity); !r) return std::unexpected(r.error());
  return quic::ClientConfig{std::move(tls), transport};
}

std::optional<Fingerprint> peer_fingerprint(const quic::Connection& connection) {
  const auto certs = connection.peer_certificates();
  if (certs.empty()) return std::nullopt;
  // TLS puts the peer's own certificate first, so the issuers after it have no effect on the
  // fingerprint.
  return fingerprint(certs.front());
}

base::Result<std::array<uint8_t, 32>> pairing_exporter(const quic::Connection& connection) {
  // Both ends of a TLS session derive the same bytes from the same label. The copy below relies on
  // getting no more than the 32 bytes asked for, which is all that out can hold.
  auto bytes = connection.export_keying_material(PAIRING_EXPORTER_LABEL, 32);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace quon_remote_net::tls
