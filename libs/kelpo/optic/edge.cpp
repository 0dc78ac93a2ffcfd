/*
 * Locates where a bright blob fades out, to a fraction of a pixel. radial_edge walks a ray through
 * sample_value's interpolated brightness and records the crossing's distance and slope;
 * blur_corrected then takes the records of many rays, derives one common blur width and returns
 * shifted points.
 */
#include "kelpo/optic/edge.hpp"

#include <algorithm>
#include <cmath>

namespace kelpo::optic::edge {

uint8_t Image::value(size_t x, size_t y) const {
  const uint8_t* p = rgb.data() + (y * width + x) * 3;
  return std::max({p[0], p[1], p[2]});
}

std::optional<double> sample_value(const Image& image, Eigen::Vector2d q) {
  // The negated comparisons also refuse NaN, and they come before the casts to size_t, which are
  // undefined for NaN or negative values.
  if (!(q.x() >= 0.0) || !(q.y() >= 0.0)) return std::nullopt;
  const double fx = std::floor(q.x());
  const double fy = std::floor(q.y());
  // With width 10, x = 8.9 is accepted but 9.0 is not, as column 10 would be read.
  if (fx + 1.0 >= image.width || fy + 1.0 >= image.height) return std::nullopt;
  const auto i = static_cast<size_t>(fx);
  const auto j = static_cast<size_t>(fy);
  const double ex = q.x() - fx;
  const double ey = q.y() - fy;
  return image.value(i, j) * (1.0 - ex) * (1.0 - ey) + image.value(i + 1, j) * ex * (1.0 - ey) +
         image.value(i, j + 1) * (1.0 - ex) * ey + image.value(i + 1, j + 1) * ex * ey;
}

std::optional<Record> radial_edge(const Image& image, Eigen::Vector2d centre, Eigen::Vector2d p, double threshold) {
  const Eigen::Vector2d d = p - centre;
  const double len = std::hypot(d.x(), d.y());
  if (len == 0.0) return std::nullopt;
  const Eigen::Vector2d u = d / len;
  auto at = [&](size_t k) {
    const double step = static_cast<double>(k) * 0.5;
    return sample_value(image, Eigen::Vector2d(centre.x() + step * u.x(), centre.y() + step * u.y()));
  };
  auto prev = at(0);
  if (!prev) return std::nullopt;
  // Every step moves half a pixel, so the walk leaves the image (an invalid sample) after finitely many.
  for (size_t k = 1;; ++k) {
    const auto cur = at(k);
    if (!cur) return std::nullopt;
    if (*cur < threshold) {
      // Can fail just for the first pair, when the centre itself is below the threshold.
      if (!(*prev >= threshold)) return std::nullopt;
      // Linear interpolation between the two samples: k = 5, 120 then 80, threshold 100 give 2 +
      // 20 * 0.5 / 40 = 2.25. The slope doubles the drop because samples are half a pixel apart.
      const double t = static_cast<double>(k - 1) * 0.5 + (*prev - threshold) * 0.5 / (*prev - *cur);
      return Record{u, t, (*prev - *cur) * 2.0};
    }
    prev = cur;
  }
}

std::vector<Eigen::Vector2d> blur_corrected(std::span<const Record> records, double peak, double median,
                                            Eigen::Vector2d centre) {
  std::vector<Eigen::Vector2d> out;
  if (records.size() <= 2) return out;
  std::vector<double> sigmas;
  sigmas.reserve(records.size());
  for (const Record& r : records) {
    const double sigma = (peak - median) / (r.g * 2.5066282746310002);
    // A zero slope gives infinity or NaN; NaN would also break the ordering std::sort needs.
    if (std::isfinite(sigma)) sigmas.push_back(sigma);
  }
  double sigma = 0.0;
  if (!sigmas.empty()) {
    std::sort(sigmas.begin(), sigmas.end());
    // For an even count this is the upper of the middle two. Without a finite width sigma stays 0
    // and the edges don't move.
    sigma = sigmas[sigmas.size() / 2];
  }
  out.reserve(records.size());
  for (const Record& r : records) {
    // The shift grows towards the centre: sigma 2 moves t = 10 to 10.2, but t = 5 to 5.4.
    const double t = r.t + sigma * sigma / (2.0 * r.t);
    out.emplace_back(centre.x() + t * r.u.x(), centre.y() + t * r.u.y());
  }
  return out;
}

}  // namespace kelpo::optic::edge
