/*
 * Recovers a sphere's centre from points on its outline, and projects such a cone back to an
 * ellipse in the image. fit_cone solves a linear system for the cone's axis and opening, then uses
 * the radius to set the distance; ellipse_of_cone needs just the resulting Cone.
 */
#include "kelpo/optic/cone.hpp"

#include <cmath>

#include <Eigen/QR>

namespace kelpo::optic::cone {

std::optional<Cone> fit_cone(std::span<const Eigen::Vector2d> points, double radius) {
  const auto n = static_cast<Eigen::Index>(points.size());
  if (n < 3) return std::nullopt;
  Eigen::MatrixXd a(n, 3);
  Eigen::VectorXd b = Eigen::VectorXd::Constant(n, -1.0);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector2d& p = points[static_cast<size_t>(i)];
    a(i, 0) = p.x();
    a(i, 1) = p.y();
    // Each row states c0 x + c1 y + 1 = c2 |(x, y, 1)|: the angle between axis (c0, c1, 1) and the
    // sight ray is the same for all outline points.
    a(i, 2) = -std::sqrt(p.x() * p.x() + p.y() * p.y() + 1.0);
  }
  // The default threshold for three columns is 3 epsilon of the largest pivot.
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
  if (qr.rank() < 3) return std::nullopt;
  const Eigen::Vector3d c = qr.solve(b);
  const double na = std::sqrt(c[0] * c[0] + c[1] * c[1] + 1.0);
  const double cos2 = (c[2] / na) * (c[2] / na);
  const double sin_a = std::sqrt(1.0 - cos2);
  // The centre lies radius / sin_a away along the axis. With radius 1, cos2 0.75 and c0 = c1 = 0,
  // that is 1 / 0.5 = 2 = z.
  const double k = radius / sin_a / na;
  const Cone cone{c[0] * k, c[1] * k, k, cos2};
  // Written as a negation so that a NaN cos2 is refused too.
  if (!std::isfinite(cone.x) || !std::isfinite(cone.y) || !std::isfinite(k) || !(cos2 < 1.0)) return std::nullopt;
  return cone;
}

Ellipse ellipse_of_cone(const Cone& cone) {
  const double x = cone.x;
  const double y = cone.y;
  const double z = cone.z;
  // Squaring the cone equation gives the conic a X^2 + b X Y + c Y^2 + d X + e Y + f = 0.
  const double u = (x * x + y * y + z * z) * cone.cos2;
  const double a = x * x - u;
  const double b = 2.0 * x * y;
  const double c = y * y - u;
  const double d = 2.0 * x * z;
  const double e = 2.0 * y * z;
  const double f = z * z - u;
  const double b2 = b / 2.0;
  const double d2 = d / 2.0;
  const double e2 = e / 2.0;
  const double g = b2 * b2 - a * c;
  Ellipse out;
  out.x0 = (c * d2 - b2 * e2) / g;
  out.y0 = (a * e2 - b2 * d2) / g;
  const double num = 2.0 * (b2 * b2 * f + d2 * d2 * c + e2 * e2 * a - 2.0 * b2 * d2 * e2 - a * c * f);
  const double r = std::sqrt(b * b + (a - c) * (a - c));
  // Subtracting r makes the smaller divisor, so a is the longer semi-axis and angle its direction.
  out.a = std::sqrt(num / ((-(a + c) - r) * g));
  out.b = std::sqrt(num / ((r - (a + c)) * g));
  out.angle = std::atan2(b, a - c) * 0.5;
  out.area = 3.141592653589793 * out.a * out.b;
  return out;
}

}  // namespace kelpo::optic::cone
