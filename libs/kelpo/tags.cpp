#include "kelpo/tags.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
extern "C" {
#include <apriltag/common/image_u8.h>
#include <apriltag/common/zarray.h>
}

#include "base/fatal.hpp"
#include "base/num.hpp"

namespace kelpo::tags {

// Owner: a family made by tag36h11_create.
void free_family(apriltag_family* family) { tag36h11_destroy(family); }

// Owner: a detector made by apriltag_detector_create.
void free_detector(apriltag_detector* detector) { apriltag_detector_destroy(detector); }

Detector::Detector() {
  family_.reset(tag36h11_create());
  detector_.reset(apriltag_detector_create());
  if (!family_ || !detector_) base::fatal("apriltag: no se pudo crear el detector");
  apriltag_detector_add_family(detector_.get(), family_.get());
  detector_->quad_decimate = 2.0f;
  // The library's worker pool is unsafe with more than one thread (see the header).
  detector_->nthreads = 1;
  detector_->quad_sigma = 0.0f;
  detector_->refine_edges = true;
}

Detector::~Detector() = default;

Detector::Detector(Detector&& other) noexcept = default;

Detector& Detector::operator=(Detector&& other) noexcept {
  if (this != &other) {
    detector_.reset();  // the detector refers to the family: it goes first
    family_ = std::move(other.family_);
    detector_ = std::move(other.detector_);
  }
  return *this;
}

std::vector<Tag> find(Detector& detector, std::span<const uint8_t> grey, uint32_t width, uint32_t height) {
  constexpr uint32_t kIntMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (width == 0 || height == 0 || width > kIntMax || height > kIntMax) return {};
  // Both are below 2^31, so the product fits in 64 bits.
  if (uint64_t{width} * height > grey.size()) return {};

  // libapriltag reads the image only (the decimated and blurred copies are its own).
  image_u8_t image{static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(width),
                   const_cast<uint8_t*>(grey.data())};
  const base::Unique<zarray_t, apriltag_detections_destroy> detections{
      apriltag_detector_detect(detector.get(), &image)};
  zarray_t* found = detections.get();
  if (!found) return {};
  std::vector<Tag> tags;
  tags.reserve(static_cast<size_t>(zarray_size(found)));
  for (int i = 0; i < zarray_size(found); ++i) {
    apriltag_detection_t* d = nullptr;
    zarray_get(found, i, &d);
    Tag t;
    t.id = static_cast<uint32_t>(d->id);
    // The detector numbers an upright tag's corners bottom-left, bottom-right, top-right, top-left, with pixel
    // centres at +0.5; the phone gets corner k = detector corner (k + 2) mod 4, on integer pixel centres.
    for (int k = 0; k < 4; ++k) {
      const double* p = d->p[(k + 2) % 4];
      t.corners[static_cast<size_t>(k)] = {static_cast<float>(p[0] - 0.5), static_cast<float>(p[1] - 0.5)};
    }
    tags.push_back(t);
  }
  return tags;
}

void to_grey(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& grey) {
  const size_t count = size_t{width} * height;
  grey.resize(count);
  const size_t n = std::min(count, rgba.size() / 4);
  const uint8_t* __restrict src = rgba.data();
  uint8_t* __restrict dst = grey.data();
  // Plain integer arithmetic on independent pixels: the compiler vectorises this loop.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = src[4 * i];
    const uint32_t g = src[4 * i + 1];
    const uint32_t b = src[4 * i + 2];
    dst[i] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
  }
}

bool saturated(std::span<const Tag> tags, std::span<const uint8_t> grey, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || grey.size() < size_t{width} * height) return false;
  for (const Tag& t : tags) {
    float lo_x = t.corners[0][0];
    float hi_x = lo_x;
    float lo_y = t.corners[0][1];
    float hi_y = lo_y;
    for (const auto& c : t.corners) {
      lo_x = std::fmin(lo_x, c[0]);
      hi_x = std::fmax(hi_x, c[0]);
      lo_y = std::fmin(lo_y, c[1]);
      hi_y = std::fmax(hi_y, c[1]);
    }
    const uint32_t x_max = std::min(base::sat_cast<uint32_t>(std::ceil(hi_x)), width - 1);
    const uint32_t y_max = std::min(base::sat_cast<uint32_t>(std::ceil(hi_y)), height - 1);
    const uint32_t x_min = base::sat_cast<uint32_t>(std::fmax(lo_x, 0.0f));
    const uint32_t y_min = base::sat_cast<uint32_t>(std::fmax(lo_y, 0.0f));
    for (uint32_t y = y_min; y <= y_max && x_min <= x_max; ++y) {
      const uint8_t* row = grey.data() + size_t{y} * width;
      for (uint32_t x = x_min; x <= x_max; ++x)
        if (row[x] == 255) return true;
    }
  }
  return false;
}

}  // namespace kelpo::tags
