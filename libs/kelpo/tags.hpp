#pragma once
// Fiducial tags (the 36h11 family) in grey camera frames, through libapriltag, with the grey conversion and
// the saturation test of tag mode.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/unique.hpp"

struct apriltag_detector;
struct apriltag_family;

namespace kelpo::tags {

// libapriltag's release functions (tags.cpp).
void free_family(apriltag_family* family);
void free_detector(apriltag_detector* detector);

// One tag: its id and four corners (x, y) in pixels, pixel centres at integer coordinates. For a tag seen
// upright (as the family's own image shows it) the corners are top-right, top-left, bottom-left,
// bottom-right.
struct Tag {
  uint32_t id = 0;
  std::array<std::array<float, 2>, 4> corners{};
};

// Owns a libapriltag detector looking for tag36h11 only (2 bits corrected). Settings and their cost, measured
// on a 1280 x 720 frame with five tags of 6 to 20 pixels per cell:
// - quad_decimate 2: quads are searched on a half-size image, about 2.4x faster than at full size; corners
//   are still fitted at full size (refine_edges);
// - nthreads 1: the search runs on the calling thread. Four worker threads were about 2.2x faster, but
//   libapriltag 3.3's worker pool queues tasks without its lock while freshly started workers already read
//   the queue: when the queue grows it is reallocated under a worker, which then calls a task through freed
//   memory (seen as a worker jumping to a small address on a loaded machine). Its pool starts no threads
//   with nthreads 1;
// - quad_sigma 0: no blur before the quad search; a blur of 0.8 makes noisy frames about 2.4x faster but
//   lost the smallest tag;
// - refine_edges on: each found quad's edges are fitted on the full-resolution image (a small cost per tag);
//   on that frame the corners were then within 0.14 pixel of the drawn ones, without it up to 0.43 pixel off
//   (0.15 on average, towards the origin).
// Movable, not copyable; one thread at a time.
class Detector {
 public:
  Detector();
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  Detector(Detector&& other) noexcept;
  Detector& operator=(Detector&& other) noexcept;

  apriltag_detector* get() { return detector_.get(); }

 private:
  // The detector refers to the family: it is declared after it, so it goes first.
  base::Unique<apriltag_family, free_family> family_;
  base::Unique<apriltag_detector, free_detector> detector_;
};

// Tags in a grey image of width x height bytes (row stride = width). None when `grey` is shorter than
// width x height, when a dimension is 0 or beyond libapriltag's int, or when the detector fails.
std::vector<Tag> find(Detector& detector, std::span<const uint8_t> grey, uint32_t width, uint32_t height);

// Grey of an RGBA frame: `grey` is resized to width x height (new bytes 0) and its first
// min(width x height, rgba bytes / 4) pixels become (299 R + 587 G + 114 B) / 1000.
void to_grey(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& grey);

// Whether any tag's corner box (from the floor of its smallest corner, raised to 0, to the ceiling of its
// largest, limited to the frame) holds a grey byte of 255.
bool saturated(std::span<const Tag> tags, std::span<const uint8_t> grey, uint32_t width, uint32_t height);

}  // namespace kelpo::tags
