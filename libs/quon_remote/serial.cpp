/*
 * Turns single values into the wire's bytes and back. A Writer appends to the vector it was given;
 * a Reader walks its span with pos_ and checks what is left before it takes any bytes. The reads
 * share one failure state: fail keeps the first error and moves pos_ to the end, after which reads
 * give zero or false, or leave their target alone.
 */
#include "quon_remote/serial.hpp"

#include <fmt/format.h>

#include <bit>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace quon_remote::serial {

void Writer::put_varint(uint64_t v) {
  // The low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::put_zigzag(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  // v >> 31 is all ones for a negative value, so small magnitudes stay short: -1 becomes 1, 1
  // becomes 2, -2 becomes 3.
  put_varint((u << 1) ^ static_cast<uint32_t>(v >> 31));
}

void Writer::put_f32(float v) { base::put_le<float>(out_, v); }

void Writer::put_str(std::string_view v) {
  put_varint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void Writer::put_bytes(std::span<const uint8_t> v) {
  put_varint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void Reader::fail(std::string what) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(what);
  // From here position() gives the end of the input, not the place of the error; messages that
  // name the place are formatted before the call.
  pos_ = in_.size();
}

void Reader::fail_enum(uint32_t value, uint32_t count) {
  fail(fmt::format("valor {} fuera de su enumeración ({} valores)", value, count));
}

void Reader::fail_tag(uint32_t tag, size_t count) {
  fail(fmt::format("variante {} desconocida ({} variantes)", tag, count));
}

uint8_t Reader::get_u8() {
  if (failed_) return 0;
  if (pos_ >= in_.size()) {
    fail(fmt::format("faltan datos en el byte {}", pos_));
    return 0;
  }
  return in_[pos_++];
}

bool Reader::get_bool() {
  const size_t at = pos_;
  const uint8_t b = get_u8();
  if (b > 1) fail(fmt::format("bool con el valor {} en el byte {}", b, at));
  return b == 1;
}

uint64_t Reader::get_varint(unsigned bits) {
  // 3 bytes for u16, 5 for u32, 10 for u64; the last of them may only carry the bits still left.
  const unsigned max_bytes = (bits + 6) / 7;
  uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    const uint8_t b = get_u8();
    if (failed_) return 0;
    const unsigned shift = 7 * i;
    const uint64_t group = b & 0x7F;
    if (i + 1 == max_bytes) {
      if (b & 0x80) {
        fail(fmt::format("varint de más de {} bytes para u{}", max_bytes, bits));
        return 0;
      }
      // For u16 the third byte has shift 14 and room for two bits, so a group above 3 is refused.
      if (group >> (bits - shift)) {
        fail(fmt::format("varint que pasa de {} bits", bits));
        return 0;
      }
    }
    v |= group << shift;
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached: the last byte either ends the varint or fails
}

int32_t Reader::get_zigzag() {
  const auto u = static_cast<uint32_t>(get_varint(32));
  // The low bit picks the mask: 1 gives 0 ^ 0xFFFFFFFF, which is -1.
  return std::bit_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
}

float Reader::get_f32() {
  if (failed_) return 0;
  if (remaining() < 4) {
    fail(fmt::format("faltan datos para un f32 en el byte {}", pos_));
    return 0;
  }
  const float v = base::load_le<float>(in_.data() + pos_);
  pos_ += 4;
  return v;
}

void Reader::get_str(std::string& v) {
  const uint64_t n = get_varint(64);
  if (failed_) return;
  // Compared as a 64-bit count before it is narrowed or added to pos_, so a huge length cannot
  // wrap past the check.
  if (n > remaining()) {
    fail(fmt::format("texto de {} B y solo quedan {} B", n, remaining()));
    return;
  }
  const auto* p = reinterpret_cast<const char*>(in_.data() + pos_);
  const std::string_view text(p, static_cast<size_t>(n));
  if (!base::utf8_valid(text)) {
    fail(fmt::format("texto con UTF-8 inválido en el byte {}", pos_));
    return;
  }
  v.assign(text);
  pos_ += static_cast<size_t>(n);
}

void Reader::get_bytes(std::vector<uint8_t>& v) {
  const uint64_t n = get_varint(64);
  if (failed_) return;
  if (n > remaining()) {
    fail(fmt::format("bytes de {} B y solo quedan {} B", n, remaining()));
    return;
  }
  const auto* p = in_.data() + pos_;
  v.assign(p, p + n);
  pos_ += static_cast<size_t>(n);
}

// The wire carries no length here: the size of v says how many bytes to take.
void Reader::get_fixed(std::span<uint8_t> v) {
  if (failed_) return;
  if (remaining() < v.size()) {
    fail(fmt::format("faltan datos para {} bytes fijos en el byte {}", v.size(), pos_));
    return;
  }
  std::copy_n(in_.data() + pos_, v.size(), v.begin());
  pos_ += v.size();
}

}  // namespace quon_remote::serial
