#pragma once
// Counts heap allocations made through operator new on the calling thread. Linking this file into a program
// replaces the global operator new/delete (plain, array and nothrow forms) with counting versions over
// malloc/free, so a test or benchmark can show that a hot path allocates nothing.
#include <cstdint>

namespace vorta::testing {

// Allocations made through operator new by this thread since it started.
uint64_t allocation_count();

}  // namespace vorta::testing
