#pragma once
// Readable test failures for scene values. Every test that compares them includes this header, so that all
// of them print the same way.
#include <ostream>

#include "vorta/scene.hpp"

namespace vorta::scene {

inline void PrintTo(Color c, std::ostream* os) { *os << "colour " << int(c); }
inline void PrintTo(Align a, std::ostream* os) { *os << "align " << int(a); }

inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

}  // namespace vorta::scene
