/*
 * Runs one side of a password-based key exchange on libsodium's Ed25519 calls. start turns the
 * password into a scalar, hides the side's public element behind a multiple of that side's
 * blinding point, and returns the message to send together with what finish needs later. finish
 * checks the other message, removes its blinding and hashes the transcript into the key. Both ends
 * need the same password and identities and opposite sides. A differing password is not reported
 * here: the two ends then derive different keys.
 */
#include "quon_remote/spake2.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/fatal.hpp"

namespace quon_remote::spake2 {
namespace {

// The blinding points of side A (M) and side B (N), compressed.
constexpr Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                        0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                        0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Feeds every password scalar, so both ends must use the same text.
constexpr std::string_view kPwInfo = "SPAKE2 pw";

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> chunks) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  // The chunks run together as one message; their borders leave no trace in the digest.
  for (auto chunk : chunks) crypto_auth_hmacsha256_update(&st, chunk.data(), chunk.size());
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view s) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes_of(s), s.size());
  return out;
}

// secret·B + pw·blind.
std::optional<Element> blinded_element(const Scalar& secret, const Scalar& pw, const Element& blind) {
  Element own{}, mask{}, sum{};
  // The noclamp calls multiply by the scalar exactly as given; clamping would change bits of it
  // and so give another multiple.
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), secret.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), pw.data(), blind.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_add(sum.data(), own.data(), mask.data()) != 0) return std::nullopt;
  return sum;
}

}  // namespace

void ensure_sodium() {
  static const bool ready = [] {
    // sodium_init gives 1 when the library was already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) base::fatal("quon_remote: no se pudo iniciar libsodium");
    return true;
  }();
  (void)ready;
}

Scalar password_scalar(std::string_view password) {
  ensure_sodium();
  // Extract: an absent salt is a block of zeros as long as the hash.
  const std::array<uint8_t, 32> salt{};
  const auto prk = hmac(salt, {std::span(bytes_of(password), password.size())});
  // Expand to 48 bytes: two blocks, the second cut to 16 bytes.
  const std::span<const uint8_t> info(bytes_of(kPwInfo), kPwInfo.size());
  const uint8_t one = 1, two = 2;
  const auto t1 = hmac(prk, {info, std::span(&one, 1)});
  const auto t2 = hmac(prk, {t1, info, std::span(&two, 1)});
  // 48 bytes, 16 more than a scalar, keep the bias of the reduction negligible.
  std::array<uint8_t, 48> okm{};
  std::copy(t1.begin(), t1.end(), okm.begin());
  std::copy(t2.begin(), t2.begin() + 16, okm.begin() + 32);
  // Big-endian to little-endian, widened to 64 bytes for the reduction.
  std::array<uint8_t, 64> wide{};
  // okm[47], the lowest byte, lands in wide[0]; wide[48] to wide[63] stay zero.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  return reduce_wide(wide);
}

Scalar reduce_wide(std::span<const uint8_t, 64> bytes) {
  ensure_sodium();
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), bytes.data());
  return out;
}

std::optional<Exchange> start(Side side, std::string_view password, const Scalar& secret, std::string_view id_a,
                              std::string_view id_b) {
  ensure_sodium();
  Exchange ex;
  ex.side = side;
  // Kept as text because finish hashes the password and both identities into the transcript.
  ex.password = password;
  ex.id_a = id_a;
  ex.id_b = id_b;
  ex.pw = password_scalar(password);
  ex.secret = secret;
  auto element = blinded_element(secret, ex.pw, side == Side::A ? kM : kN);
  if (!element) return std::nullopt;
  ex.message[0] = static_cast<uint8_t>(side);
  std::copy(element->begin(), element->end(), ex.message.begin() + 1);
  return ex;
}

std::optional<Key> finish(const Exchange& mine, std::span<const uint8_t> theirs) {
  ensure_sodium();
  const Side other = mine.side == Side::A ? Side::B : Side::A;
  // The letter test also refuses a message from the same side, such as this side's own sent back.
  if (theirs.size() != 33 || theirs[0] != static_cast<uint8_t>(other)) return std::nullopt;
  Element their_element{};
  std::copy(theirs.begin() + 1, theirs.end(), their_element.begin());
  // Refuses undecodable, non-canonical and small-order encodings and points outside the prime-order group.
  if (crypto_core_ed25519_is_valid_point(their_element.data()) != 1) return std::nullopt;

  // K = secret·(their element − pw·their blinding point); libsodium refuses an identity K.
  Element mask{}, unblinded{}, shared{};
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), mine.pw.data(), (other == Side::A ? kM : kN).data()) != 0)
    return std::nullopt;
  if (crypto_core_ed25519_sub(unblinded.data(), their_element.data(), mask.data()) != 0) return std::nullopt;
  // For side A the peer sent y·B + pw·N; taking off pw·N leaves y·B, and x times that is xy·B, the
  // same point side B reaches from x·B.
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), mine.secret.data(), unblinded.data()) != 0) return std::nullopt;

  const std::span<const uint8_t> my_element(mine.message.begin() + 1, mine.message.end());
  // A's element comes first on both ends, whichever side is computing, or the digests would
  // differ.
  const std::span<const uint8_t> a_element =
      mine.side == Side::A ? my_element : std::span<const uint8_t>(their_element);
  const std::span<const uint8_t> b_element =
      mine.side == Side::B ? my_element : std::span<const uint8_t>(their_element);

  // The transcript: three digests, A's element, B's element, the shared element.
  std::array<uint8_t, 192> transcript{};
  auto out = transcript.begin();
  // Hashing first turns texts of any length into 32 bytes each, so the six parts fill exactly 192
  // bytes.
  for (const auto& digest : {sha256(mine.password), sha256(mine.id_a), sha256(mine.id_b)})
    out = std::copy(digest.begin(), digest.end(), out);
  out = std::copy(a_element.begin(), a_element.end(), out);
  out = std::copy(b_element.begin(), b_element.end(), out);
  std::copy(shared.begin(), shared.end(), out);
  Key key{};
  crypto_hash_sha256(key.data(), transcript.data(), transcript.size());
  return key;
}

}  // namespace quon_remote::spake2
