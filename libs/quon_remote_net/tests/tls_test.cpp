// The desktop's identity files and certificate, read back with the TLS library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/file.hpp"
#include "quon_remote_net/gnutls.hpp"
#include "quon_remote_net/tls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quon_remote_net;
using Bytes = std::vector<uint8_t>;

// Temporary directory named after the process id and the running test, so that tests running at
// the same time in separate processes do not share files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quon-tls-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The directory is not
    // created here: the tests rely on load_or_create, or on write_bytes, to make it.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// A failed read is recorded as a non-fatal failure and gives an empty vector, so the caller's own
// comparison still runs.
Bytes read_bytes(const fs::path& p) {
  auto s = base::read_file(p);
  EXPECT_TRUE(s.has_value()) << p;
  return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

void write_bytes(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller loads the file again.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Keeps only the nine permission bits, which lets callers compare with plain octal values such as
// 0600. The structure starts zeroed, so a failed stat gives mode 0 as well as a test failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

using IdentityFiles = TempDir;

TEST_F(IdentityFiles, MissingDirectoryIsCreatedAndTheSecondLoadReadsTheSameBytes) {
  // None of these three levels exists yet, nor does root_, so the load has to create the whole
  // chain.
  const fs::path dir = root_ / "a" / "b" / "remote";
  const mode_t old_mask = ::umask(0);  // with no mask the certificate shows the process default of 0666
  // The mask belongs to the whole process. It is put back before the first ASSERT, because a
  // failing ASSERT returns from the test and would leave it at 0 for the tests that follow.
  auto first = tls::Identity::load_or_create(dir);
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"identity.der", "identity.key"}));  // no temporary left
  EXPECT_EQ(read_bytes(dir / "identity.der"), first->cert);
  EXPECT_EQ(read_bytes(dir / "identity.key"), first->key);
  // With the mask at 0, 0600 can only come from an explicit choice for the key, not from the
  // environment.
  EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "identity.der"), 0666u);
  EXPECT_EQ(mode_of(dir), 0700u);  // the directory of the private key is its owner's alone

  auto second = tls::Identity::load_or_create(dir);
  ASSERT_TRUE(second.has_value());
  // Equality shows that the second call read the stored pair: a newly generated one would have
  // another key.
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(tls::server_config(*second).has_value());
}

// Half a pair is useless, since a certificate only works with its own key. The lone file must
// therefore be replaced together with the missing one, not completed.
TEST_F(IdentityFiles, EitherFileAloneIsReplacedByANewPair) {
  const auto old = tls::Identity::generate();
  ASSERT_TRUE(old.has_value());
  struct Case {
    const char* what;
    bool cert;
    bool key;
  };
  for (const Case c : {Case{"only the certificate", true, false}, Case{"only the key", false, true}}) {
    SCOPED_TRACE(c.what);
    // The case name also serves as directory name, which keeps the two cases from seeing each
    // other's files.
    const fs::path dir = root_ / c.what;
    if (c.cert) write_bytes(dir / "identity.der", old->cert);
    if (c.key) {
      write_bytes(dir / "identity.key", old->key);
      fs::permissions(dir / "identity.key", fs::perms(0644));  // a stale key readable by others
    }
    auto fresh = tls::Identity::load_or_create(dir);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->cert, old->cert);
    EXPECT_NE(fresh->key, old->key);
    EXPECT_EQ(read_bytes(dir / "identity.der"), fresh->cert);
    EXPECT_EQ(read_bytes(dir / "identity.key"), fresh->key);
    // In the key-only case the old file had 0644, so this also proves that replacing it does not
    // inherit the wider mode.
    EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"identity.der", "identity.key"}));
  }
}

// Loading checks only that both files are there; their content is judged later, by server_config.
// A damaged identity is thus reported rather than silently replaced, which would change the
// fingerprint.
TEST_F(IdentityFiles, DamagedFilesLoadButTheServerConfigurationRefusesThem) {
  const auto good = tls::Identity::generate();
  const auto other = tls::Identity::generate();
  ASSERT_TRUE(good && other);
  struct Case {
    const char* what;
    Bytes cert;
    Bytes key;
  };
  // Three cases pair a good certificate with a wrong key and the last does the reverse. An empty
  // key file still counts as present, so it must not lead to a new pair as a missing one does.
  const Case cases[] = {
      {"the key is not a key", good->cert, Bytes{'n', 'o', ' ', 'e', 's', ' ', 'c', 'l', 'a', 'v', 'e'}},
      {"the key is empty", good->cert, Bytes{}},
      {"the key is another certificate's", good->cert, other->key},
      {"the certificate is not one", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, good->key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = root_ / c.what;
    write_bytes(dir / "identity.der", c.cert);
    write_bytes(dir / "identity.key", c.key);
    auto loaded = tls::Identity::load_or_create(dir);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->cert, c.cert);  // returned as read, files untouched
    EXPECT_EQ(loaded->key, c.key);
    EXPECT_EQ(read_bytes(dir / "identity.key"), c.key);
    auto config = tls::server_config(*loaded);
    ASSERT_FALSE(config.has_value());
    EXPECT_FALSE(config.error().message.empty());  // the TLS library's own words
  }
}

TEST_F(IdentityFiles, AnUnwritableDirectoryFailsWithTheSystemText) {
  // A regular file stands where a parent directory is needed. Unlike a permission bit, this also
  // stops a test run as root.
  write_bytes(root_ / "archivo", Bytes{1});
  auto r = tls::Identity::load_or_create(root_ / "archivo" / "remote");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Not a directory"), std::string::npos) << r.error().message;
}

// The certificate made by generate, read back field by field.
TEST(IdentityCertificate, CarriesTheFieldsPhonesRelyOn) {
  auto id = tls::Identity::generate();
  ASSERT_TRUE(id.has_value());

  gnutls::Crt owned_crt;
  ASSERT_EQ(gnutls_x509_crt_init(&owned_crt.v), 0);
  const gnutls_x509_crt_t crt = owned_crt.v;
  // The datum only points into id->cert, so id must stay alive and unchanged until the import has
  // returned.
  const gnutls_datum_t der{id->cert.data(), static_cast<unsigned>(id->cert.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);

  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned int bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);

  // Self-signed: issuer equals subject and the signature verifies with the certificate's own key.
  gnutls::Datum subject, issuer;
  ASSERT_EQ(gnutls_x509_crt_get_dn3(crt, &subject.d, 0), 0);
  ASSERT_EQ(gnutls_x509_crt_get_issuer_dn3(crt, &issuer.d, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(subject.d.data), subject.d.size),
            std::string(reinterpret_cast<char*>(issuer.d.data), issuer.d.size));
  // Starts at 1 so that the 0 expected below must have been written by the call. The return value
  // says only that the check ran; the verdict is in this variable.
  unsigned int verify = 1;
  // The certificate is given as its own list of one issuer, which is what makes this a check of
  // the self-signature.
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, 0, &verify), 0);
  EXPECT_EQ(verify, 0u);

  // One subject alternative name, the DNS name "quonix-desk".
  char san[256];
  size_t san_len = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "quonix-desk");
  // The length is the buffer's capacity on entry and the name's length on return, so it must be
  // reset before the second call.
  san_len = sizeof san;
  // Index 1 asks for a second name; the error proves that there is none.
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 1, san, &san_len, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  std::tm t{};
  // tm_year counts from 1900 and month 0 is January, so this is 75 and, with day 1, midnight UTC
  // on 1 January 1975. Only the year changes for the expiry, to 4096 - 1900 = 2196.
  t.tm_year = 1975 - 1900;
  t.tm_mday = 1;
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), timegm(&t));
  t.tm_year = 4096 - 1900;
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), timegm(&t));

  // The serial: the first 20 bytes of the SHA-256 of the public key point, top bit cleared, compared as the
  // integer it is (DER drops a leading zero byte).
  gnutls_ecc_curve_t curve{};
  gnutls::Datum x, y;
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x.d, &y.d), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  // Brings a coordinate to exactly 32 bytes, as the library may return it with a leading zero or
  // without its zeros. 33 bytes starting with 0 lose that byte; 31 bytes gain one zero in front.
  auto fixed32 = [](const gnutls_datum_t& d) {
    Bytes v(d.data, d.data + d.size);
    while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
  };
  // The uncompressed form of the point: the 0x04 prefix, then x and y, 1 + 32 + 32 = 65 bytes. Any
  // other padding would change the hash and so the expected serial.
  Bytes point{0x04};
  for (const Bytes& half : {fixed32(x.d), fixed32(y.d)}) point.insert(point.end(), half.begin(), half.end());
  const auto h = tls::fingerprint(point);
  Bytes want(h.begin(), h.begin() + 20);
  // DER integers are signed, so a set top bit would make the serial negative: a first byte of 0x9c
  // becomes 0x1c.
  want[0] &= 0x7f;
  unsigned char serial[64];
  size_t serial_len = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serial_len), 0);
  Bytes got(serial, serial + serial_len);
  EXPECT_LE(got.size(), 20u);
  EXPECT_EQ(got.front() & 0x80, 0);
  // Applied to both sides, so that 00 5a ... and 5a ... compare equal. One byte is kept even when
  // it is zero, so the value 0 does not become an empty vector.
  auto strip = [](Bytes v) {
    while (v.size() > 1 && v.front() == 0) v.erase(v.begin());
    return v;
  };
  EXPECT_EQ(strip(got), strip(want));

  // The key is PKCS#8 DER of that same key.
  gnutls::PrivKey key;
  ASSERT_EQ(gnutls_x509_privkey_init(&key.v), 0);
  const gnutls_datum_t key_der{id->key.data(), static_cast<unsigned>(id->key.size())};
  // With no password and the plain flag, the key has to be stored unencrypted for this import to
  // succeed.
  EXPECT_EQ(gnutls_x509_privkey_import_pkcs8(key.v, &key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);

  // A second identity is another key.
  auto again = tls::Identity::generate();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->key, id->key);
  EXPECT_NE(tls::fingerprint(again->cert), tls::fingerprint(id->cert));
}

TEST(AnyClientPolicy, NamesTheSignatureAlgorithmsItChecksWith) {
  auto policy = tls::any_client();
  ASSERT_TRUE(policy.has_value());
  // Both are static members read through the type, so they do not depend on the policy object made
  // above.
  EXPECT_TRUE(tls::AnyClient::offer_client_auth);
  EXPECT_TRUE(tls::AnyClient::client_auth_mandatory);
  // The phone's ECDSA P-256 certificates must be among them.
  EXPECT_NE(std::find(policy->algs.begin(), policy->algs.end(), "ECDSA-SECP256R1-SHA256"), policy->algs.end());
  const std::string text = policy->debug_text();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("AnyClient { algs: [", 0), 0u) << text;
  EXPECT_NE(text.find("ECDSA-SECP256R1-SHA256"), std::string::npos);
}

}  // namespace
