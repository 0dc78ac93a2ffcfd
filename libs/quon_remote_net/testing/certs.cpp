/*
 * Builds an X.509 v3 certificate with a fresh P-256 key and returns both as DER bytes. The two
 * public functions differ only in the issuer they pass to `make`: null gives a self-signed CA
 * certificate, otherwise the issuer's DER pair is parsed again and its key signs a leaf. Every
 * library call goes through `check`, so a failure ends the process instead of returning a partial
 * certificate.
 */
#include "quon_remote_net/testing/certs.hpp"

#include <ctime>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/fatal.hpp"
#include "quon_remote_net/gnutls.hpp"

namespace quon_remote_net::testing {
namespace {

void check(int rc, const char* what) {
  if (rc < 0) base::fatal(std::string("certificado de prueba: ") + what + ": " + gnutls_strerror(rc));
}

TestCert make(const TestCert* issuer, std::string_view name, int64_t not_before, int64_t not_after) {
  gnutls::PrivKey owned_key;
  check(gnutls_x509_privkey_init(&owned_key.v), "clave");
  const gnutls_x509_privkey_t key = owned_key.v;
  check(gnutls_x509_privkey_generate2(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                      nullptr, 0),
        "clave");
  gnutls::Crt owned_crt;
  check(gnutls_x509_crt_init(&owned_crt.v), "certificado");
  const gnutls_x509_crt_t crt = owned_crt.v;
  check(gnutls_x509_crt_set_version(crt, 3), "versión");
  check(gnutls_x509_crt_set_key(crt, key), "clave pública");
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serie");
  // A DER integer is signed, so the top bit is cleared to keep the serial positive; setting the
  // next bit keeps it nonzero and exactly 16 bytes long. A first byte of 0xff becomes 0x7f, and
  // 0x00 becomes 0x40.
  serial[0] = (serial[0] & 0x7f) | 0x40;
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serie");
  check(gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(not_before)), "validez");
  check(gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(not_after)), "validez");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                      static_cast<unsigned>(name.size())),
        "nombre");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                             GNUTLS_FSAN_SET),
        "nombre alternativo");
  if (issuer) {
    // An issued certificate is no CA; -1 leaves out the path length limit.
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "restricciones");
    gnutls::Crt ca;
    gnutls::PrivKey ca_key;
    // The datums borrow the issuer's vectors without copying; the cast is needed only because the
    // library's struct has a non-const pointer, and the imports just read.
    const gnutls_datum_t ca_der{const_cast<unsigned char*>(issuer->der.data()),
                                static_cast<unsigned>(issuer->der.size())};
    const gnutls_datum_t ca_key_der{const_cast<unsigned char*>(issuer->key.data()),
                                    static_cast<unsigned>(issuer->key.size())};
    check(gnutls_x509_crt_init(&ca.v), "emisor");
    check(gnutls_x509_crt_import(ca.v, &ca_der, GNUTLS_X509_FMT_DER), "emisor");
    check(gnutls_x509_privkey_init(&ca_key.v), "clave del emisor");
    check(gnutls_x509_privkey_import_pkcs8(ca_key.v, &ca_key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
          "clave del emisor");
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    check(gnutls_x509_crt_sign2(crt, ca.v, ca_key.v, GNUTLS_DIG_SHA256, 0), "firma");
  } else {
    check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "restricciones");
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "firma");
  }
  gnutls::Datum der, pk8;
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.d), "exportar");
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pk8.d), "exportar");
  return TestCert{der.bytes(), pk8.bytes()};
}

}  // namespace

TestCert self_signed(std::string_view name, int64_t not_before, int64_t not_after) {
  return make(nullptr, name, not_before, not_after);
}

TestCert issued_by(const TestCert& issuer, std::string_view name, int64_t not_before, int64_t not_after) {
  return make(&issuer, name, not_before, not_after);
}

}  // namespace quon_remote_net::testing
