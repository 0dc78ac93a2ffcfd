/*
 * Both initialise Optics by position, so the values must follow the order of its fields.
 */
#include "vorta/testing/optics.hpp"

namespace vorta::testing {

workspace::Optics space_optics() { return workspace::Optics{1920, 2000, 1920, 1080, 43.59f, 1, 1.6f, 0}; }

workspace::Optics flat_optics() { return workspace::Optics{1920, 1000, 1920, 1080, 39.1f, 1, 1, 1}; }

}  // namespace vorta::testing
