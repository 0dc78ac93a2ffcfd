#pragma once
// Finding a glowing sphere of known colour in a camera frame, and measuring it: its image ellipse and the 3-D
// position of its centre from the known radius. Image coordinates are pixels with y down; 3-D coordinates are
// metres with x to the right, y up and z towards the viewer. The building blocks live in the submodules
// optic::color (frame to RGB, colour mask), optic::contour (outer borders), optic::edge (sub-pixel edges) and
// optic::cone (the fit of the sphere's cone of sight).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelpo/optic/contour.hpp"

namespace kelpo::optic {

// Formats: 0 = a GRBG Bayer mosaic, one byte per pixel (row 0: G R G R..., row 1: B G B G...); 1 = R, G, B;
// 2 = four bytes per pixel, R, G, B and one ignored.
struct FrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t format = 0;
};

// A colour as hue (0..180: red 0, green 60, blue 120), saturation and value (0..255), each a centre and a
// half-width.
struct ColorEntry {
  float h = 0.0f;
  float dh = 0.0f;
  float s = 0.0f;
  float ds = 0.0f;
  float v = 0.0f;
  float dv = 0.0f;
};

struct CameraModel {
  float fx = 0.0f;
  float fy = 0.0f;
  float cx = 0.0f;
  float cy = 0.0f;
};

struct Sphere {
  float x = 0.0f;  // ellipse centre, pixels
  float y = 0.0f;
  float axis_a = 0.0f;  // semi-axes, pixels
  float axis_b = 0.0f;
  float angle = 0.0f;               // radians
  std::array<float, 3> position{};  // metres: x right, y up, z towards the viewer (negative in front)
};

// The radius of the targets, metres.
inline constexpr double kSphereRadius = 0.0225;

// The byte count of a valid frame of this size and format; none when the size or format is not valid for a
// frame or the count does not fit in size_t.
std::optional<size_t> frame_bytes(FrameInfo info);
bool frame_valid(std::span<const uint8_t> pixels, FrameInfo info);

// What every search in one frame shares: its RGB copy and the histogram of V = max(R, G, B). Both searches of
// a frame use one scan; the result is the same as that of separate calls of the pixel-taking find_sphere.
struct Scan {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel
  std::array<uint32_t, 256> histogram{};

  // The smallest V whose cumulative count exceeds half the pixel count.
  uint8_t median() const;
};

// None for an invalid frame.
std::optional<Scan> scan(std::span<const uint8_t> pixels, FrameInfo info);

std::optional<Sphere> find_sphere(const Scan& scan, const ColorEntry& color, const CameraModel& camera);
std::optional<Sphere> find_sphere(std::span<const uint8_t> pixels, FrameInfo info, const ColorEntry& color,
                                  const CameraModel& camera);

// The area of the closed polygon (shoelace).
double contour_area(const contour::Contour& c);

// Sorts contours by area, largest first; equal areas keep their order.
void rank_by_area(std::vector<contour::Contour>& contours);

// The points not on the frame's outer border (x = 0, x = width - 1, y = 0, y = height - 1), in order.
contour::Contour off_border(const contour::Contour& c, uint32_t width, uint32_t height);

// The chosen blob: its points off the frame border and the contour's area.
struct Blob {
  contour::Contour points;
  double area = 0.0;
};

// The largest contour with more than 3 points, without its border points. One or two points left become the
// four corners of a 2 x 2 square around their mean, with area 0.01; none left gives none.
std::optional<Blob> biggest(std::vector<contour::Contour> contours, uint32_t width, uint32_t height);

}  // namespace kelpo::optic
