#pragma once
// Number helpers with the arithmetic the system relies on. Plain C++ makes several of these undefined:
// static_cast of NaN or of an out-of-range float, std::clamp with lo > hi, std::min/max over NaN.
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numbers>

#include "base/fatal.hpp"

namespace base {

// Float to integer: truncates toward zero; NaN gives 0; values beyond the type give its limit.
template <std::integral I, std::floating_point F>
constexpr I sat_cast(F x) {
  using L = std::numeric_limits<I>;
  if (std::isnan(x)) return 0;
  // 2^digits is exactly representable, unlike L::max() (e.g. float(INT32_MAX) rounds up to 2^31).
  const F upper = std::ldexp(F{1}, L::digits);
  if (x >= upper) return L::max();
  if constexpr (L::is_signed) {
    if (x <= -upper) return L::min();
  } else {
    if (x <= F{0}) return 0;
  }
  return static_cast<I>(x);
}

// Rounds halves away from zero, then converts as sat_cast does.
template <std::integral I, std::floating_point F>
constexpr I round_to(F x) {
  return sat_cast<I>(std::round(x));
}

// Clamp that keeps a NaN value and refuses lo > hi (or a NaN bound) by ending the process: callers whose
// bounds come from outside input check them first.
template <std::floating_point F>
constexpr F clamp(F x, F lo, F hi) {
  if (!(lo <= hi)) fatal("clamp: lo > hi or a NaN bound");
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

template <std::integral I>
constexpr I clamp(I x, I lo, I hi) {
  if (lo > hi) fatal("clamp: lo > hi");
  return x < lo ? lo : (x > hi ? hi : x);
}

// Clamps whose bounds come from the caller's values rather than from constants. A NaN value is kept, and so is
// any value when a bound is NaN. Crossed bounds (lo > hi: a thing larger than the room it has) leave the value
// alone in clamp_or_keep and put it midway in clamp_or_centre.
template <std::floating_point F>
constexpr F clamp_or_keep(F x, F lo, F hi) {
  return lo <= hi ? clamp(x, lo, hi) : x;
}
template <std::floating_point F>
constexpr F clamp_or_centre(F x, F lo, F hi) {
  if (hi < lo) return (lo + hi) / F{2};
  return clamp_or_keep(x, lo, hi);
}

// Minimum and maximum that ignore a NaN operand (NaN only when both are NaN).
template <std::floating_point F>
constexpr F fmin(F a, F b) {
  return std::fmin(a, b);
}
template <std::floating_point F>
constexpr F fmax(F a, F b) {
  return std::fmax(a, b);
}

// Wraps x into [-period/2, period/2]; values already inside are returned untouched, so the result equals
// that of repeatedly adding or subtracting the period. No loop: huge inputs cost the same; inf gives NaN.
template <std::floating_point F>
constexpr F wrap_angle(F x, F period) {
  const F half = period / F{2};
  if (x >= -half && x <= half) return x;
  F r = std::fmod(x, period);
  if (r > half)
    r -= period;
  else if (r < -half)
    r += period;
  return r;
}

template <std::floating_point F>
constexpr F wrap_pi(F x) {
  return wrap_angle(x, F{2} * std::numbers::pi_v<F>);
}

template <std::floating_point F>
constexpr F wrap_deg(F x) {
  return wrap_angle(x, F{360});
}

// Remainder with the sign of the (positive) modulus: x mod m in [0, |m|).
template <std::floating_point F>
constexpr F rem_euclid(F x, F m) {
  F r = std::fmod(x, m);
  return r < F{0} ? r + std::fabs(m) : r;
}

// 1 for +0 and positive values, -1 for -0 and negative values, NaN for NaN.
template <std::floating_point F>
constexpr F signum(F x) {
  if (std::isnan(x)) return x;
  return std::signbit(x) ? F{-1} : F{1};
}

// The Hamilton product a·b of quaternions stored as w, x, y, z.
template <std::floating_point F>
constexpr std::array<F, 4> quat_mul(const std::array<F, 4>& a, const std::array<F, 4>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

}  // namespace base
