#pragma once
// The payloads the glasses' control service answers with, for tests that play the glasses: a field 4 holding
// a number, a text, or floats.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vorta::testing {

// A number property: 22 L 10 varint.
std::vector<uint8_t> number_payload(uint64_t n);
// A text property: 22 L 12 S text.
std::vector<uint8_t> text_payload(std::string_view text);
// Float properties, each a fixed 32-bit field 1: 22 L (0D f32)...
std::vector<uint8_t> floats_payload(std::initializer_list<float> values);

}  // namespace vorta::testing
