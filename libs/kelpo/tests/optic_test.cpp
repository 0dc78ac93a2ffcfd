#include "kelpo/optic.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "kelpo/optic/color.hpp"
#include "kelpo/optic/cone.hpp"
#include "kelpo/optic/edge.hpp"
#include "kelpo/testing/sphere_render.hpp"

namespace {

using namespace kelpo::optic;
using contour::Contour;
using kelpo::testing::render_sphere;
using kelpo::testing::SphereScene;

const ColorEntry kMagenta{150, 15, 255, 64, 240, 32};
const ColorEntry kCyan{90, 10, 255, 64, 240, 32};

TEST(Frame, ValidityByFormat) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const struct {
    FrameInfo info;
    size_t bytes;
    bool valid;
  } cases[] = {
      {{4, 4, 0}, 16, true},  {{2, 2, 0}, 4, true},   {{3, 4, 0}, 12, false},      {{4, 3, 0}, 12, false},
      {{4, 4, 0}, 15, false}, {{0, 0, 0}, 0, false},  {{2, 3, 1}, 18, true},       {{2, 3, 1}, 17, false},
      {{2, 3, 1}, 24, false}, {{1, 1, 1}, 3, true},   {{2, 2, 2}, 16, true},       {{2, 2, 2}, 15, false},
      {{0, 5, 2}, 0, false},  {{2, 2, 3}, 16, false}, {{kMax, kMax, 2}, 0, false},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> px(c.bytes, 7);
    EXPECT_EQ(frame_valid(px, c.info), c.valid) << c.info.width << "x" << c.info.height << " f" << +c.info.format;
    EXPECT_EQ(color::to_rgb(px, c.info).has_value(), c.valid);
    EXPECT_EQ(scan(px, c.info).has_value(), c.valid);
    EXPECT_FALSE(find_sphere(px, c.info, kMagenta, {600, 600, 1, 1}).has_value());
  }
  // The count for the largest sizes overflows instead of wrapping to a small number.
  EXPECT_EQ(frame_bytes({kMax, kMax, 2}), std::nullopt);
  EXPECT_EQ(frame_bytes({kMax, kMax, 0}), std::nullopt);  // odd anyway
  EXPECT_EQ(frame_bytes({65536, 65536, 2}), size_t{1} << 34);
}

TEST(Frame, BayerDemosaic) {
  // A flat colour comes back as that colour everywhere, borders included.
  std::vector<uint8_t> flat(6 * 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x) flat[y * 6 + x] = (x % 2) == (y % 2) ? 100 : (y % 2 == 0 ? 200 : 50);
  const auto rgb = color::to_rgb(flat, {6, 4, 0});
  ASSERT_TRUE(rgb.has_value());
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ((*rgb)[i * 3], 200) << i;
    EXPECT_EQ((*rgb)[i * 3 + 1], 100) << i;
    EXPECT_EQ((*rgb)[i * 3 + 2], 50) << i;
  }

  // A gradient mosaic: the means at the mirrored borders, where index -1 reads 1 and index 4 reads 2.
  const std::vector<uint8_t> m = {10, 21, 30, 41, 52, 60, 71, 80, 90, 101, 110, 121, 132, 140, 151, 160};
  const auto out = color::to_rgb(m, {4, 4, 0});
  ASSERT_TRUE(out.has_value());
  const struct {
    int x, y;
    uint8_t r, g, b;
  } cases[] = {
      {0, 0, 21, 10, 52},     // G in an R row: R from 21 twice, B from 52 twice
      {1, 0, 21, 40, 62},     // R: G = (10 + 30 + 60 + 60 + 2) >> 2, B from 52, 71, 52, 71
      {3, 3, 121, 160, 151},  // G in a B row at the far corner
      {0, 3, 101, 115, 132},  // B: G = (140 + 140 + 90 + 90 + 2) >> 2, R from 101 four times
      {1, 1, 61, 60, 62},     // interior G in a B row: (21 + 101 + 1) >> 1, (52 + 71 + 1) >> 1
      {2, 2, 111, 110, 111},
  };
  for (const auto& c : cases) {
    const size_t i = (static_cast<size_t>(c.y) * 4 + c.x) * 3;
    EXPECT_EQ((*out)[i], c.r) << c.x << "," << c.y;
    EXPECT_EQ((*out)[i + 1], c.g) << c.x << "," << c.y;
    EXPECT_EQ((*out)[i + 2], c.b) << c.x << "," << c.y;
  }
}

TEST(Biggest, ChoosesTheLargestContourWithMoreThanThreePoints) {
  const Contour big_triangle = {{10, 10}, {30, 10}, {10, 30}};       // area 200, 3 points
  const Contour square = {{5, 5}, {5, 7}, {7, 7}, {7, 5}};           // area 4
  const Contour square2 = {{15, 5}, {15, 7}, {17, 7}, {17, 5}};      // area 4, later
  const Contour rect = {{40, 1}, {40, 9}, {44, 9}, {44, 1}};         // area 32
  const Contour at_left = {{0, 3}, {0, 8}, {3, 8}, {4, 6}, {3, 3}};  // touches x = 0
  const Contour two_left = {{0, 0}, {0, 9}, {5, 9}, {6, 4}, {5, 0}, {0, 0}};
  const Contour all_border = {{0, 0}, {0, 19}, {49, 19}, {49, 0}};
  const struct {
    std::vector<Contour> in;
    std::optional<Blob> want;
  } cases[] = {
      {{big_triangle, square}, Blob{square, 4.0}},
      {{big_triangle}, std::nullopt},
      {{square, square2}, Blob{square, 4.0}},
      {{square2, square}, Blob{square2, 4.0}},
      {{square, rect, big_triangle}, Blob{rect, 32.0}},
      {{at_left}, Blob{{{3, 8}, {4, 6}, {3, 3}}, 17.5}},
      // Two points off the border, (5, 9) and (6, 4): the square around their integer mean (5, 6).
      {{two_left}, Blob{{{4, 5}, {6, 5}, {6, 7}, {4, 7}}, 0.01}},
      {{all_border}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = biggest(c.in, 50, 20);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.size();
    if (!got) continue;
    EXPECT_EQ(got->points, c.want->points);
    EXPECT_EQ(got->area, c.want->area);
  }
}

TEST(Cone, FitRecoversASphereAndItsEllipse) {
  // Points on the outline of a sphere at (0.05, -0.02, 0.5) in front of the camera, normalised coordinates.
  const Eigen::Vector3d centre(0.05, -0.02, 0.5);
  const double r = 0.0225;
  const double sin_a = r / centre.norm();
  const Eigen::Vector3d axis = centre.normalized();
  const Eigen::Vector3d e1 = axis.cross(Eigen::Vector3d::UnitY()).normalized();
  const Eigen::Vector3d e2 = axis.cross(e1);
  std::vector<Eigen::Vector2d> pts;
  for (int i = 0; i < 24; ++i) {
    const double t = i * 2 * std::numbers::pi / 24;
    const Eigen::Vector3d d = axis * std::sqrt(1 - sin_a * sin_a) + (e1 * std::cos(t) + e2 * std::sin(t)) * sin_a;
    pts.emplace_back(d.x() / d.z(), d.y() / d.z());
  }
  const auto fit = cone::fit_cone(pts, r);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->x, 0.05, 1e-9);
  EXPECT_NEAR(fit->y, -0.02, 1e-9);
  EXPECT_NEAR(fit->z, 0.5, 1e-9);
  const auto e = cone::ellipse_of_cone(*fit);
  EXPECT_GT(e.a, e.b);
  EXPECT_NEAR(e.area, std::numbers::pi * e.a * e.b, 1e-15);
  // The ellipse passes through every outline point.
  for (const auto& p : pts) {
    const double c = std::cos(e.angle), s = std::sin(e.angle);
    const double dx = p.x() - e.x0, dy = p.y() - e.y0;
    const double u = dx * c + dy * s, v = -dx * s + dy * c;
    EXPECT_NEAR(u * u / (e.a * e.a) + v * v / (e.b * e.b), 1.0, 1e-6);
  }

  // Fewer than three points, or points on one line through the origin, give no fit.
  EXPECT_FALSE(cone::fit_cone(std::vector<Eigen::Vector2d>(pts.begin(), pts.begin() + 2), r).has_value());
  const std::vector<Eigen::Vector2d> collinear = {{0.1, 0.1}, {0.2, 0.2}, {0.1, 0.1}, {0.2, 0.2}};
  EXPECT_FALSE(cone::fit_cone(collinear, r).has_value());
}

TEST(Edge, SamplingAndRadialWalk) {
  // V rises along x: 0, 100, 200 in a 3 x 2 image.
  const std::vector<uint8_t> rgb = {0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0, 0, 0, 100, 0, 0, 0, 200};
  const edge::Image img{rgb, 3, 2};
  const struct {
    double x, y;
    std::optional<double> v;
  } samples[] = {{0, 0, 0.0},
                 {0.5, 0.5, 50.0},
                 {1.25, 0.0, 125.0},
                 {1.999, 0.0, 199.9},
                 {2.0, 0.0, std::nullopt},
                 {0, 1.0, std::nullopt},
                 {-0.1, 0, std::nullopt},
                 {NAN, 0, std::nullopt}};
  for (const auto& s : samples) {
    const auto got = edge::sample_value(img, {s.x, s.y});
    ASSERT_EQ(got.has_value(), s.v.has_value()) << s.x << "," << s.y;
    if (got) {
      EXPECT_NEAR(*got, *s.v, 1e-9);
    }
  }

  // A 12 x 3 image bright (200) up to column 6 and dark (40) after: the edge where V crosses 120.
  std::vector<uint8_t> step(12 * 3 * 3, 0);
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 12; ++x) step[(y * 12 + x) * 3 + 2] = x <= 6 ? 200 : 40;
  const edge::Image s{step, 12, 3};
  const auto rec = edge::radial_edge(s, {2.0, 1.0}, {5.0, 1.0}, 120.0);
  ASSERT_TRUE(rec.has_value());
  EXPECT_DOUBLE_EQ(rec->t, 4.5);         // samples 200 at x = 6.0 and 120 at 6.5: (200 - 120) * 0.5 / 80
  EXPECT_DOUBLE_EQ(rec->g, 80.0 * 2.0);  // per pixel
  EXPECT_FALSE(edge::radial_edge(s, {2.0, 1.0}, {2.0, 1.0}, 120.0).has_value());   // p at the centre
  EXPECT_FALSE(edge::radial_edge(s, {9.0, 1.0}, {10.0, 1.0}, 120.0).has_value());  // starts dark
  EXPECT_FALSE(edge::radial_edge(s, {2.0, 1.0}, {0.0, 1.0}, 120.0).has_value());   // leaves the image bright

  // Blur correction moves each edge out by sigma^2 / (2 t), sigma the median over the records.
  const std::vector<edge::Record> recs = {{{1, 0}, 10, 20}, {{0, 1}, 10, 10}, {{-1, 0}, 10, 40}};
  const double sigma = 200.0 / (20 * 2.5066282746310002);
  const auto moved = edge::blur_corrected(recs, 220, 20, {0, 0});
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_DOUBLE_EQ(moved[0].x(), 10 + sigma * sigma / 20);
  EXPECT_DOUBLE_EQ(moved[1].y(), 10 + sigma * sigma / 20);
  EXPECT_TRUE(edge::blur_corrected(std::span(recs).first(2), 220, 20, {0, 0}).empty());
}

struct SphereCase {
  std::string name;
  std::array<double, 3> centre;
  uint8_t format;
  double blur;
  int noise;
};

TEST(FindSphere, RenderedSpheres) {
  const SphereCase cases[] = {
      {"on axis 0.5 m", {0.0, 0.0, -0.5}, 2, 0.0, 0},
      {"on axis blurred", {0.0, 0.0, -0.5}, 2, 1.0, 0},
      {"on axis noisy", {0.0, 0.0, -0.5}, 2, 0.0, 8},
      {"off axis", {0.1, -0.05, -0.6}, 2, 0.0, 0},
      {"off axis blurred noisy", {0.1, -0.05, -0.6}, 1, 1.0, 8},
      {"near the right edge", {0.5, 0.0, -0.5}, 1, 0.0, 0},
      {"near the top edge, blurred", {-0.2, 0.26, -0.5}, 2, 1.0, 8},
      {"1 m", {0.0, 0.0, -1.0}, 1, 0.0, 0},
      {"1 m blurred noisy", {0.03, 0.02, -1.0}, 2, 1.0, 8},
      {"Bayer", {0.05, 0.0, -0.5}, 0, 0.0, 0},
      {"Bayer blurred noisy", {-0.05, 0.05, -0.6}, 0, 1.0, 8},
  };
  for (const auto& c : cases) {
    SphereScene scene;
    scene.centre = c.centre;
    scene.format = c.format;
    scene.blur_sigma = c.blur;
    scene.noise = c.noise;
    scene.seed = 42;
    const auto r = render_sphere(scene);
    const auto s = find_sphere(r.pixels, r.info, kMagenta, kelpo::testing::camera_of(scene));
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_NEAR(s->x, r.centroid_x, 0.5) << c.name;
    EXPECT_NEAR(s->y, r.centroid_y, 0.5) << c.name;
    EXPECT_NEAR(std::numbers::pi * s->axis_a * s->axis_b / r.area, 1.0, 0.05) << c.name;
    const Eigen::Vector3d want(c.centre[0], c.centre[1], c.centre[2]);
    const Eigen::Vector3d got(s->position[0], s->position[1], s->position[2]);
    EXPECT_LT((got - want).norm(), 0.03 * want.norm()) << c.name << " at " << got.transpose();
    EXPECT_LT(s->position[2], 0.0f) << c.name;
  }
}

// A sphere cut by the frame's left edge: its ellipse and position are those of the whole sphere, which a frame
// 200 px wider to the left shows, not those of the visible part.
TEST(FindSphere, SphereCutByTheFrameEdge) {
  SphereScene cut;
  cut.centre = {-0.5208, 0.01, -0.5};  // centre 15 px from the left edge, radius about 27 px
  cut.blur_sigma = 1.0;
  cut.noise = 8;
  SphereScene whole = cut;
  whole.width += 200;
  whole.cx += 200;
  const auto rc = render_sphere(cut);
  const auto rw = render_sphere(whole);
  ASSERT_LT(rc.area, 0.8 * rw.area);
  const auto s = find_sphere(rc.pixels, rc.info, kMagenta, kelpo::testing::camera_of(cut));
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->x, rw.centroid_x - 200, 0.5);
  EXPECT_NEAR(s->y, rw.centroid_y, 0.5);
  EXPECT_NEAR(std::numbers::pi * s->axis_a * s->axis_b / rw.area, 1.0, 0.05);
  const Eigen::Vector3d want(cut.centre[0], cut.centre[1], cut.centre[2]);
  const Eigen::Vector3d got(s->position[0], s->position[1], s->position[2]);
  EXPECT_LT((got - want).norm(), 0.03 * want.norm()) << got.transpose();
}

// The renderer's ground truth: a sphere on the axis covers a disc of radius fx R / sqrt(Z^2 - R^2) around the
// principal point, and the Bayer frame keeps each site's own channel.
TEST(SphereRender, GroundTruthAndLayout) {
  SphereScene scene;
  scene.format = 1;
  const auto rgb = render_sphere(scene);
  const double r = scene.fx * scene.radius / std::sqrt(0.25 - scene.radius * scene.radius);
  EXPECT_NEAR(rgb.area / (std::numbers::pi * r * r), 1.0, 0.002);
  EXPECT_NEAR(rgb.centroid_x, scene.cx, 0.01);
  EXPECT_NEAR(rgb.centroid_y, scene.cy, 0.01);
  ASSERT_EQ(rgb.pixels.size(), 1280u * 720 * 3);
  const size_t centre = (360u * 1280 + 640) * 3;
  EXPECT_EQ(rgb.pixels[centre], 255);  // facing the camera: unshaded
  EXPECT_EQ(rgb.pixels[centre + 1], 0);
  EXPECT_EQ(rgb.pixels[0], scene.background[0]);

  scene.format = 0;
  const auto bayer = render_sphere(scene);
  ASSERT_EQ(bayer.pixels.size(), 1280u * 720);
  EXPECT_EQ(bayer.pixels[360 * 1280 + 641], 255);  // R site (even row, odd column)
  EXPECT_EQ(bayer.pixels[360 * 1280 + 640], 0);    // G site
  EXPECT_EQ(bayer.pixels[361 * 1280 + 640], 255);  // B site
  EXPECT_EQ(bayer.pixels[1], scene.background[0]);
  EXPECT_EQ(bayer.pixels[1280], scene.background[2]);

  scene.format = 2;
  const auto rgba = render_sphere(scene);
  ASSERT_EQ(rgba.pixels.size(), 1280u * 720 * 4);
  EXPECT_EQ(rgba.pixels[(360u * 1280 + 640) * 4 + 2], 255);
  EXPECT_EQ(rgba.pixels[3], 255);
}

TEST(FindSphere, NothingTooSmallOrOfAnotherColour) {
  SphereScene tiny;
  tiny.centre = {0.0, 0.0, -11.0};  // about 1.2 px of radius: under 6 square pixels
  const auto r = render_sphere(tiny);
  ASSERT_GT(r.area, 0.5);
  ASSERT_LT(r.area, 6.0);
  EXPECT_FALSE(find_sphere(r.pixels, r.info, kMagenta, kelpo::testing::camera_of(tiny)).has_value());

  SphereScene plain;
  const auto p = render_sphere(plain);
  EXPECT_FALSE(find_sphere(p.pixels, p.info, kCyan, kelpo::testing::camera_of(plain)).has_value());
}

bool same(const std::optional<Sphere>& a, const std::optional<Sphere>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(Sphere)) == 0;
}

// The station's two searches of one frame share its scan and give what two separate calls give.
TEST(FindSphere, TwoSearchesShareOneScan) {
  SphereScene a;
  a.centre = {-0.1, 0.0, -0.5};
  SphereScene b = a;
  b.centre = {0.12, 0.04, -0.7};
  b.color = {0, 255, 255};
  auto ra = render_sphere(a);
  const auto rb = render_sphere(b);
  for (size_t i = 0; i < ra.pixels.size(); i += 4)
    if (rb.pixels[i] != b.background[0] || rb.pixels[i + 1] != b.background[1])
      std::copy_n(&rb.pixels[i], 4, &ra.pixels[i]);
  const auto cam = kelpo::testing::camera_of(a);
  const auto shared = scan(ra.pixels, ra.info);
  ASSERT_TRUE(shared.has_value());
  const auto s0 = find_sphere(*shared, kMagenta, cam);
  const auto s1 = find_sphere(*shared, kCyan, cam);
  ASSERT_TRUE(s0.has_value());
  ASSERT_TRUE(s1.has_value());
  EXPECT_TRUE(same(s0, find_sphere(ra.pixels, ra.info, kMagenta, cam)));
  EXPECT_TRUE(same(s1, find_sphere(ra.pixels, ra.info, kCyan, cam)));
  EXPECT_LT(s0->position[0], 0.0f);
  EXPECT_GT(s1->position[0], 0.0f);
}

}  // namespace
