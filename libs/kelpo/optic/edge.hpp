#pragma once
// Sub-pixel edges of a bright blob in an RGB image, on V = max(R, G, B): bilinear sampling, the walk from the
// blob's centre out to where V drops below a threshold, and the correction of those edges for blur.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace kelpo::optic::edge {

// An RGB image, 3 bytes per pixel.
struct Image {
  std::span<const uint8_t> rgb;
  uint32_t width = 0;
  uint32_t height = 0;

  uint8_t value(size_t x, size_t y) const;  // V = max(R, G, B)
};

// Bilinear V at (x, y); none outside the area where all four neighbours exist, or for NaN.
std::optional<double> sample_value(const Image& image, Eigen::Vector2d q);

// An edge along the unit direction u: at distance t from the centre, with slope g (V per pixel).
struct Record {
  Eigen::Vector2d u;
  double t = 0.0;
  double g = 0.0;
};

// Walks from `centre` towards `p` in half-pixel steps until V falls below `threshold`; none when p is the
// centre, a sample leaves the image, or the walk starts below the threshold.
std::optional<Record> radial_edge(const Image& image, Eigen::Vector2d centre, Eigen::Vector2d p, double threshold);

// Moves each edge outwards by sigma^2 / (2 t), with sigma the median blur width the slopes give for a step
// from `median` to `peak`. Empty with two records or fewer.
std::vector<Eigen::Vector2d> blur_corrected(std::span<const Record> records, double peak, double median,
                                            Eigen::Vector2d centre);

}  // namespace kelpo::optic::edge
