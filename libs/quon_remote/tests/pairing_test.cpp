/*
 * Tests the host side of pairing by a short code, with PhonePairing playing the other end. The
 * phone's message goes to on_start, which keeps a key and returns a reply; the phone turns the
 * reply into a MAC, and on_confirm checks it, uses up the key and answers with the host's own MAC.
 * Refusals in both steps add to one failure counter, and once it reaches three on_start answers
 * Locked. Around this flow stand known-answer checks of the key exchange and the MAC, and checks
 * of code drawing and fingerprint text.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "quon_remote/pairing.hpp"
#include "quon_remote/spake2.hpp"
#include "quon_remote/testing/phone_pairing.hpp"

namespace {

using quon_remote::pairing::Context;
using quon_remote::pairing::HostPairing;
using quon_remote::pairing::Mac;
using quon_remote::pairing::PairFailure;
using quon_remote::testing::PhonePairing;
namespace spake2 = quon_remote::spake2;

// Reads two digits per byte. The condition i + 1 < size leaves out an odd last digit and also
// copes with empty text, where size - 1 would wrap.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. On a length mismatch the
// test fails but goes on, and the copy stays within the shorter of the two, leaving the rest zero.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  auto v = from_hex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// Fills the context with a pattern modulo 256, for example 3, 10, 17 for seed 3. Different seeds
// differ in every byte.
Context context_of(uint8_t seed) {
  Context c{};
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(seed + i * 7);
  return c;
}

// The key of the exchange in progress, as a value.
std::optional<std::array<uint8_t, 32>> key_of(const HostPairing& host) {
  // Copies the key, since a before-and-after comparison needs a value that a later on_start cannot
  // change.
  return host.key() ? std::optional(*host.key()) : std::nullopt;
}

// An entropy source that hands out the given values (as little-endian u32) and fails where a value is absent.
struct ScriptedEntropy {
  std::deque<std::optional<uint32_t>> values;
  // Counts failed calls too, so a test can tell how many draws were attempted.
  int calls = 0;
  bool operator()(std::span<uint8_t> out) {
    ++calls;
    // A script that has run out behaves like a failing source.
    if (values.empty()) return false;
    auto v = values.front();
    values.pop_front();
    if (!v) return false;
    // Clears the whole buffer first, so that bytes past the fourth are defined when more are asked
    // for. The value 42 gives 2A 00 00 00.
    std::fill(out.begin(), out.end(), 0);
    for (size_t i = 0; i < 4 && i < out.size(); ++i) out[i] = static_cast<uint8_t>(*v >> (8 * i));
    return true;
  }
};

// Fixed secrets make both messages reproducible, so they can be compared with stored bytes. A
// message has 33 bytes: the letter of its side, then the 32-byte element.
TEST(Spake2, KnownAnswersAndMatchingKeys) {
  EXPECT_EQ(spake2::password_scalar("password"),
            arr<32>("471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507"));

  auto a = spake2::start(spake2::Side::A, "password",
                         arr<32>("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605"), "idA", "idB");
  auto b = spake2::start(spake2::Side::B, "password",
                         arr<32>("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f"), "idA", "idB");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message, arr<33>("416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9"));
  EXPECT_EQ(b->message, arr<33>("42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309"));

  auto key_a = spake2::finish(*a, b->message);
  auto key_b = spake2::finish(*b, a->message);
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(*key_a, *key_b);

  // Every input of the transcript changes the key: another identity, another password.
  auto other_id = spake2::start(spake2::Side::B, "password", b->secret, "idA", "idC");
  // Reuses the secret of b, so the changed identity is the one difference from the exchange that
  // gave key_b.
  EXPECT_NE(spake2::finish(*other_id, a->message), key_b);
  auto other_pw = spake2::start(spake2::Side::B, "passwort", b->secret, "idA", "idB");
  EXPECT_NE(spake2::finish(*other_pw, a->message), key_b);
}

TEST(Pairing, ConfirmMacMatchesTheLabelledHmac) {
  std::array<uint8_t, 32> key{};
  Context ctx{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < ctx.size(); ++i) ctx[i] = static_cast<uint8_t>(100 + i);
  EXPECT_EQ(quon_remote::pairing::confirm_mac(key, "client", ctx),
            arr<32>("2841b4dda92d8b69c3b077b4ba9a8a004385b4284c85729b1f06b0b2b5345146"));
  // Key and context are the same as above and just the label differs. That keeps the MACs of the
  // two directions apart, so one side's value cannot be returned to it as the other's.
  EXPECT_EQ(quon_remote::pairing::confirm_mac(key, "host", ctx),
            arr<32>("76dd660d93f087c2fdbb5c5e9f93b33ef98de06a02a82a16f6cf83e1a59b7073"));
}

TEST(Pairing, FullExchangeWithThePhone) {
  auto host = HostPairing::create().value();
  ASSERT_EQ(host.code.size(), 6u);
  EXPECT_TRUE(std::all_of(host.code.begin(), host.code.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const Context ctx = context_of(3);

  PhonePairing phone(host.code, ctx);
  auto reply = host.on_start(phone.message(), ctx);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[0], 'B');
  // The host keeps the context from on_start, because on_confirm takes nothing but the MAC.
  EXPECT_EQ(host.context, ctx);
  auto mac = phone.on_reply(*reply);
  ASSERT_TRUE(mac.has_value());
  ASSERT_TRUE(host.key() != nullptr);
  // Both ends hold the same key before any confirmation; the MACs then prove it to each other.
  EXPECT_EQ(*host.key(), *phone.key());

  auto done = host.on_confirm(*mac);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(phone.host_confirmed(*done));
  // A successful confirmation consumes the key, so no exchange is in progress afterwards.
  EXPECT_FALSE(host.key() != nullptr);
  EXPECT_EQ(host.failures(), 0);
}

TEST(Pairing, PresetCodeAndWrongCode) {
  const Context ctx = context_of(9);
  // A preset code need not have six digits as a drawn one does.
  auto host = HostPairing::with_code("4321");
  PhonePairing right("4321", ctx);
  auto done = host.on_confirm(*right.on_reply(*host.on_start(right.message(), ctx)));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(right.host_confirmed(*done));

  auto other = HostPairing::with_code("123456");
  PhonePairing wrong("123457", ctx);
  auto reply = other.on_start(wrong.message(), ctx);
  ASSERT_TRUE(reply.has_value());  // a wrong code only shows in the confirmation
  // The phone still produces a MAC with the wrong code: the two ends merely hold different keys,
  // and the comparison on the host is the first place where that shows.
  EXPECT_EQ(other.on_confirm(*wrong.on_reply(*reply)), std::unexpected(PairFailure::Rejected));
  EXPECT_EQ(other.failures(), 1);
}

TEST(Pairing, MalformedPhoneMessagesAreRejectedAndCounted) {
  const Context ctx = context_of(1);
  const std::string code = "000777";
  PhonePairing phone(code, ctx);
  // A reference into phone, which therefore has to outlive the uses of it below.
  const auto& good = phone.message();

  auto with_element = [](std::string_view hex) {
    std::vector<uint8_t> m{'A'};
    auto e = from_hex(hex);
    m.insert(m.end(), e.begin(), e.end());
    return m;
  };
  // The element of a good message plus the point of order two: on the curve, outside the prime-order group.
  std::vector<uint8_t> mixed(good.begin(), good.end());
  auto order_two = arr<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The offset of one skips the side letter, so the addition works on the elements and the copied
  // 'A' stays in place.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data() + 1, good.data() + 1, order_two.data()), 0);
  // pw·M: the phone's blinding alone, which makes the shared element the identity.
  std::vector<uint8_t> blind_only{'A'};
  // Growing to 33 keeps the 'A' and makes room for the 32 bytes that the multiplication writes.
  blind_only.resize(33);
  auto m = arr<32>("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  auto pw = spake2::password_scalar(code);
  // The variant without clamping is needed, as clamping would alter the scalar and give some other
  // point than pw·M. Once the host takes the blinding off, the identity remains, and it stays the
  // identity under any host secret.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(blind_only.data() + 1, pw.data(), m.data()), 0);

  // One byte less and one byte more than the valid 33, each otherwise equal to the good message.
  std::vector<uint8_t> short_msg(good.begin(), good.end() - 1);
  std::vector<uint8_t> long_msg(good.begin(), good.end());
  long_msg.push_back(0);
  std::vector<uint8_t> b_prefix(good.begin(), good.end());
  b_prefix[0] = 'B';

  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"32 bytes", short_msg},
      {"34 bytes", long_msg},
      {"'B' prefix", b_prefix},
      {"empty", {}},
      {"undecodable point", with_element("0200000000000000000000000000000000000000000000000000000000000000")},
      {"identity point", with_element("0100000000000000000000000000000000000000000000000000000000000000")},
      {"point of order two", with_element("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"non-canonical encoding", with_element("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"mixed-order point", mixed},
      {"identity shared element", blind_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An exchange is already in progress: the refusal keeps its key and context.
    auto host = HostPairing::with_code(code);
    ASSERT_TRUE(host.on_start(good, ctx).has_value());
    const auto key = key_of(host);
    // Passes a different context on purpose: had the refused start stored it, the context
    // comparison below would fail.
    EXPECT_EQ(host.on_start(c.msg, context_of(2)), std::unexpected(PairFailure::Rejected));
    EXPECT_EQ(host.failures(), 1);
    EXPECT_EQ(key_of(host), key);
    EXPECT_EQ(host.context, ctx);
  }
}

TEST(Pairing, ThreeWrongConfirmationsLock) {
  const Context ctx = context_of(4);
  auto host = HostPairing::create().value();
  PhonePairing phone(host.code, ctx);
  const Mac wrong{};
  // The failure that reaches the limit is itself answered with Locked, so the caller learns of the
  // lock at once.
  const PairFailure answers[] = {PairFailure::Rejected, PairFailure::Rejected, PairFailure::Locked};
  for (auto want : answers) {
    // Needed in each round, because a wrong confirmation uses up the key as well. Without it the
    // second one would report NoExchange.
    ASSERT_TRUE(host.on_start(phone.message(), ctx).has_value());
    EXPECT_EQ(host.on_confirm(wrong), std::unexpected(want));
  }
  EXPECT_EQ(host.failures(), 3);
  const auto code = host.code;
  // Even a well-formed message is turned away now, and the refusal leaves the counter at 3.
  EXPECT_EQ(host.on_start(phone.message(), ctx), std::unexpected(PairFailure::Locked));
  EXPECT_EQ(host.failures(), 3);
  EXPECT_FALSE(host.key() != nullptr);
  EXPECT_EQ(host.code, code);
  // With no key left, the missing exchange is reported and not the lock.
  EXPECT_EQ(host.on_confirm(wrong), std::unexpected(PairFailure::NoExchange));
}

TEST(Pairing, FailuresOfBothStepsCountTogether) {
  const Context ctx = context_of(5);
  auto host = HostPairing::create().value();
  PhonePairing phone(host.code, ctx);
  // The letter is right but the length is 3 instead of 33.
  const std::vector<uint8_t> bad = {'A', 1, 2};
  EXPECT_EQ(host.on_start(bad, ctx), std::unexpected(PairFailure::Rejected));
  EXPECT_EQ(host.on_start(bad, ctx), std::unexpected(PairFailure::Rejected));
  // An accepted start does not reset the counter: two refused starts and one wrong MAC make three.
  ASSERT_TRUE(host.on_start(phone.message(), ctx).has_value());
  EXPECT_EQ(host.on_confirm(Mac{}), std::unexpected(PairFailure::Locked));
  EXPECT_EQ(host.failures(), 3);
}

TEST(Pairing, KeyKeptAcrossTheLockIsStillChecked) {
  const Context ctx = context_of(6);
  const std::vector<uint8_t> bad = {'A'};
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right confirmation" : "wrong confirmation");
    auto host = HostPairing::create().value();
    PhonePairing phone(host.code, ctx);
    EXPECT_EQ(host.on_start(bad, ctx), std::unexpected(PairFailure::Rejected));
    EXPECT_EQ(host.on_start(bad, ctx), std::unexpected(PairFailure::Rejected));
    // Has to come at two failures: a third one would lock on_start before the host had a key.
    auto reply = host.on_start(phone.message(), ctx);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(host.on_start(bad, ctx), std::unexpected(PairFailure::Rejected));
    EXPECT_EQ(host.failures(), 3);  // locked, with the key of the good exchange
    auto mac = phone.on_reply(*reply);
    // The lock bars new starts but not the confirmation of the exchange already in progress. The
    // right MAC succeeds and leaves the counter at 3; the wrong one raises it to 4.
    auto answer = host.on_confirm(right ? *mac : Mac{});
    if (right) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(phone.host_confirmed(*answer));
      EXPECT_EQ(host.failures(), 3);
    } else {
      EXPECT_EQ(answer, std::unexpected(PairFailure::Locked));
      EXPECT_EQ(host.failures(), 4);
    }
  }
}

TEST(Pairing, RepeatedStartReplacesTheKey) {
  const Context ctx = context_of(7);
  for (bool latest : {false, true}) {
    SCOPED_TRACE(latest ? "latest exchange" : "earlier exchange");
    auto host = HostPairing::create().value();
    // Both phones share code and context, so what sets their MACs apart is the exchange each one
    // ran.
    PhonePairing first(host.code, ctx), second(host.code, ctx);
    auto mac_first = first.on_reply(*host.on_start(first.message(), ctx));
    // A second accepted start overwrites the key of the first, which makes the earlier MAC
    // worthless even though it was right when it was made.
    auto mac_second = second.on_reply(*host.on_start(second.message(), ctx));
    ASSERT_TRUE(mac_first && mac_second);
    auto answer = host.on_confirm(latest ? *mac_second : *mac_first);
    EXPECT_EQ(answer.has_value(), latest);
  }
}

TEST(Pairing, SecondConfirmationFindsNoExchange) {
  const Context ctx = context_of(8);
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "after a match" : "after a mismatch");
    auto host = HostPairing::create().value();
    PhonePairing phone(host.code, ctx);
    auto mac = phone.on_reply(*host.on_start(phone.message(), ctx));
    const Mac sent = right ? *mac : Mac{};
    EXPECT_EQ(host.on_confirm(sent).has_value(), right);
    // Remembered because a confirmation without an exchange must not count: the value is 0 after a
    // match, 1 after a mismatch, and the repeat keeps it.
    const uint8_t failures = host.failures();
    EXPECT_EQ(host.on_confirm(sent), std::unexpected(PairFailure::NoExchange));
    EXPECT_EQ(host.failures(), failures);
  }
  auto fresh = HostPairing::create().value();
  EXPECT_EQ(fresh.on_confirm(Mac{}), std::unexpected(PairFailure::NoExchange));
  EXPECT_EQ(fresh.failures(), 0);
}

TEST(Pairing, AnotherContextNeverMatches) {
  const Context ctx = context_of(10);
  // Another exporter value, another phone certificate, another host certificate.
  for (size_t at : {size_t(0), size_t(40), size_t(95)}) {
    SCOPED_TRACE(at);
    Context other = ctx;
    other[at] ^= 0x01;
    auto host = HostPairing::create().value();
    PhonePairing phone(host.code, other);
    // The exchange itself goes through despite the different contexts; the mismatch surfaces in
    // the MAC.
    auto mac = phone.on_reply(*host.on_start(phone.message(), ctx));
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(host.on_confirm(*mac), std::unexpected(PairFailure::Rejected));
  }
}

// A code is the draw modulo 1,000,000, padded to six digits: 1,000,007 gives 000007. Draws from
// 4,294,000,000 up are thrown away, since the range of 2^32 values ends in an incomplete million
// that would favour low codes. Failed and discarded draws are both followed by another.
TEST(Pairing, CodeDrawing) {
  struct Case {
    std::vector<std::optional<uint32_t>> draws;
    const char* code;
    int calls;
  } cases[] = {
      {{42u}, "000042", 1},
      {{99'999u}, "099999", 1},
      {{4'293'999'999u}, "999999", 1},
      {{4'294'000'000u, 123'456u}, "123456", 2},
      {{0xffffffffu, 5u}, "000005", 2},
      {{std::nullopt, std::nullopt, 1'000'007u}, "000007", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Shared, so the test can still read the call count after the callable has been handed to
    // create.
    auto source = std::make_shared<ScriptedEntropy>();
    source->values.assign(c.draws.begin(), c.draws.end());
    auto host = HostPairing::create([source](std::span<uint8_t> out) { return (*source)(out); }).value();
    EXPECT_EQ(host.code, c.code);
    // Also shows that creating a host draws for the code alone; the secret of the exchange is
    // drawn later, in on_start.
    EXPECT_EQ(source->calls, c.calls);
    EXPECT_FALSE(host.key() != nullptr);
    EXPECT_EQ(host.failures(), 0);
  }
}

TEST(Pairing, CodeDrawingGivesUpOnABrokenSource) {
  // Two ways to be broken: a source that fails, and one that works but repeats a value above the
  // accepted range. Both must end after MAX_CODE_DRAWS instead of looping for ever.
  const std::vector<std::optional<uint32_t>> dead(20, std::nullopt), stuck_high(20, 0xffffffffu);
  for (const auto* draws : {&dead, &stuck_high}) {
    auto source = std::make_shared<ScriptedEntropy>();
    source->values.assign(draws->begin(), draws->end());
    auto host = HostPairing::create([source](std::span<uint8_t> out) { return (*source)(out); });
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().kind, base::ErrorKind::Unsupported);
    EXPECT_EQ(source->calls, quon_remote::pairing::MAX_CODE_DRAWS);
  }
  // The last allowed draw still gives a code.
  std::vector<std::optional<uint32_t>> late(quon_remote::pairing::MAX_CODE_DRAWS - 1, std::nullopt);
  // Placed exactly at the limit, after MAX_CODE_DRAWS - 1 failures, so a bound that is off by one
  // would lose this code.
  late.push_back(31u);
  EXPECT_EQ(quon_remote::pairing::draw_code(ScriptedEntropy{{late.begin(), late.end()}}).value(), "000031");
}

// The lock-out and the key change only through on_start and on_confirm: a caller cannot reset them.
template <class T>
concept WritableLockOut = requires(T& h) {
  // Compiles just for an assignable member. With failures() as a function the requirement is unmet
  // and the concept is false.
  h.failures = 0;
};
template <class T>
concept WritableKey = requires(T& h) {
  h.key.reset();
};
// Checked at compile time, so turning either accessor into a public writable field breaks the
// build.
static_assert(!WritableLockOut<HostPairing> && !WritableKey<HostPairing>);

TEST(PairingDeathTest, FailingEntropyForTheSecretStops) {
  // The failing source does no harm here, since a preset code needs no draw. It is first used when
  // on_start needs a secret.
  auto host = HostPairing::with_code("123456", [](std::span<uint8_t>) { return false; });
  PhonePairing phone("123456", context_of(0));
  // The statement runs in a child process, which must end with an error output matching "entrop".
  // Going on without entropy would mean a predictable secret, so the process stops instead of
  // returning a failure.
  EXPECT_DEATH((void)host.on_start(phone.message(), context_of(0)), "entrop");
}

TEST(Pairing, FingerprintText) {
  std::array<uint8_t, 32> fp{};
  EXPECT_EQ(quon_remote::pairing::fingerprint_text(fp), "0000 0000 0000 0000 0000 0000 0000 0000");
  // Steps of 0x11 from 0x0A give 0A, 1B, 2C and so on; the sixteenth is 0x109, cut to 09, which
  // ends the expected text.
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(0x0a + i * 0x11);
  const auto text = quon_remote::pairing::fingerprint_text(fp);
  EXPECT_EQ(text, "0A1B 2C3D 4E5F 7081 92A3 B4C5 D6E7 F809");
  // The text covers the first 16 of the 32 bytes, in groups of two, so inverting the second half
  // must leave it as it was.
  for (size_t i = 16; i < fp.size(); ++i) fp[i] ^= 0xff;
  EXPECT_EQ(quon_remote::pairing::fingerprint_text(fp), text);
}

}  // namespace
