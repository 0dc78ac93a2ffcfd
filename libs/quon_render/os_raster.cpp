#include <algorithm>
#include <limits>

#include "quon_os/raster.hpp"
#include "quon_render/os.hpp"
#include "vorta/widgets/icons.hpp"

namespace quon_render::os {
namespace {

// A buffer of width x height RGBA pixels, or none when a side is 0 or the size does not fit in memory's range.
std::optional<std::vector<std::uint8_t>> bitmap(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (bytes / 4 / height != width || bytes > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
  return std::vector<std::uint8_t>(static_cast<std::size_t>(bytes));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> rasterize_text(std::string_view text, std::uint32_t width,
                                                        std::uint32_t height, std::uint8_t align, double size) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto out = bitmap(width, height);
  if (!out || !quon_os::raster::text_rasterize(text, width, height, align, *out, size)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> rasterize_icon(std::string_view name, std::uint32_t width,
                                                        std::uint32_t height, double size) {
  const std::optional<std::string_view> path = vorta::widgets::icons::icon_path(name);
  if (!path || path->find('\0') != std::string_view::npos) return std::nullopt;
  auto out = bitmap(width, height);
  if (!out) return std::nullopt;
  // The icon's design box is drawn a fifth larger than its size, and never larger than the bitmap: an icon wider
  // than its box is fitted into it, not cut off.
  const double drawn = std::min({1.2 * size, static_cast<double>(width), static_cast<double>(height)});
  if (!quon_os::raster::glyph_rasterize(*path, width, height, *out, drawn)) return std::nullopt;
  return out;
}

}  // namespace quon_render::os
