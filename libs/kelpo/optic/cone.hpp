#pragma once
// The cone of sight around a sphere of known radius: fitted to points of its outline in normalised image
// coordinates (x right, y up, at distance 1), and the image ellipse of a cone.
#include <optional>
#include <span>

#include <Eigen/Core>

namespace kelpo::optic::cone {

// The sphere centre (its third component the distance along the viewing axis, positive in front) and the
// squared cosine of the cone's half-angle.
struct Cone {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double cos2 = 0.0;
};

// Least squares by Householder QR with column pivoting; none for fewer than three points, a rank below 3, or
// a centre that is not finite.
std::optional<Cone> fit_cone(std::span<const Eigen::Vector2d> points, double radius);

struct Ellipse {
  double x0 = 0.0;  // centre, normalised coordinates
  double y0 = 0.0;
  double a = 0.0;  // semi-axes
  double b = 0.0;
  double angle = 0.0;
  double area = 0.0;
};

Ellipse ellipse_of_cone(const Cone& cone);

}  // namespace kelpo::optic::cone
