#pragma once
// Readable test failures for scene values. Every test that compares them includes this header, so that all
// of them print the same way.
#include <ostream>

#include "base/testing/geometry_print.hpp"
#include "vorta/scene.hpp"

namespace vorta::scene {

inline void PrintTo(Color c, std::ostream* os) { *os << "colour " << int(c); }
inline void PrintTo(Align a, std::ostream* os) { *os << "align " << int(a); }

}  // namespace vorta::scene
