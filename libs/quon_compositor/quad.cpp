/*
 * Maps between the unit square and a quad in the view, and works out how large a capture the quad
 * deserves. square_to_quad produces the coefficients that unapply later inverts for single view
 * points; capture_need uses neither and looks only at the bounding box and the wanted width. The
 * homography is computed in double and stored as float.
 */
#include "quon_compositor/quad.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/num.hpp"

namespace quon_compositor::quad {

std::optional<Homography> square_to_quad(const Quad& q) {
  const double x0 = q[0].x, y0 = q[0].y;
  const double x1 = q[1].x, y1 = q[1].y;
  const double x2 = q[2].x, y2 = q[2].y;
  const double x3 = q[3].x, y3 = q[3].y;
  const double sx = x0 - x1 + x2 - x3;
  const double sy = y0 - y1 + y2 - y3;

  std::array<double, 8> h{};
  // Both sums vanish for a parallelogram, which needs no perspective terms. There x2 - x1 equals
  // x3 - x0, so either side gives the v column.
  if (std::fabs(sx) < 1e-9 && std::fabs(sy) < 1e-9) {
    h = {x1 - x0, x2 - x1, x0, y1 - y0, y2 - y1, y0, 0.0, 0.0};
  } else {
    const double dx1 = x1 - x2;
    const double dx2 = x3 - x2;
    const double dy1 = y1 - y2;
    const double dy2 = y3 - y2;
    const double den = dx1 * dy2 - dx2 * dy1;
    // den is the cross product of the edges from corner 2 to corners 1 and 3; near zero means
    // those three lie on one line.
    if (std::fabs(den) < 1e-12) return std::nullopt;
    const double h6 = (sx * dy2 - dx2 * sy) / den;
    const double h7 = (dx1 * sy - sx * dy1) / den;
    h = {x1 - x0 + h6 * x1, x3 - x0 + h7 * x3, x0, y1 - y0 + h6 * y1, y3 - y0 + h7 * y3, y0, h6, h7};
  }

  Homography out{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    out[i] = static_cast<float>(h[i]);
    // Also catches NaN corners, since comparisons with NaN are false and let them past both
    // thresholds above.
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  out[8] = 1.0f;
  return out;
}

std::optional<UnitPoint> unapply(const Homography& hf, float xf, float yf) {
  std::array<double, 9> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = hf[i];
  const double x = xf;
  const double y = yf;
  // These are rows of the adjugate matrix; its missing determinant factor cancels in the division
  // by w.
  const double w = (h[3] * h[7] - h[4] * h[6]) * x + (h[1] * h[6] - h[0] * h[7]) * y + (h[0] * h[4] - h[1] * h[3]);
  if (std::fabs(w) < 1e-12) return std::nullopt;
  const double u =
      ((h[4] * h[8] - h[5] * h[7]) * x + (h[2] * h[7] - h[1] * h[8]) * y + (h[1] * h[5] - h[2] * h[4])) / w;
  const double v =
      ((h[5] * h[6] - h[3] * h[8]) * x + (h[0] * h[8] - h[2] * h[6]) * y + (h[2] * h[3] - h[0] * h[5])) / w;
  return UnitPoint{static_cast<float>(u), static_cast<float>(v)};
}

CaptureNeed capture_need(const ViewQuad& q, std::uint32_t source_width, std::uint32_t source_height, float view_width,
                         float view_height) {
  // Below one source pixel across there is nothing to capture (and no range to clamp the width into).
  if (source_width < 1) return CaptureNeed{0, 0, false};

  float min_x = std::numeric_limits<float>::max();
  float min_y = std::numeric_limits<float>::max();
  float max_x = -std::numeric_limits<float>::max();
  float max_y = -std::numeric_limits<float>::max();
  for (const Point& p : q.quad) {
    min_x = base::fmin(min_x, p.x);
    min_y = base::fmin(min_y, p.y);
    max_x = base::fmax(max_x, p.x);
    max_y = base::fmax(max_y, p.y);
  }
  // Strict comparisons, so a quad that merely touches a view edge is not visible.
  const bool visible = view_width > min_x && view_height > min_y && max_x > 0.0f && max_y > 0.0f;

  const auto sw = static_cast<float>(source_width);
  const auto width = base::sat_cast<std::uint32_t>(base::clamp(std::ceil(q.wanted_width), 1.0f, sw));
  const float scaled = static_cast<float>(source_height) * static_cast<float>(width) / sw;
  // The source height cap comes last, so a source of height 0 yields 0 despite the minimum of 1.
  const auto height = std::min(base::sat_cast<std::uint32_t>(base::fmax(std::round(scaled), 1.0f)), source_height);
  return CaptureNeed{width, height, visible};
}

}  // namespace quon_compositor::quad
