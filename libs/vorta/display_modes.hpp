#pragma once
// Labels of display resolutions. Pure.
#include <cstdint>
#include <string>

namespace vorta::display_modes {

// "32:9" when the longer side is more than three times the shorter, "4K" when the shorter is 2160 or more,
// else the shorter side followed by "p" ("1080p").
std::string short_name(uint32_t width, uint32_t height);

}  // namespace vorta::display_modes
