/*
 * Builds grey test frames holding tag36h11 tags. tag_cells reads a tag's black and white pattern
 * from libapriltag, and render_tags walks the pixels around each tag, takes their samples back
 * through an inverse homography and looks up the cell they fall in. Tags are drawn in list order
 * onto one floating-point plane, so a later tag covers an earlier one, and noise and rounding come
 * last. five_tags supplies a fixed scene for render_tags, and grey_to_rgba widens its result to
 * four channels.
 */
#include "kelpo/testing/tag_render.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include "base/fatal.hpp"
#include "base/unique.hpp"
#include "kelpo/tags.hpp"

namespace kelpo::testing {
namespace {

// The homography taking the unit square's corners (0,0), (1,0), (1,1), (0,1) to q[0..3].
Eigen::Matrix3d square_to_quad(const std::array<std::array<double, 2>, 4>& q) {
  // dx3 and dy3 are 0 for a parallelogram, which makes g and h 0 and the map affine; otherwise
  // they carry the perspective.
  const double dx1 = q[1][0] - q[2][0], dx2 = q[3][0] - q[2][0], dx3 = q[0][0] - q[1][0] + q[2][0] - q[3][0];
  const double dy1 = q[1][1] - q[2][1], dy2 = q[3][1] - q[2][1], dy3 = q[0][1] - q[1][1] + q[2][1] - q[3][1];
  // Zero when q[1], q[2] and q[3] lie on one line, so the corners must form a real quadrilateral.
  const double det = dx1 * dy2 - dx2 * dy1;
  const double g = (dx3 * dy2 - dx2 * dy3) / det;
  const double h = (dx1 * dy3 - dx3 * dy1) / det;
  Eigen::Matrix3d m;
  // The entries make each corner come out after the division by the third coordinate: (1, 0) gives
  // (1 + g) * q[1] over 1 + g.
  m << q[1][0] - q[0][0] + g * q[1][0], q[3][0] - q[0][0] + h * q[3][0], q[0][0],  //
      q[1][1] - q[0][1] + g * q[1][1], q[3][1] - q[0][1] + h * q[3][1], q[0][1],   //
      g, h, 1.0;
  return m;
}

}  // namespace

std::vector<uint8_t> tag_cells(uint32_t id) {
  // The family lives for this call alone; the cells are copied out before it is freed.
  const base::Unique<apriltag_family_t, kelpo::tags::free_family> family{tag36h11_create()};
  const apriltag_family_t* fam = family.get();
  // Checked before codes[id] is read. The family has 587 codes, so 586 is the last valid id.
  if (id >= fam->ncodes) base::fatal("tag_cells: id fuera de la familia");
  const auto n = static_cast<size_t>(fam->total_width);
  // (10 - 8) / 2 = 1 cell.
  const int border = (fam->total_width - fam->width_at_border) / 2;  // cells of the white outer ring
  // Starts white, so the outer ring needs no drawing of its own.
  std::vector<uint8_t> cells(n * n, 1);
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x) {
      const auto lo = static_cast<size_t>(border);
      const size_t hi = n - 1 - lo;
      if (x >= lo && x <= hi && y >= lo && y <= hi) cells[y * n + x] = 0;  // the black border and inside
    }
  const uint64_t code = fam->codes[id];
  for (uint32_t i = 0; i < fam->nbits; ++i) {
    // The first bit is the code's most significant one: with 36 bits, i = 0 reads bit 35.
    const bool white = (code >> (fam->nbits - 1 - i)) & 1u;
    // bit_x and bit_y count from the black border's corner, so the ring's width is added: a bit_x
    // of 1 lands in column 2.
    const size_t x = fam->bit_x[i] + static_cast<size_t>(border);
    const size_t y = fam->bit_y[i] + static_cast<size_t>(border);
    cells[y * n + x] = white ? 1 : 0;
  }
  return cells;
}

std::vector<uint8_t> render_tags(const TagScene& s) {
  const uint32_t w = s.width;
  const uint32_t h = s.height;
  // A smooth background between the tags' black and white.
  std::vector<double> plane(size_t{w} * h);
  // The waves swing 40 either side of 110 and the ramp adds up to 20, so the background stays
  // between 70 and 170, clear of both tag levels.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      plane[size_t{y} * w + x] = 110.0 + 40.0 * std::sin(x * 0.004) * std::cos(y * 0.006) + 20.0 * x / w;

  constexpr double kTotal = 10.0;  // cells across, the white ring included
  constexpr double kBorder = 8.0;  // cells across the black border
  for (const TagDraw& t : s.tags) {
    const std::vector<uint8_t> cells = tag_cells(t.id);
    // TagDraw's corner order matches square_to_quad's, so u runs along the tag's top edge and v
    // down its side.
    const Eigen::Matrix3d to_pixels = square_to_quad(t.corners);
    const Eigen::Matrix3d to_square = to_pixels.inverse();
    // The corners of the whole tag (white ring included) bound the pixels to draw.
    double x0 = w, y0 = h, x1 = -1, y1 = -1;
    // The unit square is the black border, 8 cells wide, so the white ring reaches one cell, 1/8,
    // beyond it on each side.
    for (double u : {-1.0 / kBorder, 1.0 + 1.0 / kBorder})
      for (double v : {-1.0 / kBorder, 1.0 + 1.0 / kBorder}) {
        const Eigen::Vector3d p = to_pixels * Eigen::Vector3d(u, v, 1.0);
        x0 = std::min(x0, p.x() / p.z());
        x1 = std::max(x1, p.x() / p.z());
        y0 = std::min(y0, p.y() / p.z());
        y1 = std::max(y1, p.y() / p.z());
      }
    // One spare pixel is kept on each side, then the range is cut to the frame. For a tag wholly
    // outside, the start passes the end and the loops do not run.
    const int px0 = std::max(0, static_cast<int>(std::floor(x0)) - 1);
    const int py0 = std::max(0, static_cast<int>(std::floor(y0)) - 1);
    const int px1 = std::min(static_cast<int>(w) - 1, static_cast<int>(std::ceil(x1)) + 1);
    const int py1 = std::min(static_cast<int>(h) - 1, static_cast<int>(std::ceil(y1)) + 1);
    for (int py = py0; py <= py1; ++py)
      for (int px = px0; px <= px1; ++px) {
        // Holds the background or an earlier tag until the 16 samples are summed, so samples off
        // this tag blend with what was there.
        double& out = plane[static_cast<size_t>(py) * w + static_cast<size_t>(px)];
        double acc = 0.0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) {
            const Eigen::Vector3d q =
                to_square * Eigen::Vector3d(px + (sx + 0.5) / 4.0 - 0.5, py + (sy + 0.5) / 4.0 - 0.5, 1.0);
            // Cell coordinates: the black border spans 1..9 of 0..10.
            const double cu = 1.0 + q.x() / q.z() * kBorder;
            const double cv = 1.0 + q.y() / q.z() * kBorder;
            // Tested before the cast to an index: -0.5 would truncate to 0 and paint the ring's
            // cell outside the tag.
            if (cu < 0.0 || cv < 0.0 || cu >= kTotal || cv >= kTotal) {
              acc += out;
              continue;
            }
            // Truncation picks the cell: cu 3.7 and cv 1.2 give index 13, row 1 and column 3.
            const bool white = cells[static_cast<size_t>(cv) * 10 + static_cast<size_t>(cu)] != 0;
            acc += white ? kTagWhite : kTagBlack;
          }
        out = acc / 16.0;
      }
  }

  // Seeded from the scene, so the same scene repeats its noise; s.noise must not be negative.
  std::mt19937_64 rng(s.seed);
  std::uniform_int_distribution<int> noise(-s.noise, s.noise);
  std::vector<uint8_t> grey(plane.size());
  for (size_t i = 0; i < plane.size(); ++i)
    grey[i] = static_cast<uint8_t>(std::clamp(std::round(plane[i]) + (s.noise > 0 ? noise(rng) : 0), 0.0, 255.0));
  return grey;
}

TagScene five_tags(int noise) {
  // A square of side `size` turned by `deg` about its centre; `squeeze` < 1 narrows its right side for a
  // perspective look.
  auto quad = [](double cx, double cy, double size, double deg, double squeeze) {
    // With y pointing down, a positive angle turns the tag clockwise on screen.
    const double a = deg * std::numbers::pi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double half = size / 2.0;
    // Corners in TagDraw's order. Size 160 with squeeze 0.75 has a left side of 160 and a right
    // side of 120; squeeze 1 leaves a square.
    const std::array<std::array<double, 2>, 4> local{
        {{-half, -half}, {half, -half * squeeze}, {half, half * squeeze}, {-half, half}}};
    std::array<std::array<double, 2>, 4> out{};
    for (size_t i = 0; i < 4; ++i)
      out[i] = {cx + c * local[i][0] - s * local[i][1], cy + s * local[i][0] + c * local[i][1]};
    return out;
  };
  // Frame size and seed keep TagScene's defaults, and the positions below are chosen for 1280 x
  // 720.
  TagScene scene;
  scene.noise = noise;
  // Widths (white ring included) of 60 to 200 pixels: the black border is 8/10 of that.
  scene.tags = {
      {0, quad(200, 180, 160 * 0.8, 12, 1.0)},     //
      {7, quad(520, 200, 60 * 0.8, -25, 1.0)},     //
      {42, quad(820, 420, 200 * 0.8, 37, 0.75)},   //
      {300, quad(1100, 200, 100 * 0.8, 70, 1.0)},  //
      {586, quad(360, 520, 130 * 0.8, -8, 0.8)},   //
  };
  return scene;
}

std::vector<uint8_t> grey_to_rgba(const std::vector<uint8_t>& grey) {
  std::vector<uint8_t> out(grey.size() * 4);
  for (size_t i = 0; i < grey.size(); ++i) {
    out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = grey[i];
    out[4 * i + 3] = 255;
  }
  return out;
}

}  // namespace kelpo::testing
