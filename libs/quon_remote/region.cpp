#include "quon_remote/region.hpp"

namespace quon_remote::region {

bool Rect::empty() const { return w == 0 || h == 0; }

uint32_t Rect::right() const { return uint32_t{x} + w; }

uint32_t Rect::bottom() const { return uint32_t{y} + h; }

}  // namespace quon_remote::region
