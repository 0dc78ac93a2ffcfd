/*
 * Keeps the newest samples of one angle in a ring, unwrapped so that crossing ±180° is no jump,
 * and fits y = a·x² + b·x + c to them.
 */
#include "vorta/predict.hpp"

#include <cmath>

#include "base/num.hpp"

namespace vorta::predict {

float wrap(float a) {
  if (!std::isfinite(a)) return 0.0f;
  return base::wrap_deg(a);
}

void AxisPredictor::push(double t, float angle) {
  if (has_sample) {
    const float d = wrap(angle - last_raw);
    unwrapped += d;
  } else {
    has_sample = true;
    unwrapped = angle;
  }
  last_raw = angle;
  times[next] = t;
  values[next] = static_cast<double>(unwrapped);
  next = (next + 1) % kSize;
  count = count + 1 < kSize ? count + 1 : kSize;
}

VelAccel AxisPredictor::vel_accel() const {
  if (count < 6) return {};
  const std::size_t newest = static_cast<std::size_t>((next + kSize - 1) % kSize);
  // Times count from the newest sample, so x is 0 there and the slope is simply b, the second
  // derivative 2a.
  const double t0 = times[newest];
  double n = 0, sx = 0, sx2 = 0, sx3 = 0, sx4 = 0, sy = 0, sxy = 0, sx2y = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // Adding kSize first keeps the unsigned index from going below zero: newest 2 with k = 5 gives
    // slot 21.
    const std::size_t i = (newest + kSize - k) % kSize;
    const double x = times[i] - t0;
    const double y = values[i];
    const double x2 = x * x;
    const double x3 = x2 * x;
    n += 1;
    sx += x;
    sx2 += x2;
    sx3 += x3;
    sx4 += x3 * x;
    sy += y;
    sxy += x * y;
    sx2y += x2 * y;
  }
  // a·Σx⁴ + b·Σx³ + c·Σx² = Σx²y;  a·Σx³ + b·Σx² + c·Σx = Σxy;  a·Σx² + b·Σx + c·n = Σy  (Cramer's rule)
  const auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  };
  const double det = det3(sx4, sx3, sx2, sx3, sx2, sx, sx2, sx, n);
  // Written as a negation so that a NaN determinant also answers zeros; samples that all share one
  // time give 0.
  if (!(std::fabs(det) >= 1e-12)) return {};
  const double det_a = det3(sx2y, sx3, sx2, sxy, sx2, sx, sy, sx, n);
  const double det_b = det3(sx4, sx2y, sx2, sx3, sxy, sx, sx2, sy, n);
  const double a = det_a / det;
  const double b = det_b / det;
  return {static_cast<float>(b), static_cast<float>(2 * a)};
}

// The stale angles may stay, since without has_sample the next push starts from its own.
void AxisPredictor::clear() {
  has_sample = false;
  count = 0;
  next = 0;
}

}  // namespace vorta::predict
