/*
 * Runs the host's side of a code-based pairing as a small state machine around one optional key. A
 * code is drawn first; on_start then answers the phone's message and stores the shared key with
 * its binding context, and on_confirm consumes that key to check the phone's MAC and produce the
 * host's. Failures in either step add to one counter, which blocks further starts at three.
 * Temporary copies of secrets are wiped along the way.
 */
#include "quon_remote/pairing.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "quon_remote/spake2.hpp"

namespace quon_remote::pairing {
namespace {

// The largest multiple of 1,000,000 below 2^32: values from here on would favour the low codes.
constexpr uint32_t kCodeLimit = 4'294'000'000u;

// The confirmation label with its terminating zero byte: 20 bytes.
constexpr std::array<uint8_t, 20> kConfirmLabel = {'q', 'u', 'o', 'n', 'i', 'x', '-', 'd', 'e', 's',
                                                   'k', ' ', 'p', 'a', 'i', 'r', ' ', 'v', '1', 0};

}  // namespace

bool system_entropy(std::span<uint8_t> out) {
  spake2::ensure_sodium();
  randombytes_buf(out.data(), out.size());
  return true;
}

base::Result<std::string> draw_code(const EntropySource& entropy) {
  for (int draw = 0; draw < MAX_CODE_DRAWS; ++draw) {
    std::array<uint8_t, 4> raw{};
    // A failed read uses up one of the draws, just as an out-of-range value does.
    if (!entropy(raw)) continue;
    const uint32_t value = base::load_le<uint32_t>(raw.data());
    if (value >= kCodeLimit) continue;
    std::string code(6, '0');
    uint32_t rest = value % 1'000'000u;
    // Digits are filled from the right, so 4,293,000,042 leaves 42 and gives "000042".
    for (int i = 5; i >= 0; --i, rest /= 10) code[static_cast<size_t>(i)] = static_cast<char>('0' + rest % 10);
    return code;
  }
  return base::fail(base::ErrorKind::Unsupported, "la fuente de entropía falló al sortear el código");
}

// The role keeps the two directions apart: the phone's MAC cannot be sent back as the host's.
// Label and context have fixed lengths, so the role's bounds are unambiguous.
Mac confirm_mac(std::span<const uint8_t, 32> key, std::string_view role, std::span<const uint8_t, 96> context) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, kConfirmLabel.data(), kConfirmLabel.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(role.data()), role.size());
  crypto_auth_hmacsha256_update(&st, context.data(), context.size());
  Mac out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

std::string fingerprint_text(std::span<const uint8_t, 32> fingerprint) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(39);
  for (size_t i = 0; i < 16; ++i) {
    // A space goes before bytes 2, 4, up to 14: 32 digits and 7 spaces.
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(kDigits[fingerprint[i] >> 4]);
    out.push_back(kDigits[fingerprint[i] & 0x0f]);
  }
  return out;
}

base::Result<HostPairing> HostPairing::create(EntropySource entropy) {
  // The draw must come before the move, which empties `entropy`.
  auto code = draw_code(entropy);
  if (!code) return std::unexpected(code.error());
  return HostPairing(std::move(*code), std::move(entropy));
}

HostPairing HostPairing::with_code(std::string code, EntropySource entropy) {
  return HostPairing(std::move(code), std::move(entropy));
}

HostPairing& HostPairing::operator=(HostPairing&& other) noexcept {
  if (this != &other) {
    drop_key();
    code = std::move(other.code);
    context = other.context;
    key_ = other.key_;
    // Copying the key leaves its bytes in `other`, so they are wiped there.
    other.drop_key();
    failures_ = other.failures_;
    entropy_ = std::move(other.entropy_);
  }
  return *this;
}

void HostPairing::count_failure() {
  // Stops at 255, because wrapping to 0 would lift the lock.
  if (failures_ < UINT8_MAX) ++failures_;
}

void HostPairing::drop_key() {
  if (key_) sodium_memzero(key_->data(), key_->size());
  key_.reset();
}

std::expected<HostMessage, PairFailure> HostPairing::on_start(std::span<const uint8_t> phone_msg,
                                                              std::span<const uint8_t, 96> binding) {
  if (failures_ > 2) return std::unexpected(PairFailure::Locked);

  std::array<uint8_t, 64> wide{};
  if (!entropy_(wide)) base::fatal("quon_remote::pairing: la fuente de entropía falló al sortear el secreto");
  spake2::Scalar secret = spake2::reduce_wide(wide);
  sodium_memzero(wide.data(), wide.size());

  auto exchange = spake2::start(spake2::Side::B, code, secret, spake2::kPhoneIdentity, spake2::kHostIdentity);
  sodium_memzero(secret.data(), secret.size());
  if (!exchange) base::fatal("quon_remote::pairing: secreto SPAKE2 nulo");

  auto shared = spake2::finish(*exchange, phone_msg);
  // Wiped before the result is tested, so the rejected path leaves no secret behind either.
  sodium_memzero(exchange->secret.data(), exchange->secret.size());
  sodium_memzero(exchange->pw.data(), exchange->pw.size());
  if (!shared) {
    count_failure();
    return std::unexpected(PairFailure::Rejected);
  }
  // Key and context are replaced together and only on success; a rejected message leaves an
  // earlier exchange intact.
  drop_key();
  key_ = *shared;
  sodium_memzero(shared->data(), shared->size());
  std::copy(binding.begin(), binding.end(), context.begin());
  return exchange->message;
}

std::expected<Mac, PairFailure> HostPairing::on_confirm(std::span<const uint8_t, 32> phone_mac) {
  if (!key_) return std::unexpected(PairFailure::NoExchange);
  std::array<uint8_t, 32> taken = *key_;
  // Dropped before the comparison, so each exchange allows one guess; a repeated call gets
  // NoExchange, which does not count as a failure.
  drop_key();

  const Mac expected = confirm_mac(taken, "client", context);
  // Every byte is compared and the differences combined without an early exit.
  if (crypto_verify_32(expected.data(), phone_mac.data()) != 0) {
    sodium_memzero(taken.data(), taken.size());
    count_failure();
    // The counter has already risen: with two earlier failures it is now 3, and this attempt
    // reports Locked.
    return std::unexpected(failures_ >= 3 ? PairFailure::Locked : PairFailure::Rejected);
  }
  const Mac answer = confirm_mac(taken, "host", context);
  sodium_memzero(taken.data(), taken.size());
  return answer;
}

}  // namespace quon_remote::pairing
