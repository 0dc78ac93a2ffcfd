/*
 * Each builder encodes its body first and hands it to field4, because the length stands before the
 * body.
 */
#include "vorta/testing/control_payloads.hpp"

#include "base/bytes.hpp"
#include "vorta/wire.hpp"

namespace vorta::testing {
namespace {

// Field 4 with a length: 22 L body.
std::vector<uint8_t> field4(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{0x22};
  vorta::wire::put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<uint8_t> number_payload(uint64_t n) {
  // The number 5 gives 22 02 10 05.
  std::vector<uint8_t> body{0x10};
  vorta::wire::put_varint(body, n);
  return field4(body);
}

// The text "hi" gives 22 04 12 02 68 69; the outer length counts the inner tag and length too.
std::vector<uint8_t> text_payload(std::string_view text) {
  std::vector<uint8_t> body{0x12};
  vorta::wire::put_varint(body, text.size());
  body.insert(body.end(), text.begin(), text.end());
  return field4(body);
}

std::vector<uint8_t> floats_payload(std::initializer_list<float> values) {
  std::vector<uint8_t> body;
  // The tag is repeated for each float, five bytes apiece; an empty list gives 22 00.
  for (float v : values) {
    body.push_back(0x0D);
    base::put_le(body, v);
  }
  return field4(body);
}

}  // namespace vorta::testing
