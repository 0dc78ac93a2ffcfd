#pragma once
// The two views the spatial and workspace checks place windows in.

#include "vorta/workspace.hpp"

namespace vorta::testing {

// Head tracking on: a 1920 x 1080 view, F 2000, monitors 43.59 degrees wide.
workspace::Optics space_optics();
// Head tracking off: a 1920 x 1080 plain screen, F 1000, u 1.
workspace::Optics flat_optics();

}  // namespace vorta::testing
