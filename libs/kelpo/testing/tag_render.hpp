#pragma once
// Draws tag36h11 tags into a grey frame, for the tests and benchmarks of tag finding. The cells come from the
// family's own codes; a tag is mapped onto four given corners through a homography and each pixel is sampled
// 4 x 4 times, over a smooth background, then seeded uniform noise is added.
#include <array>
#include <cstdint>
#include <vector>

namespace kelpo::testing {

// A tag to draw: the outer corners of its black border in pixels (pixel centres at integer coordinates), in
// the order top-left, top-right, bottom-right, bottom-left of the tag as the family's image shows it.
struct TagDraw {
  uint32_t id = 0;
  std::array<std::array<double, 2>, 4> corners{};
};

inline constexpr uint8_t kTagBlack = 30;
inline constexpr uint8_t kTagWhite = 225;

// The tag's cells, total_width x total_width (10 x 10) row by row: 1 white, 0 black. The outer ring is white,
// the next ring black, the 6 x 6 data cells inside.
std::vector<uint8_t> tag_cells(uint32_t id);

struct TagScene {
  uint32_t width = 1280;
  uint32_t height = 720;
  std::vector<TagDraw> tags;
  int noise = 0;  // uniform in -noise..+noise grey levels
  uint64_t seed = 1;
};

std::vector<uint8_t> render_tags(const TagScene& scene);

// The five tags of the tag tests and benchmarks on 1280 x 720: ids 0, 7, 42, 300 and 586, 60 to 200 pixels
// wide, rotated, two of them in perspective.
TagScene five_tags(int noise);

// Grey to RGBA (R = G = B = grey, A = 255).
std::vector<uint8_t> grey_to_rgba(const std::vector<uint8_t>& grey);

}  // namespace kelpo::testing
