// Checks on the code the compiler produces in the build these tests run in. They bite in the optimised tree
// (build/release); the sanitizer tree compiles test sources without optimisation.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

namespace {

// Rounds each component to f32 and widens it back, the way the tracker narrows its calibration values.
// Kept out of line and out of reach of constant propagation so the loop is compiled as in library code: g++'s
// SLP vectoriser packs two of its lanes and drops the rounding unless the build turns it off.
[[gnu::noipa]] std::array<double, 3> narrow_to_f32(const std::array<double, 3>& v) {
  std::array<double, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = static_cast<double>(static_cast<float>(v[i]));
  return out;
}

TEST(BuildFlags, KeepsDoubleToFloatNarrowingInPackedLoops) {
  struct Case {
    std::array<double, 3> in;
    std::array<double, 3> want;
  };
  // The expected values are rounded by the front end, during constant evaluation.
  constexpr auto f32 = [](double x) { return static_cast<double>(static_cast<float>(x)); };
  constexpr Case cases[] = {
      {{0.1, -0.2, 0.3}, {f32(0.1), f32(-0.2), f32(0.3)}},
      {{0.3, 0.1, -0.2}, {f32(0.3), f32(0.1), f32(-0.2)}},
      {{1e-3, 2.0 / 3.0, -1e20}, {f32(1e-3), f32(2.0 / 3.0), f32(-1e20)}},
  };
  for (const auto& c : cases) {
    const std::array<double, 3> out = narrow_to_f32(c.in);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(c.want[i]))
          << "component " << i << " of " << c.in[i] << ": " << out[i];
    }
  }
}

}  // namespace
