/*
 * Turns a camera frame into the ellipse and 3-D position of one coloured sphere. A frame is
 * checked, converted to RGB and given a brightness histogram once, and that scan can serve several
 * searches. Each search masks the colour, picks the largest usable contour and fits a cone of
 * sight twice: first to the contour's hull, which must succeed, then to sub-pixel edges, which
 * replace the first result only when they give a usable ellipse. Fitting happens in normalised
 * coordinates with y up, and the result is converted back to pixels at the end.
 */
#include "kelpo/optic.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>

#include "kelpo/optic/color.hpp"
#include "kelpo/optic/cone.hpp"
#include "kelpo/optic/edge.hpp"

namespace kelpo::optic {
namespace {

using contour::Contour;
using contour::Point;
using Eigen::Vector2d;

// The smallest ellipse area (normalised units) a fit may give: the f32 epsilon.
constexpr double kMinArea = 1.1920928955078125e-7;
// The smallest hull ellipse reported, in square pixels.
constexpr double kMinPixels = 6.0;

// Monotone chain over the points sorted by (x, y) without duplicates: the whole lower chain, then the whole
// upper chain, so both extreme points appear twice. Two points or fewer are returned sorted.
std::vector<Point> hull(Contour pts) {
  std::sort(pts.begin(), pts.end(), [](Point a, Point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  if (pts.size() <= 2) return pts;
  auto cross = [](Point o, Point a, Point p) {
    // Widened to 64 bits before subtracting, so that the coordinate differences cannot overflow 32
    // bits.
    return (int64_t{a.x} - o.x) * (int64_t{p.y} - o.y) - (int64_t{a.y} - o.y) * (int64_t{p.x} - o.x);
  };
  // Keeps only strict turns in one direction. For (0,0), (1,0), (2,0) the cross product is 0, so
  // the middle point is dropped. Running the same code over the reversed points gives the other
  // side.
  auto chain = [&](auto begin, auto end) {
    std::vector<Point> c;
    for (auto it = begin; it != end; ++it) {
      while (c.size() >= 2 && cross(c[c.size() - 2], c.back(), *it) <= 0) c.pop_back();
      c.push_back(*it);
    }
    return c;
  };
  std::vector<Point> out = chain(pts.begin(), pts.end());
  const std::vector<Point> upper = chain(pts.rbegin(), pts.rend());
  out.insert(out.end(), upper.begin(), upper.end());
  return out;
}

// Pixel to normalised coordinates; the negative divisor turns y upwards. With fx = 800 and cx =
// 320, pixel x = 400 becomes 0.1. Both focal lengths must be non-zero.
Vector2d normalised(Vector2d p, const CameraModel& cam) {
  return {(p.x() - cam.cx) / static_cast<double>(cam.fx), (p.y() - cam.cy) / -static_cast<double>(cam.fy)};
}

}  // namespace

std::optional<size_t> frame_bytes(FrameInfo info) {
  size_t per_pixel = 0;
  switch (info.format) {
    case 0:
      // The mosaic repeats in 2 x 2 cells, so both sides must be even.
      if (info.width < 2 || info.height < 2 || info.width % 2 != 0 || info.height % 2 != 0) return std::nullopt;
      per_pixel = 1;
      break;
    case 1:
    case 2:
      if (info.width == 0 || info.height == 0) return std::nullopt;
      per_pixel = info.format == 1 ? 3 : 4;
      break;
    default:
      return std::nullopt;
  }
  // Sizes come from the camera: the pixel count, the frame's bytes and its RGB copy must all fit in size_t.
  size_t count = 0;
  size_t n = 0;
  size_t rgb = 0;
  if (__builtin_mul_overflow(size_t{info.width}, size_t{info.height}, &count) ||
      __builtin_mul_overflow(count, per_pixel, &n) || __builtin_mul_overflow(count, size_t{3}, &rgb))
    return std::nullopt;
  return n;
}

bool frame_valid(std::span<const uint8_t> pixels, FrameInfo info) {
  const auto n = frame_bytes(info);
  // The size must match exactly; surplus bytes make the frame invalid as well.
  return n && *n == pixels.size();
}

uint8_t Scan::median() const {
  // For four pixels with V 10, 10, 20 and 30, half is 2: the count at 10 is 2, which does not
  // exceed it, so the median is 20. A scan with no pixels falls through to 255.
  const uint64_t half = (uint64_t{width} * height) / 2;
  uint64_t sum = 0;
  for (size_t v = 0; v < 256; ++v) {
    sum += histogram[v];
    if (sum > half) return static_cast<uint8_t>(v);
  }
  return 255;
}

std::optional<Scan> scan(std::span<const uint8_t> pixels, FrameInfo info) {
  Scan s;
  if (!color::to_rgb(pixels, info, s.rgb)) return std::nullopt;
  s.width = info.width;
  s.height = info.height;
  const uint8_t* p = s.rgb.data();
  for (size_t i = 0, n = s.rgb.size() / 3; i < n; ++i, p += 3) ++s.histogram[std::max({p[0], p[1], p[2]})];
  return s;
}

double contour_area(const Contour& c) {
  double sum = 0.0;
  for (size_t i = 0; i < c.size(); ++i) {
    const Point a = c[i];
    // The modulo closes the polygon, and an empty contour never reaches it. The square (0,0),
    // (2,0), (2,2), (0,2) sums to 8, so its area is 4 in either direction of travel.
    const Point b = c[(i + 1) % c.size()];
    sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return std::fabs(sum) * 0.5;
}

void rank_by_area(std::vector<Contour>& contours) {
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(contours.size());
  // Areas are computed once and sorted with their indices. Each index occurs once, so each contour
  // is moved out exactly once below.
  for (size_t i = 0; i < contours.size(); ++i) keyed.emplace_back(contour_area(contours[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) == std::strong_ordering::greater;
  });
  std::vector<Contour> sorted;
  sorted.reserve(contours.size());
  for (const auto& k : keyed) sorted.push_back(std::move(contours[k.second]));
  contours = std::move(sorted);
}

Contour off_border(const Contour& c, uint32_t width, uint32_t height) {
  Contour out;
  out.reserve(c.size());
  const int64_t right = int64_t{width} - 1;
  const int64_t bottom = int64_t{height} - 1;
  for (Point p : c)
    if (p.x != 0 && p.y != 0 && p.x != right && p.y != bottom) out.push_back(p);
  return out;
}

std::optional<Blob> biggest(std::vector<Contour> contours, uint32_t width, uint32_t height) {
  rank_by_area(contours);
  // The contours are sorted, so the first match is the largest. Points are counted before border
  // points are removed, and the area is that of the whole contour. If nothing is left off the
  // border, the search ends without trying the next one.
  const auto it = std::find_if(contours.begin(), contours.end(), [](const Contour& c) { return c.size() > 3; });
  if (it == contours.end()) return std::nullopt;
  Blob blob{off_border(*it, width, height), contour_area(*it)};
  if (blob.points.empty()) return std::nullopt;
  if (blob.points.size() <= 2) {
    int64_t sx = 0;
    int64_t sy = 0;
    for (Point p : blob.points) {
      sx += p.x;
      sy += p.y;
    }
    const auto n = static_cast<int64_t>(blob.points.size());
    const auto a = static_cast<int32_t>(sx / n);
    const auto b = static_cast<int32_t>(sy / n);
    // A single point (10, 7) becomes (9,6), (11,6), (11,8), (9,8), which gives the hull enough
    // points to enclose an area.
    blob.points = {{a - 1, b - 1}, {a + 1, b - 1}, {a + 1, b + 1}, {a - 1, b + 1}};
    // Non-zero, so the edge step in find_sphere still runs: the radius is sqrt(0.01 / pi), about
    // 0.056, and the disc holds just the centre pixel.
    blob.area = 0.01;
  }
  return blob;
}

std::optional<Sphere> find_sphere(const Scan& scan, const ColorEntry& color, const CameraModel& camera) {
  const uint32_t w = scan.width;
  const uint32_t h = scan.height;
  // The pixel reads below rely on the buffer matching the stated size.
  if (scan.rgb.size() != size_t{w} * h * 3 || w == 0 || h == 0) return std::nullopt;
  const std::vector<uint8_t> mask = color::hsv_mask(scan.rgb, color);
  auto blob = biggest(contour::external_contours(mask, w, h), w, h);
  if (!blob) return std::nullopt;

  // Centre and the radius of a disc of the contour's area.
  double sx = 0.0;
  double sy = 0.0;
  for (Point p : blob->points) {
    sx += p.x;
    sy += p.y;
  }
  const Vector2d c(sx / static_cast<double>(blob->points.size()), sy / static_cast<double>(blob->points.size()));
  // The squared radius. A contour of zero area skips the edge refinement and rests on the hull fit
  // alone.
  const double disc = blob->area / std::numbers::pi;
  const edge::Image image{scan.rgb, w, h};

  // Sub-pixel edges, corrected for blur, between the blob's peak and the frame's median brightness.
  std::vector<Vector2d> refined;
  if (disc > 0.0) {
    const double r0 = std::sqrt(disc);
    // The box is clamped to the frame, so the casts to size_t below never see a negative or
    // outside coordinate.
    const double x0 = std::fmax(std::floor(c.x() - r0), 0.0);
    const double x1 = std::fmin(std::ceil(c.x() + r0), static_cast<double>(w) - 1.0);
    const double y0 = std::fmax(std::floor(c.y() - r0), 0.0);
    const double y1 = std::fmin(std::ceil(c.y() + r0), static_cast<double>(h) - 1.0);
    // Stays -1 when no pixel centre lies in the disc, for example with radius 0.3 around (10.5,
    // 10.5); refinement is then skipped.
    int peak = -1;
    for (double y = y0; y <= y1; y += 1.0) {
      for (double x = x0; x <= x1; x += 1.0) {
        if (std::hypot(x - c.x(), y - c.y()) <= r0)
          peak = std::max<int>(peak, image.value(static_cast<size_t>(x), static_cast<size_t>(y)));
      }
    }
    if (peak >= 0) {
      const double median = scan.median();
      // Halfway between the two levels: a peak of 200 over a median of 20 gives 110.
      const double threshold = (peak + median) * 0.5;
      std::vector<edge::Record> records;
      for (Point p : blob->points) {
        // Points for which no edge is found are left out, so there may be fewer records than
        // contour points.
        if (auto r = edge::radial_edge(image, c, Vector2d(p.x, p.y), threshold)) records.push_back(*r);
      }
      refined = edge::blur_corrected(records, peak, median, c);
    }
  }

  std::vector<Vector2d> outline;
  for (Point p : hull(blob->points)) outline.push_back(normalised(Vector2d(p.x, p.y), camera));
  auto fit = cone::fit_cone(outline, kSphereRadius);
  if (!fit) return std::nullopt;
  cone::Ellipse ellipse = cone::ellipse_of_cone(*fit);
  const double fx = camera.fx;
  // The area is in normalised units, and fx squared brings it to square pixels: at fx = 800 the
  // limit of 6 corresponds to about 9.4e-6.
  if (std::isnan(ellipse.area) || !(ellipse.area > kMinArea) || !(ellipse.area * fx * fx >= kMinPixels))
    return std::nullopt;

  if (!refined.empty()) {
    for (Vector2d& p : refined) p = normalised(p, camera);
    // A failed or degenerate second fit leaves the hull result in place. Fit and ellipse are
    // replaced together so that position and outline stay consistent.
    if (auto better = cone::fit_cone(refined, kSphereRadius)) {
      const cone::Ellipse e = cone::ellipse_of_cone(*better);
      if (std::isfinite(e.area) && e.area > kMinArea) {
        fit = better;
        ellipse = e;
      }
    }
  }

  Sphere s;
  // Undoes normalised(). The y offset is subtracted and the angle negated because image y points
  // down.
  s.x = static_cast<float>(camera.cx + ellipse.x0 * fx);
  s.y = static_cast<float>(camera.cy - ellipse.y0 * static_cast<double>(camera.fy));
  s.axis_a = static_cast<float>(fx * ellipse.a);
  s.axis_b = static_cast<float>(fx * ellipse.b);
  s.angle = static_cast<float>(-ellipse.angle);
  // The sign of z is flipped so that it points towards the viewer, as Sphere::position requires.
  s.position = {static_cast<float>(fit->x), static_cast<float>(fit->y), static_cast<float>(-fit->z)};
  return s;
}

std::optional<Sphere> find_sphere(std::span<const uint8_t> pixels, FrameInfo info, const ColorEntry& color,
                                  const CameraModel& camera) {
  const auto s = scan(pixels, info);
  if (!s) return std::nullopt;
  return find_sphere(*s, color, camera);
}

}  // namespace kelpo::optic
