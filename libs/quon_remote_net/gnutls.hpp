#pragma once
// One owner for every GnuTLS handle and buffer this library (and its tests) holds: freed when the owner goes,
// unless released first. No gnutls_*_deinit or gnutls_free outside these.
#include <cstdint>
#include <utility>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace quon_remote_net::gnutls {

template <class T, void (*Free)(T)>
struct Owned {
  T v = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (v) Free(v);
  }
  T release() { return std::exchange(v, nullptr); }
};
using PrivKey = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using Crt = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using Credentials = Owned<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;
using Priority = Owned<gnutls_priority_t, gnutls_priority_deinit>;
using Session = Owned<gnutls_session_t, gnutls_deinit>;
using AbstractKey = Owned<gnutls_privkey_t, gnutls_privkey_deinit>;

// Owner: bytes the library allocated for the caller (an export, a name).
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() { gnutls_free(d.data); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(d.data, d.data + d.size); }
};

// Owner: certificates imported for a credentials object, deinitialised unless the credentials took them.
struct PcertList {
  std::vector<gnutls_pcert_st> certs;
  size_t imported = 0;
  explicit PcertList(size_t n) : certs(n) {}
  PcertList(const PcertList&) = delete;
  PcertList& operator=(const PcertList&) = delete;
  ~PcertList() {
    for (size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&certs[i]);
  }
};

}  // namespace quon_remote_net::gnutls
