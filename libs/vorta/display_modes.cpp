/*
 * Picks a resolution's label, testing shape before size, so width and height may come in either
 * order.
 */
#include "vorta/display_modes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorta::display_modes {

std::string short_name(uint32_t width, uint32_t height) {
  const uint32_t low = std::min(width, height);
  const uint32_t high = std::max(width, height);
  // The floor of 1 avoids dividing by zero; 3840 by 1080 gives 3.56.
  if (static_cast<float>(high) / static_cast<float>(std::max(low, 1u)) > 3.0f) return "32:9";
  if (low >= 2160) return "4K";
  return fmt::format("{}p", low);
}

}  // namespace vorta::display_modes
