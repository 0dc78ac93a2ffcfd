/*
 * Ray-casts one sphere into three floating-point colour planes, then blurs them if asked, adds
 * noise, rounds to bytes and packs the result in the scene's pixel format. Area and centroid are
 * summed from the sample hits during casting, so blur, noise and format do not affect them. The
 * box of touched pixels, gathered in the same loop, limits the later blur to the part of the frame
 * that can change.
 */
#include "kelpo/testing/sphere_render.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace kelpo::testing {
namespace {

struct Box {
  int x0, y0, x1, y1;  // inclusive
};

// Blurs one channel plane separably, with edge pixels repeated, inside `box` only: the caller makes the box
// wide enough that everything outside it is flat background, which a normalised kernel leaves as it is.
void gaussian(std::vector<double>& plane, uint32_t w, uint32_t h, double sigma, Box box) {
  // The kernel is cut at three sigma: sigma 1.5 gives r = 5 and 11 weights.
  const int r = static_cast<int>(std::ceil(3.0 * sigma));
  std::vector<double> k(static_cast<size_t>(2 * r + 1));
  double sum = 0.0;
  for (int i = -r; i <= r; ++i) sum += k[static_cast<size_t>(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  const int wi = static_cast<int>(w);
  const int hi = static_cast<int>(h);
  auto at = [w](int x, int y) { return static_cast<size_t>(y) * w + static_cast<size_t>(x); };
  // A copy, not an empty plane: the second pass reads up to r rows above and below the box, which
  // the first pass does not write.
  std::vector<double> tmp(plane);
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x) {
      double acc = 0.0;
      for (int i = -r; i <= r; ++i) acc += k[static_cast<size_t>(i + r)] * plane[at(std::clamp(x + i, 0, wi - 1), y)];
      tmp[at(x, y)] = acc;
    }
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x) {
      double acc = 0.0;
      for (int i = -r; i <= r; ++i) acc += k[static_cast<size_t>(i + r)] * tmp[at(x, std::clamp(y + i, 0, hi - 1))];
      plane[at(x, y)] = acc;
    }
}

}  // namespace

Rendered render_sphere(const SphereScene& s) {
  const uint32_t w = s.width;
  const uint32_t h = s.height;
  const size_t n = size_t{w} * h;
  std::array<std::vector<double>, 3> planes;
  for (int c = 0; c < 3; ++c) planes[c].assign(n, s.background[c]);

  const double cx = s.centre[0];
  const double cy = s.centre[1];
  const double cz = s.centre[2];
  // Two pixels' width at the sphere's distance is added as slack, so rim samples off the pixel
  // centre are not lost. With the defaults that is 0.5 * 2 / 600 = 0.0017 m on top of 0.0225 m.
  const double dist = std::sqrt(cx * cx + cy * cy + cz * cz);
  // A pixel whose central ray passes farther than this from the centre cannot be touched by the sphere.
  const double reach = s.radius + dist * 2.0 / s.fx;

  Rendered out;
  // Starts inverted, so the first hit sets all four sides; x1 still at -1 afterwards means nothing
  // was hit.
  Box touched{static_cast<int>(w), static_cast<int>(h), -1, -1};
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (uint32_t py = 0; py < h; ++py) {
    for (uint32_t px = 0; px < w; ++px) {
      {
        const double dx = (px - s.cx) / s.fx;
        // Rows grow downwards while y points up, hence the sign. The ray is (dx, dy, -1), as the
        // camera looks along -z.
        const double dy = -(py - s.cy) / s.fx;
        const double len = std::sqrt(dx * dx + dy * dy + 1.0);
        const double along = (dx * cx + dy * cy - cz) / len;
        // Pythagoras: the squared distance from the sphere's centre to the ray. A centre behind
        // the camera gives a negative `along` and is skipped too.
        const double miss2 = dist * dist - along * along;
        if (along <= 0.0 || miss2 > reach * reach) continue;
      }
      int hits = 0;
      std::array<double, 3> acc{};
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples lie at -0.375, -0.125, 0.125 and 0.375 around the pixel centre, which is at
          // integer coordinates.
          const double u = px + (sx + 0.5) / 4.0 - 0.5;
          const double v = py + (sy + 0.5) / 4.0 - 0.5;
          const double dx = (u - s.cx) / s.fx;
          const double dy = -(v - s.cy) / s.fx;
          const double dd = dx * dx + dy * dy + 1.0;
          const double dc = dx * cx + dy * cy - cz;
          // Putting the point t * (dx, dy, -1) on the sphere gives dd t^2 - 2 dc t + dist^2 -
          // radius^2 = 0; this is a quarter of its discriminant, negative when the ray misses.
          const double disc = dc * dc - dd * (dist * dist - s.radius * s.radius);
          if (disc < 0.0 || dc <= 0.0) {
            // Missed samples count as background, so a rim pixel with 4 hits of 16 is a quarter
            // sphere and three quarters background.
            for (int c = 0; c < 3; ++c) acc[c] += s.background[c];
            continue;
          }
          ++hits;
          // Weighted by 1/16 like the area, so dividing by the area later gives the mean position
          // of the hits.
          sum_x += u / 16.0;
          sum_y += v / 16.0;
          // The smaller root is the near side, the one the camera sees.
          const double t = (dc - std::sqrt(disc)) / dd;
          // Normal at the hit point against the direction back to the camera.
          const double nx = (t * dx - cx) / s.radius;
          const double ny = (t * dy - cy) / s.radius;
          const double nz = (-t - cz) / s.radius;
          // Cosine between the normal and the way back to the camera: 1 where the surface faces
          // it, giving full colour, and 0 at the rim, giving 90 %.
          const double facing = -(nx * dx + ny * dy - nz) / std::sqrt(dd);
          const double shade = 0.9 + 0.1 * std::clamp(facing, 0.0, 1.0);
          for (int c = 0; c < 3; ++c) acc[c] += s.color[c] * shade;
        }
      }
      if (hits == 0) continue;
      touched = {std::min(touched.x0, static_cast<int>(px)), std::min(touched.y0, static_cast<int>(py)),
                 std::max(touched.x1, static_cast<int>(px)), std::max(touched.y1, static_cast<int>(py))};
      const size_t i = size_t{py} * w + px;
      for (int c = 0; c < 3; ++c) planes[c][i] = acc[c] / 16.0;
      const double cover = hits / 16.0;
      out.area += cover;
    }
  }
  if (out.area > 0.0) {
    out.centroid_x = sum_x / out.area;
    out.centroid_y = sum_y / out.area;
  }

  if (s.blur_sigma > 0.0 && touched.x1 >= 0) {
    // Two kernel radii around the sphere: one for the first pass's spread, one for the second's reach.
    const int m = 2 * static_cast<int>(std::ceil(3.0 * s.blur_sigma)) + 1;
    // Clamped to the frame because gaussian() writes to the box's pixels without checking them; it
    // clamps only its reads.
    const Box box{std::max(touched.x0 - m, 0), std::max(touched.y0 - m, 0),
                  std::min(touched.x1 + m, static_cast<int>(w) - 1), std::min(touched.y1 + m, static_cast<int>(h) - 1)};
    for (auto& p : planes) gaussian(p, w, h, s.blur_sigma, box);
  }

  // Noise is drawn per channel in pixel order from the scene's seed, so a scene renders the same
  // way again. s.noise must be 0 or more.
  std::mt19937_64 rng(s.seed);
  std::uniform_int_distribution<int> noise(-s.noise, s.noise);
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const double v = std::round(planes[c][i]) + (s.noise > 0 ? noise(rng) : 0);
      // Clamped first, since a value such as 260 or -3 does not fit a byte.
      rgb[i * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }

  out.info = {w, h, s.format};
  if (s.format == 1) {
    out.pixels = std::move(rgb);
  } else if (s.format == 2) {
    out.pixels.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      std::copy_n(&rgb[i * 3], 3, &out.pixels[i * 4]);
      out.pixels[i * 4 + 3] = 255;
    }
  } else {
    // GRBG: G at (even, even) and (odd, odd), R at even rows' odd columns, B at odd rows' even columns.
    out.pixels.resize(n);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // Picks one channel from the finished RGB, noise included: x 1, y 0 takes red, x 0, y 1
        // takes blue. Format values other than 1 and 2 end up here.
        const int channel = (y % 2) == (x % 2) ? 1 : (y % 2 == 0 ? 0 : 2);
        out.pixels[size_t{y} * w + x] = rgb[(size_t{y} * w + x) * 3 + channel];
      }
  }
  return out;
}

}  // namespace kelpo::testing
