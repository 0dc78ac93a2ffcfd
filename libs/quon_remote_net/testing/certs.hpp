#pragma once
// Certificates for test phones: self-signed or issued by another test certificate, with any validity period.
// For tests only.
#include <cstdint>
#include <string_view>
#include <vector>

namespace quon_remote_net::testing {

struct TestCert {
  std::vector<uint8_t> der;  // X.509 DER
  std::vector<uint8_t> key;  // its ECDSA P-256 private key, PKCS#8 DER
};

// Valid from `not_before` to `not_after` (seconds since 1970, UTC), for the DNS name `name`. The process stops
// if the TLS library fails (a test cannot go on without its certificate).
TestCert self_signed(std::string_view name, int64_t not_before, int64_t not_after);
TestCert issued_by(const TestCert& issuer, std::string_view name, int64_t not_before, int64_t not_after);

}  // namespace quon_remote_net::testing
