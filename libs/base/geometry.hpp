#pragma once
// Plane points and rectangles in float units (pixels, scene or quad units, as their user says), and the
// three-vector products the pose and projection code shares. Each operation keeps its written order, so results
// are the same bit for bit wherever it is used.
#include <array>
#include <cmath>
#include <concepts>

namespace base {

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

// Left and top edge, width and height.
struct Rect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const Rect&) const = default;
};

template <std::floating_point F>
using Vec3 = std::array<F, 3>;

template <std::floating_point F>
constexpr F dot(const Vec3<F>& a, const Vec3<F>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <std::floating_point F>
constexpr Vec3<F> cross(const Vec3<F>& a, const Vec3<F>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <std::floating_point F>
F norm(const Vec3<F>& v) {
  return std::sqrt(dot(v, v));
}

}  // namespace base
