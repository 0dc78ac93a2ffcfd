#pragma once
// The application's icon, drawn by our code: an amber rounded square carrying two overlapping dark
// rounded-square outlines, the second set down and to the right and paler.
#include <cstdint>
#include <vector>

namespace quon_app_lib::icon {

inline constexpr uint32_t kSize = 32;

// 32 x 32 RGBA, rows from the top, 4,096 bytes; the outermost ring of pixels is transparent.
std::vector<uint8_t> default_icon();

// The same picture `side` x `side` pixels (the bundle's icons): RGBA, rows from the top.
std::vector<uint8_t> draw(uint32_t side);

}  // namespace quon_app_lib::icon
