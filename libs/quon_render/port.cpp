/*
 * Builds frames that own their pixels: one record holds the byte buffer and the Frame pointing
 * into it, so any FrameRef keeps both alive.
 */
#include "quon_render/port.hpp"

#include <vector>

namespace quon_render::port {
namespace {

struct Owned {
  Frame frame;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

FrameRef make_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  const std::uint64_t min_stride = std::uint64_t{width} * 4;
  // A stride too small for a row is raised: at width 10, strides 0 and 32 become 40, while 64
  // stays.
  const std::uint64_t s = stride < min_stride ? min_stride : stride;
  auto owned = std::make_shared<Owned>();
  owned->bytes.assign(static_cast<std::size_t>(s * height), 0);
  owned->frame.data = owned->bytes.data();
  owned->frame.width = width;
  owned->frame.height = height;
  owned->frame.stride = static_cast<std::uint32_t>(s);
  // The frame points into its own record: aliasing constructor, one allocation, one count.
  return FrameRef(owned, &owned->frame);
}

std::uint8_t* frame_pixels(const FrameRef& f) { return const_cast<std::uint8_t*>(f->data); }

}  // namespace quon_render::port
