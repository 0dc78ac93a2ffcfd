// Randomly generated values of every variant survive encode -> decode, every cut of a valid payload is
// refused, and corrupted payloads never crash the decoder (run under the sanitizers by scripts/test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/serial.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote/wire.hpp"

namespace {

using namespace quon_remote;
using Bytes = std::vector<uint8_t>;

// Fills any wire value with random content through the records' own field lists. Integers cover every varint
// length, texts mix one- to four-byte UTF-8 sequences, floats are any finite or infinite value.
struct Gen {
  // Held by reference, so a temporary Gen advances the caller's generator and the next one carries
  // on the same sequence.
  std::mt19937_64& rng;
  int forced_tag = -1;  // the alternative the outermost variant takes, or random

  // A record's fields() hands its members to this call. The comma fold runs left to right, so
  // random numbers are drawn in field order.
  template <class... T>
  void operator()(T&... v) {
    (fill(v), ...);
  }

  // Picks a bit length from 0 to width first, then that many random bits, so small values are not
  // drowned by large ones. A length of 7 gives 0..127, one varint byte. Length 0 is handled apart
  // because shifting a 64-bit value by 64 is undefined.
  uint64_t bits(unsigned width) {
    const unsigned n = static_cast<unsigned>(rng() % (width + 1));
    return n == 0 ? 0 : rng() >> (64 - n);
  }

  void utf8(std::string& s) {
    s.clear();
    const size_t n = rng() % 9;
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp = 0;
      switch (rng() % 4) {
        case 0:
          cp = static_cast<uint32_t>(rng() % 0x80);
          break;
        case 1:
          cp = 0x80 + static_cast<uint32_t>(rng() % (0x800 - 0x80));
          break;
        case 2:
          cp = 0x800 + static_cast<uint32_t>(rng() % (0x10000 - 0x800));
          break;
        default:
          cp = 0x10000 + static_cast<uint32_t>(rng() % (0x110000 - 0x10000));
          break;
      }
      // The three-byte range includes the UTF-16 surrogates, which the decoder refuses as text;
      // left in, they would make a round trip fail.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }

  // Turns the run-time tag into a compile-time index: the fold compares it with each I, and the
  // one that matches emplaces its alternative and fills it in place.
  template <class V, size_t... I>
  void fill_alternative(V& v, size_t tag, std::index_sequence<I...>) {
    ((tag == I ? fill(v.template emplace<I>()) : void()), ...);
  }

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = rng() & 1;
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      v = static_cast<uint8_t>(rng());
    } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
      v = static_cast<T>(bits(8 * sizeof(T)));
    } else if constexpr (std::is_same_v<T, int32_t>) {
      // Negative only when all 32 bits were drawn and the top one is set.
      v = static_cast<int32_t>(static_cast<uint32_t>(bits(32)));
    } else if constexpr (std::is_same_v<T, float>) {
      // NaN is drawn again because it compares unequal to itself, which would fail the equality
      // checks after a correct round trip.
      do v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
      while (std::isnan(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      utf8(v);
    } else if constexpr (std::is_same_v<T, serial::Fixed32>) {
      for (auto& b : v) b = static_cast<uint8_t>(rng());
    } else if constexpr (serial::detail::IsVector<T>::value) {
      // Zero to four elements, so empty lists are covered and nested ones stay small.
      v.resize(rng() % 5);
      for (auto& e : v) fill(e);
    } else if constexpr (serial::IndexEnum<T>) {
      // Stays below the enum's count, since the decoder refuses an index past the last enumerator.
      v = static_cast<T>(rng() % enum_count(T{}));
    } else if constexpr (serial::ByteEnum<T>) {
      v = static_cast<T>(static_cast<uint8_t>(rng()));
    } else if constexpr (serial::detail::IsVariant<T>::value) {
      constexpr size_t count = std::variant_size_v<T>;
      size_t tag = rng() % count;
      // The exchange puts -1 back before the alternative is filled, so variants nested inside it
      // choose at random.
      if (forced_tag >= 0) tag = static_cast<size_t>(std::exchange(forced_tag, -1));
      fill_alternative(v, tag, std::make_index_sequence<count>{});
    } else if constexpr (std::is_empty_v<T>) {
    } else {
      fields(*this, v);
    }
  }
};

// Gives the bare payload, without the length that wire::encode puts in front; decode_as expects it
// in this form.
template <class M>
Bytes serialise(const M& m) {
  Bytes out;
  serial::Writer(out).put(m);
  return out;
}

// For every alternative of M: random values round-trip, trailing bytes are ignored and every strict prefix of
// the payload is refused.
template <class M>
void round_trip_every_alternative(uint64_t seed, int per_alternative) {
  std::mt19937_64 rng(seed);
  constexpr size_t count = std::variant_size_v<M>;
  for (size_t tag = 0; tag < count; ++tag) {
    for (int i = 0; i < per_alternative; ++i) {
      M m;
      Gen{rng, static_cast<int>(tag)}.fill(m);
      // Confirms that the forced tag was honoured; otherwise an alternative could go untested
      // unnoticed.
      ASSERT_EQ(m.index(), tag);
      const Bytes payload = serialise(m);

      auto back = wire::decode_as<M>(payload);
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(back) << "tag " << tag << ": " << back.error().to_string();
      ASSERT_EQ(*back, m) << "tag " << tag;

      Bytes longer = payload;
      for (int k = 0; k < 3; ++k) longer.push_back(static_cast<uint8_t>(rng()));
      auto with_tail = wire::decode_as<M>(longer);
      ASSERT_TRUE(with_tail);
      ASSERT_EQ(*with_tail, m);

      // Starts at the empty payload and stops one byte short of the whole. A payload of 0C AC 02
      // is tried as nothing, as 0C and as 0C AC.
      for (size_t cut = 0; cut < payload.size(); ++cut) {
        ASSERT_FALSE(wire::decode_as<M>(std::span(payload).first(cut))) << "tag " << tag << " cut at " << cut;
      }
    }
  }
}

TEST(WireRandom, EveryVariantRoundTrips) {
  round_trip_every_alternative<msg::HostMsg>(1, 200);
  round_trip_every_alternative<msg::PhoneMsg>(2, 200);
  round_trip_every_alternative<msg::HostDatagram>(3, 200);
  round_trip_every_alternative<msg::InputMsg>(4, 200);
  round_trip_every_alternative<video::StreamHead>(5, 200);

  // PointerDatagram is a plain record with no alternatives to count, so it cannot go through the
  // helper above.
  std::mt19937_64 rng(6);
  for (int i = 0; i < 200; ++i) {
    msg::PointerDatagram p;
    Gen{rng}.fill(p);
    auto back = wire::decode_as<msg::PointerDatagram>(serialise(p));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, p);
  }
}

TEST(WireRandom, EncodeFramesThePayload) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    msg::HostMsg m;
    Gen{rng}.fill(m);
    const Bytes frame = wire::encode(m);
    ASSERT_GE(frame.size(), 5u);
    // The length is little-endian and leaves out its own four bytes: a five-byte frame holds 1.
    // The last byte is widened first because shifting it as an int could reach the sign bit.
    const uint32_t len = frame[0] | frame[1] << 8 | frame[2] << 16 | uint32_t{frame[3]} << 24;
    ASSERT_EQ(len, frame.size() - 4);
    ASSERT_EQ(Bytes(frame.begin() + 4, frame.end()), serialise(m));
  }
}

// One corruption of a valid payload: flipped bits, overwritten bytes, inserted or removed runs, cuts and
// splices with another payload.
Bytes mutate(std::mt19937_64& rng, Bytes b, const Bytes& other) {
  // Works on its own copy of b, so the corpus entry stays intact for later mutations. One to three
  // corruptions are stacked.
  const int rounds = 1 + static_cast<int>(rng() % 3);
  static constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x0F, 0x10, 0x7F,
                                             0x80, 0xC0, 0xC3, 0xED, 0xF4, 0xF8, 0xFE, 0xFF};
  for (int r = 0; r < rounds; ++r) {
    // Drawn anew each round because the previous one may have changed the length. An empty buffer
    // gives 0 and avoids a modulo by zero.
    const size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 7) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = kInteresting[rng() % std::size(kInteresting)];
        break;
      case 2:
        if (!b.empty()) b[at] = static_cast<uint8_t>(rng());
        break;
      case 3: {
        const size_t n = 1 + rng() % 6;
        // Also works on an empty buffer, so a payload cut to nothing can grow again.
        for (size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      }
      case 4:
        if (!b.empty()) {
          // Limited to what is left after `at`: with 10 bytes and at = 8, a run of 4 becomes 2.
          const size_t n = std::min<size_t>(1 + rng() % 4, b.size() - at);
          b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        }
        break;
      case 5:
        // The new length is below the old one, so this shortens any buffer that is not empty.
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      default:
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          // Keeps the bytes before `at` and appends the other payload's tail, which can join the
          // head of one alternative to the fields of another.
          b.resize(at);
          b.insert(b.end(), other.begin() + static_cast<long>(from), other.end());
        }
        break;
    }
  }
  return b;
}

// Feeds corrupted payloads to the decoder of M. Whatever decodes must re-encode to bytes that decode to the
// same bytes again (compared as bytes, since corruption can make NaN floats).
template <class M>
void mutate_and_decode(uint64_t seed, int corpus_size, int mutations, int& accepted) {
  // The count goes back through `accepted` because the ASSERT macros need a function that returns
  // void.
  std::mt19937_64 rng(seed);
  std::vector<Bytes> corpus;
  for (int i = 0; i < corpus_size; ++i) {
    M m;
    Gen{rng}.fill(m);
    corpus.push_back(serialise(m));
  }
  for (int i = 0; i < mutations; ++i) {
    const Bytes& base = corpus[rng() % corpus.size()];
    const Bytes& other = corpus[rng() % corpus.size()];
    const Bytes input = mutate(rng, base, other);
    auto m = wire::decode_as<M>(input);
    // A refusal is a valid outcome here; only a crash or an unstable re-encoding counts against
    // the decoder.
    if (!m) continue;
    ++accepted;
    // Compared with the second encoding and not with the input, which may carry trailing bytes
    // that the decoder ignores.
    const Bytes again = serialise(*m);
    auto back = wire::decode_as<M>(again);
    ASSERT_TRUE(back) << "seed " << seed << " mutation " << i;
    ASSERT_EQ(serialise(*back), again) << "seed " << seed << " mutation " << i;
  }
}

TEST(WireRandom, CorruptedPayloadsNeverCrashTheDecoder) {
  int accepted = 0;
  mutate_and_decode<msg::PhoneMsg>(11, 400, 200'000, accepted);
  mutate_and_decode<msg::InputMsg>(12, 200, 50'000, accepted);
  mutate_and_decode<msg::PointerDatagram>(13, 50, 20'000, accepted);
  mutate_and_decode<msg::HostMsg>(14, 300, 30'000, accepted);
  mutate_and_decode<msg::HostDatagram>(15, 50, 10'000, accepted);
  mutate_and_decode<video::StreamHead>(16, 100, 10'000, accepted);
  // Both outcomes must occur, or the mutations are not reaching the interesting paths.
  EXPECT_GT(accepted, 10'000);
  // The six runs feed 320,000 inputs in total, so this bound demands more than 20,000 refusals.
  EXPECT_LT(accepted, 300'000);
}

}  // namespace
