#pragma once
// Readable test failures for points and rectangles.
#include <ostream>

#include "base/geometry.hpp"

namespace base {

inline void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

}  // namespace base
